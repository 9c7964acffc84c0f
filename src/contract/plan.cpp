#include "contract/plan.h"

#include <algorithm>

#include "encoding/type_display.h"
#include "lib/error.h"

namespace cw {

CompiledType compiled_type_of(const arrow::DataType& type) {
  CompiledType out;
  using K = CompiledTypeKind;
  switch (type.id()) {
    case arrow::Type::BOOL: out.kind = K::Boolean; break;
    case arrow::Type::INT8: out.kind = K::I8; break;
    case arrow::Type::INT16: out.kind = K::I16; break;
    case arrow::Type::INT32: out.kind = K::I32; break;
    case arrow::Type::INT64: out.kind = K::I64; break;
    case arrow::Type::UINT8: out.kind = K::U8; break;
    case arrow::Type::UINT16: out.kind = K::U16; break;
    case arrow::Type::UINT32: out.kind = K::U32; break;
    case arrow::Type::UINT64: out.kind = K::U64; break;
    case arrow::Type::FLOAT: out.kind = K::F32; break;
    case arrow::Type::DOUBLE: out.kind = K::F64; break;
    case arrow::Type::DATE32: out.kind = K::Date32; break;
    case arrow::Type::DATE64: out.kind = K::Date64; break;
    case arrow::Type::DECIMAL128: {
      const auto& dec = static_cast<const arrow::Decimal128Type&>(type);
      // Arrow keeps the scale as 32 bits; the plan, the bounds and the
      // digests carry one signed byte. Refuse rather than wrap.
      if (dec.scale() < -128 || dec.scale() > 127 || dec.precision() < 0 || dec.precision() > 255) {
        throw EngineError::unsupported_type(type_display(type));
      }
      out.kind = K::Decimal128;
      out.precision = static_cast<std::uint8_t>(dec.precision());
      out.scale = static_cast<std::int8_t>(dec.scale());
      break;
    }
    case arrow::Type::TIMESTAMP:
      out.kind = K::Timestamp;
      out.unit = static_cast<const arrow::TimestampType&>(type).unit();
      break;
    case arrow::Type::STRING: out.kind = K::Utf8; break;
    case arrow::Type::LARGE_STRING: out.kind = K::LargeUtf8; break;
    case arrow::Type::STRING_VIEW: out.kind = K::Utf8View; break;
    case arrow::Type::BINARY: out.kind = K::Binary; break;
    case arrow::Type::LARGE_BINARY: out.kind = K::LargeBinary; break;
    case arrow::Type::BINARY_VIEW: out.kind = K::BinaryView; break;
    case arrow::Type::LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::MAP:
      out.kind = K::Nested;
      break;
    default:
      out.kind = K::NullOnly;
      break;
  }
  return out;
}

const char* time_unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  internal_fault("time unit outside Arrow's four units");
}

std::string debug_text(const CompiledType& type) {
  using K = CompiledTypeKind;
  switch (type.kind) {
    case K::Boolean: return "Boolean";
    case K::I8: return "I8";
    case K::I16: return "I16";
    case K::I32: return "I32";
    case K::I64: return "I64";
    case K::U8: return "U8";
    case K::U16: return "U16";
    case K::U32: return "U32";
    case K::U64: return "U64";
    case K::F32: return "F32";
    case K::F64: return "F64";
    case K::Date32: return "Date32";
    case K::Date64: return "Date64";
    case K::Decimal128:
      return "Decimal128 { precision: " + std::to_string(type.precision) +
             ", scale: " + std::to_string(type.scale) + " }";
    case K::Timestamp: return std::string("Timestamp(") + time_unit_name(type.unit) + ")";
    case K::Utf8: return "Utf8";
    case K::LargeUtf8: return "LargeUtf8";
    case K::Utf8View: return "Utf8View";
    case K::Binary: return "Binary";
    case K::LargeBinary: return "LargeBinary";
    case K::BinaryView: return "BinaryView";
    case K::Nested: return "Nested";
    case K::NullOnly: return "NullOnly";
  }
  internal_fault("compiled type outside its closed set");
}

std::string debug_text(const std::optional<CompiledType>& type) {
  if (!type) return "None";
  return "Some(" + debug_text(*type) + ")";
}

std::vector<std::string> AllowedSet::sorted_values() const {
  std::vector<std::string> out(set_.begin(), set_.end());
  // std::string compares as unsigned bytes (char_traits<char>::compare is
  // memcmp-based), shorter first on a common prefix.
  std::sort(out.begin(), out.end());
  return out;
}

bool plan_has_dataset_rules(const CompiledPlan& plan) {
  return plan.row_count || !plan.null_ratio.empty() || !plan.distinct_count.empty() || !plan.distinct_ratio.empty() ||
         !plan.composite_unique.empty() || !plan.references.empty() || !plan.monotonicity.empty() ||
         !plan.gap_detection.empty() || !plan.mutually_exclusive.empty() || !plan.sum.empty() ||
         !plan.statistics.empty() || !plan.conditional_unique.empty() || !plan.row_count_delta.empty() ||
         !plan.balance_equal.empty() || !plan.dominant_value.empty();
}

}  // namespace cw
