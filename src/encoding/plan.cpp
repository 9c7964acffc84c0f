/*
 * Turns Arrow types into per-field CellEncoders using the cell_kind_info table, and refuses types
 * that have no encoding by throwing before any data is read. Extension types are first resolved to
 * their storage type, but errors name the type as given. The other functions are thin wrappers.
 * Array overloads forward to the ArrayData versions. The V2 writers check that an encoder matches
 * its data, then delegate to append_cell_value or encode_nested_cell_value.
 */
#include "encoding/plan.h"

#include <arrow/array/array_base.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>

#include "encoding/type_display.h"
#include "lib/arrow_util.h"
#include "lib/bytes.h"
#include "lib/error.h"

namespace cw {

namespace {

using Kind = CellEncoder::Kind;

using detail::CellKindInfo;

// Names the type passed in. Because cell_encoder_for_type recurses, this is the innermost child
// type that failed, shown as given rather than by its storage type.
[[noreturn]] void throw_unsupported(const arrow::DataType& type) {
  throw EngineError::unsupported_type(type_display(type));
}

}  // namespace

bool cell_is_null(const arrow::Array& array, std::int64_t row) { return cell_is_null(*array.data(), row); }

std::string encode_cell_value(const arrow::Array& array, std::int64_t row) {
  std::string out;
  append_cell_value(*array.data(), row, out);
  return out;
}

// Only the top-level kind is compared. Children are not checked, so a list<int32> encoder passes
// against list<utf8> data.
void check_cell_encoder(const CellEncoder& encoder, const arrow::ArrayData& data) {
  CellKindInfo info;
  if (!detail::cell_kind_info(storage_type(*data.type), info) || info.kind != encoder.kind) {
    internal_fault("encoder is fixed from the Arrow schema");
  }
}

// Boolean, the byte kinds and the nested kinds all fall to the default case and return 0, matching
// the widths in cell_kind_info.
int CellEncoder::fixed_width() const {
  switch (kind) {
    case Kind::Int8:
    case Kind::UInt8: return 1;
    case Kind::Int16:
    case Kind::UInt16: return 2;
    case Kind::Int32:
    case Kind::UInt32:
    case Kind::Float32:
    case Kind::Date32: return 4;
    case Kind::Int64:
    case Kind::UInt64:
    case Kind::Float64:
    case Kind::Date64:
    case Kind::TimestampSecond:
    case Kind::TimestampMillisecond:
    case Kind::TimestampMicrosecond:
    case Kind::TimestampNanosecond: return 8;
    case Kind::Decimal128: return 16;
    default: return 0;
  }
}

CellEncoder cell_encoder_for_type(const arrow::DataType& raw) {
  const arrow::DataType& type = storage_type(raw);
  CellKindInfo info;
  if (!detail::cell_kind_info(type, info)) throw_unsupported(raw);
  if (!info.nested()) {
    if (type.id() == arrow::Type::DECIMAL128) {
      // The V2 schema digest holds the scale in one signed byte; a scale
      // outside it would make two distinct types hash alike.
      const int scale = static_cast<const arrow::Decimal128Type&>(type).scale();
      // For example, a scale of 200 is refused here even though Arrow accepts it.
      if (scale < -128 || scale > 127) throw_unsupported(raw);
    }
    return CellEncoder{info.kind, info.tag, {}};
  }
  // A struct with no fields gives an encoder with no children.
  if (info.kind == Kind::Struct) return CellEncoder{info.kind, info.tag, collect_cell_encoders(type.fields())};
  // Lists: the item field; Map: the entries struct.
  std::vector<CellEncoder> child;
  // For a Map, field(0) is the entries struct, so this recurses into its key and value fields.
  child.push_back(cell_encoder_for_type(*type.field(0)->type()));
  return CellEncoder{info.kind, info.tag, std::move(child)};
}

CellTag cell_tag_for_type(const arrow::DataType& type) {
  CellKindInfo info;
  if (!detail::cell_kind_info(storage_type(type), info)) throw_unsupported(type);
  return info.tag;
}

std::vector<CellEncoder> collect_cell_encoders(const arrow::FieldVector& fields) {
  std::vector<CellEncoder> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(cell_encoder_for_type(*f->type()));
  return out;
}

std::vector<CellEncoder> build_cell_encoders(const arrow::FieldVector& fields) { return collect_cell_encoders(fields); }

void encode_nested_value_v2(const CellEncoder& encoder, const arrow::ArrayData& data, std::int64_t row,
                            std::string& buf) {
  check_cell_encoder(encoder, data);
  append_cell_value(data, row, buf);
}

// The output is the tag byte, an 8-byte length, then the bytes. For example, "abc" gives 1 + 8 + 3
// = 12 bytes.
void write_tagged_bytes(std::string& buf, CellTag tag, std::string_view bytes) {
  buf.push_back(static_cast<char>(tag));
  append_u64_le(buf, bytes.size());
  if (!bytes.empty()) buf.append(bytes.data(), bytes.size());
}

void write_tagged_list(std::string& buf, CellTag tag, const arrow::ArrayData& items, std::int64_t first,
                       std::int64_t count, const CellEncoder& item_encoder) {
  // Only the items are checked against item_encoder; `tag` is written as passed.
  check_cell_encoder(item_encoder, items);
  encode_nested_cell_value(tag, items, first, count, buf);
}

}  // namespace cw
