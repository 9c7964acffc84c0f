// Canonical cell encoding: one self-delimiting byte string for any Arrow
// cell. Fingerprints, key tuples, exact states, the diff, profiles,
// suggestions and leakage detection all hash or compare these bytes, so the
// format is fixed: a null cell is the single byte 0x00, any other cell is
// its CellTag followed by the value (fixed-width values little-endian as
// stored; byte values as u64 length + bytes; nested values as a counted list
// of length-prefixed item encodings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/array/data.h>
#include <arrow/type.h>
#include <arrow/type_fwd.h>

#include "encoding/array_access.h"

namespace cw {

enum class CellTag : std::uint8_t {
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  UInt64 = 8,
  Float32 = 9,
  Float64 = 10,
  Date32 = 11,
  Date64 = 12,
  TimestampSecond = 13,
  TimestampMillisecond = 14,
  TimestampMicrosecond = 15,
  TimestampNanosecond = 16,
  Decimal128 = 17,
  Boolean = 18,
  Utf8 = 19,
  LargeUtf8 = 20,
  Binary = 21,
  LargeBinary = 22,
  List = 23,
  LargeList = 24,
  FixedSizeList = 25,
  Struct = 26,
  Map = 27,
  Utf8View = 28,
  BinaryView = 29,
};

// The null test of a cell (cell_is_null) and the array checks are in
// encoding/array_access.h.
bool cell_is_null(const arrow::Array& array, std::int64_t row);

// The canonical encoding of one cell. Throws EngineError::UnsupportedType
// naming the innermost type reached with a non-null value that has no
// encoding. On error `out` may hold a partial encoding past its old size.
// Written by the cell writer (encoding/cell_writer.h), which also measures
// cells and writes them in place.
std::string encode_cell_value(const arrow::Array& array, std::int64_t row);
void append_cell_value(const arrow::Array& array, std::int64_t row, std::string& out);
void append_cell_value(const arrow::ArrayData& data, std::int64_t row, std::string& out);

// List framing of one nested cell: tag, u64 item count, then per item its
// u64 encoding length and encoding. Items are rows [first, first + count)
// of `items`.
void encode_nested_cell_value(CellTag tag, const arrow::ArrayData& items, std::int64_t first, std::int64_t count,
                              std::string& out);

// Per-field encoder, decided once from the schema. Building it is how an
// unsupported column type is refused before any data is hashed.
struct CellEncoder {
  enum class Kind : std::uint8_t {
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Date32,
    Date64,
    TimestampSecond,
    TimestampMillisecond,
    TimestampMicrosecond,
    TimestampNanosecond,
    Decimal128,
    Boolean,
    Utf8,
    LargeUtf8,
    Utf8View,
    Binary,
    LargeBinary,
    BinaryView,
    List,
    LargeList,
    FixedSizeList,
    Struct,
    Map,
  };
  Kind kind;
  CellTag tag;
  // Child encoders: one for the list kinds, the entries struct's for Map,
  // one per child field for Struct (possibly none).
  std::vector<CellEncoder> children;

  bool nested() const { return kind >= Kind::List; }
  // Value width in bytes of the fixed-width kinds (1..16), else 0.
  int fixed_width() const;
};

namespace detail {

// The one table from Arrow storage types to cell tags, encoder kinds and
// value widths (of the fixed-width kinds; 0 for the others). False for a
// type without an encoding. Inline: nested values look their items' types
// up here once per value.
struct CellKindInfo {
  CellTag tag;
  CellEncoder::Kind kind;
  int width;
  bool nested() const { return kind >= CellEncoder::Kind::List; }
};

inline bool cell_kind_info(const arrow::DataType& storage, CellKindInfo& info) {
  using T = arrow::Type;
  using K = CellEncoder::Kind;
  switch (storage.id()) {
    case T::INT8: info = {CellTag::Int8, K::Int8, 1}; return true;
    case T::INT16: info = {CellTag::Int16, K::Int16, 2}; return true;
    case T::INT32: info = {CellTag::Int32, K::Int32, 4}; return true;
    case T::INT64: info = {CellTag::Int64, K::Int64, 8}; return true;
    case T::UINT8: info = {CellTag::UInt8, K::UInt8, 1}; return true;
    case T::UINT16: info = {CellTag::UInt16, K::UInt16, 2}; return true;
    case T::UINT32: info = {CellTag::UInt32, K::UInt32, 4}; return true;
    case T::UINT64: info = {CellTag::UInt64, K::UInt64, 8}; return true;
    case T::FLOAT: info = {CellTag::Float32, K::Float32, 4}; return true;
    case T::DOUBLE: info = {CellTag::Float64, K::Float64, 8}; return true;
    case T::DATE32: info = {CellTag::Date32, K::Date32, 4}; return true;
    case T::DATE64: info = {CellTag::Date64, K::Date64, 8}; return true;
    case T::TIMESTAMP:
      switch (static_cast<const arrow::TimestampType&>(storage).unit()) {
        case arrow::TimeUnit::SECOND: info = {CellTag::TimestampSecond, K::TimestampSecond, 8}; return true;
        case arrow::TimeUnit::MILLI: info = {CellTag::TimestampMillisecond, K::TimestampMillisecond, 8}; return true;
        case arrow::TimeUnit::MICRO: info = {CellTag::TimestampMicrosecond, K::TimestampMicrosecond, 8}; return true;
        case arrow::TimeUnit::NANO: info = {CellTag::TimestampNanosecond, K::TimestampNanosecond, 8}; return true;
      }
      return false;
    case T::DECIMAL128: info = {CellTag::Decimal128, K::Decimal128, 16}; return true;
    case T::BOOL: info = {CellTag::Boolean, K::Boolean, 0}; return true;
    case T::STRING: info = {CellTag::Utf8, K::Utf8, 0}; return true;
    case T::LARGE_STRING: info = {CellTag::LargeUtf8, K::LargeUtf8, 0}; return true;
    case T::STRING_VIEW: info = {CellTag::Utf8View, K::Utf8View, 0}; return true;
    case T::BINARY: info = {CellTag::Binary, K::Binary, 0}; return true;
    case T::LARGE_BINARY: info = {CellTag::LargeBinary, K::LargeBinary, 0}; return true;
    case T::BINARY_VIEW: info = {CellTag::BinaryView, K::BinaryView, 0}; return true;
    case T::LIST: info = {CellTag::List, K::List, 0}; return true;
    case T::LARGE_LIST: info = {CellTag::LargeList, K::LargeList, 0}; return true;
    case T::FIXED_SIZE_LIST: info = {CellTag::FixedSizeList, K::FixedSizeList, 0}; return true;
    case T::STRUCT: info = {CellTag::Struct, K::Struct, 0}; return true;
    case T::MAP: info = {CellTag::Map, K::Map, 0}; return true;
    default: return false;
  }
}

}  // namespace detail

CellEncoder cell_encoder_for_type(const arrow::DataType& type);
// The CellTag of the cells of `type` (of its storage type for extension
// types) without looking into child types; throws UnsupportedType naming
// `type` when it has none.
CellTag cell_tag_for_type(const arrow::DataType& type);
std::vector<CellEncoder> collect_cell_encoders(const arrow::FieldVector& fields);
std::vector<CellEncoder> build_cell_encoders(const arrow::FieldVector& fields);

// Appends the canonical encoding of one cell of `data` (whose type the
// encoder was built from; anything else is an internal fault) to `buf`.
void encode_nested_value_v2(const CellEncoder& encoder, const arrow::ArrayData& data, std::int64_t row,
                            std::string& buf);
// Internal fault unless `data` is of the type the encoder was built from.
void check_cell_encoder(const CellEncoder& encoder, const arrow::ArrayData& data);
void write_tagged_bytes(std::string& buf, CellTag tag, std::string_view bytes);
void write_tagged_list(std::string& buf, CellTag tag, const arrow::ArrayData& items, std::int64_t first,
                       std::int64_t count, const CellEncoder& item_encoder);

}  // namespace cw
