/*
 * Maps an Arrow data type to the display text that contract diagnostics use, switching on the type
 * id. Most ids map to a fixed name, while timestamps and 128-bit decimals also show their
 * parameters.
 */
#include "contract/type_text.h"

#include <arrow/type.h>

namespace cw {

// Stand-in covering the plain, timestamp and decimal types; it gives way to
// the shared type display text of the encoding library.
std::string arrow_type_text(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::NA: return "Null";
    case arrow::Type::BOOL: return "Boolean";
    case arrow::Type::INT8: return "Int8";
    case arrow::Type::INT16: return "Int16";
    case arrow::Type::INT32: return "Int32";
    case arrow::Type::INT64: return "Int64";
    case arrow::Type::UINT8: return "UInt8";
    case arrow::Type::UINT16: return "UInt16";
    case arrow::Type::UINT32: return "UInt32";
    case arrow::Type::UINT64: return "UInt64";
    case arrow::Type::HALF_FLOAT: return "Float16";
    case arrow::Type::FLOAT: return "Float32";
    case arrow::Type::DOUBLE: return "Float64";
    case arrow::Type::DATE32: return "Date32";
    case arrow::Type::DATE64: return "Date64";
    case arrow::Type::STRING: return "Utf8";
    case arrow::Type::LARGE_STRING: return "LargeUtf8";
    case arrow::Type::STRING_VIEW: return "Utf8View";
    case arrow::Type::BINARY: return "Binary";
    case arrow::Type::LARGE_BINARY: return "LargeBinary";
    case arrow::Type::BINARY_VIEW: return "BinaryView";
    case arrow::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // Units are tested from seconds down, and any unit that is not seconds, milli or micro is
      // written as nanoseconds.
      const char* unit = ts.unit() == arrow::TimeUnit::SECOND  ? "s"
                         : ts.unit() == arrow::TimeUnit::MILLI ? "ms"
                         : ts.unit() == arrow::TimeUnit::MICRO ? "\xC2\xB5s"
                                                               : "ns";
      // With no timezone, a millisecond timestamp reads Timestamp(ms); with the zone UTC it reads
      // Timestamp(ms, "UTC").
      if (ts.timezone().empty()) return std::string("Timestamp(") + unit + ")";
      return std::string("Timestamp(") + unit + ", \"" + ts.timezone() + "\")";
    }
    // Precision comes first, then scale: precision 10 and scale 2 give Decimal128(10, 2). Other
    // decimal widths are not matched here and fall through to the default.
    case arrow::Type::DECIMAL128: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      return "Decimal128(" + std::to_string(d.precision()) + ", " + std::to_string(d.scale()) + ")";
    }
    // Nested and dictionary types show only their kind, never their child or value types.
    case arrow::Type::LIST: return "List";
    case arrow::Type::LARGE_LIST: return "LargeList";
    case arrow::Type::FIXED_SIZE_LIST: return "FixedSizeList";
    case arrow::Type::STRUCT: return "Struct";
    case arrow::Type::MAP: return "Map";
    case arrow::Type::DICTIONARY: return "Dictionary";
    // Any id not listed here takes Arrow's own type name.
    default: return type.name();
  }
}

}  // namespace cw
