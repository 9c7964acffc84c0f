#include "encoding/plan.h"

#include <arrow/array/array_base.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>

#include "encoding/flat_reader.h"
#include "encoding/type_display.h"
#include "lib/arrow_util.h"
#include "lib/error.h"

namespace cw {

namespace {

using Kind = CellEncoder::Kind;

// The one table from Arrow storage types to encoder kinds and cell tags.
struct KindInfo {
  CellTag tag;
  Kind kind;
  int width;  // value bytes of fixed-width kinds, 0 otherwise
};

// Flat kinds that the encoding supports; false for nested and unsupported.
bool flat_info(const arrow::DataType& type, KindInfo& info) {
  using T = arrow::Type;
  switch (type.id()) {
    case T::INT8: info = {CellTag::Int8, Kind::Int8, 1}; return true;
    case T::INT16: info = {CellTag::Int16, Kind::Int16, 2}; return true;
    case T::INT32: info = {CellTag::Int32, Kind::Int32, 4}; return true;
    case T::INT64: info = {CellTag::Int64, Kind::Int64, 8}; return true;
    case T::UINT8: info = {CellTag::UInt8, Kind::UInt8, 1}; return true;
    case T::UINT16: info = {CellTag::UInt16, Kind::UInt16, 2}; return true;
    case T::UINT32: info = {CellTag::UInt32, Kind::UInt32, 4}; return true;
    case T::UINT64: info = {CellTag::UInt64, Kind::UInt64, 8}; return true;
    case T::FLOAT: info = {CellTag::Float32, Kind::Float32, 4}; return true;
    case T::DOUBLE: info = {CellTag::Float64, Kind::Float64, 8}; return true;
    case T::DATE32: info = {CellTag::Date32, Kind::Date32, 4}; return true;
    case T::DATE64: info = {CellTag::Date64, Kind::Date64, 8}; return true;
    case T::TIMESTAMP:
      switch (static_cast<const arrow::TimestampType&>(type).unit()) {
        case arrow::TimeUnit::SECOND: info = {CellTag::TimestampSecond, Kind::TimestampSecond, 8}; return true;
        case arrow::TimeUnit::MILLI: info = {CellTag::TimestampMillisecond, Kind::TimestampMillisecond, 8}; return true;
        case arrow::TimeUnit::MICRO: info = {CellTag::TimestampMicrosecond, Kind::TimestampMicrosecond, 8}; return true;
        case arrow::TimeUnit::NANO: info = {CellTag::TimestampNanosecond, Kind::TimestampNanosecond, 8}; return true;
      }
      return false;
    case T::DECIMAL128: info = {CellTag::Decimal128, Kind::Decimal128, 16}; return true;
    case T::BOOL: info = {CellTag::Boolean, Kind::Boolean, 0}; return true;
    case T::STRING: info = {CellTag::Utf8, Kind::Utf8, 0}; return true;
    case T::LARGE_STRING: info = {CellTag::LargeUtf8, Kind::LargeUtf8, 0}; return true;
    case T::STRING_VIEW: info = {CellTag::Utf8View, Kind::Utf8View, 0}; return true;
    case T::BINARY: info = {CellTag::Binary, Kind::Binary, 0}; return true;
    case T::LARGE_BINARY: info = {CellTag::LargeBinary, Kind::LargeBinary, 0}; return true;
    case T::BINARY_VIEW: info = {CellTag::BinaryView, Kind::BinaryView, 0}; return true;
    default: return false;
  }
}

// Nested kinds that the encoding supports; false for flat and unsupported.
bool nested_info(const arrow::DataType& type, KindInfo& info) {
  using T = arrow::Type;
  switch (type.id()) {
    case T::LIST: info = {CellTag::List, Kind::List, 0}; return true;
    case T::LARGE_LIST: info = {CellTag::LargeList, Kind::LargeList, 0}; return true;
    case T::FIXED_SIZE_LIST: info = {CellTag::FixedSizeList, Kind::FixedSizeList, 0}; return true;
    case T::STRUCT: info = {CellTag::Struct, Kind::Struct, 0}; return true;
    case T::MAP: info = {CellTag::Map, Kind::Map, 0}; return true;
    default: return false;
  }
}

bool kind_info(const arrow::DataType& type, KindInfo& info) { return flat_info(type, info) || nested_info(type, info); }

[[noreturn]] void throw_unsupported(const arrow::DataType& type) {
  throw EngineError::unsupported_type(type_display(type));
}

template <std::size_t W>
std::uint8_t* write_fixed_items_of(std::uint8_t* q, CellTag item_tag, const std::uint8_t* values, Validity valid,
                                   std::int64_t first, std::int64_t count) {
  const auto tag = static_cast<std::uint8_t>(item_tag);
  for (std::int64_t k = first; k < first + count; ++k) {
    if (valid.null(k)) {
      store_le<std::uint64_t>(q, 1);
      q[8] = 0x00;
      q += 9;
    } else {
      store_le<std::uint64_t>(q, 1 + W);
      q[8] = tag;
      std::memcpy(q + 9, values + k * static_cast<std::int64_t>(W), W);
      q += 9 + W;
    }
  }
  return q;
}

// Frames items [first, first + count) of one fixed-width type (`width`
// value bytes, cell tag `item_tag`; `values` at the items array's offset)
// as list items: per item its u64 encoding length, then the encoding. Writes
// at most count * (9 + width) bytes from `q`; returns their end.
std::uint8_t* write_fixed_items(std::uint8_t* q, CellTag item_tag, std::size_t width, const std::uint8_t* values,
                                Validity valid, std::int64_t first, std::int64_t count) {
  // Constant widths keep the copies inline.
  switch (width) {
    case 1: return write_fixed_items_of<1>(q, item_tag, values, valid, first, count);
    case 2: return write_fixed_items_of<2>(q, item_tag, values, valid, first, count);
    case 4: return write_fixed_items_of<4>(q, item_tag, values, valid, first, count);
    case 8: return write_fixed_items_of<8>(q, item_tag, values, valid, first, count);
    case 16: return write_fixed_items_of<16>(q, item_tag, values, valid, first, count);
    default: internal_fault("fixed-width items of an unknown width");
  }
}

void append_value(const arrow::ArrayData& d, std::int64_t row, std::string& out);

// One list item or struct member: u64 length of the encoding, then it.
void append_framed_value(const arrow::ArrayData& d, std::int64_t row, std::string& out) {
  const std::size_t at = out.size();
  out.append(8, '\0');
  append_value(d, row, out);
  store_le<std::uint64_t>(reinterpret_cast<std::uint8_t*>(out.data() + at), out.size() - at - 8);
}

void append_items(CellTag tag, const arrow::ArrayData& items, std::int64_t first, std::int64_t count,
                  std::string& out) {
  out.push_back(static_cast<char>(tag));
  append_u64_le(out, static_cast<std::uint64_t>(count));
  if (count == 0) return;
  KindInfo info;
  if (flat_info(storage_type(*items.type), info) && info.width > 0) {
    // Items of one fixed-width type: framed in one pass, no per-item dispatch.
    const std::size_t w = static_cast<std::size_t>(info.width);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count) * (9 + w));
    auto* const start = reinterpret_cast<std::uint8_t*>(out.data());
    const std::uint8_t* values = buffer_data(items, 1) + items.offset * info.width;
    const std::uint8_t* end = write_fixed_items(start + at, info.tag, w, values, Validity(items), first, count);
    out.resize(static_cast<std::size_t>(end - start));
    return;
  }
  for (std::int64_t j = first; j < first + count; ++j) append_framed_value(items, j, out);
}

void append_value(const arrow::ArrayData& d, std::int64_t row, std::string& out) {
  if (cell_is_null(d, row)) {
    out.push_back('\0');
    return;
  }
  const arrow::DataType& type = storage_type(*d.type);
  KindInfo info;
  if (flat_info(type, info)) {
    const std::int64_t p = d.offset + row;
    if (info.width > 0) {
      out.push_back(static_cast<char>(info.tag));
      out.append(reinterpret_cast<const char*>(buffer_data(d, 1)) + p * info.width, info.width);
    } else if (info.kind == Kind::Boolean) {
      out.push_back(static_cast<char>(CellTag::Boolean));
      out.push_back(arrow::bit_util::GetBit(buffer_data(d, 1), p) ? 1 : 0);
    } else {
      write_tagged_bytes(out, info.tag, BytesReader(d).get(row));
    }
    return;
  }
  if (!nested_info(type, info)) throw_unsupported(*d.type);
  if (info.kind == Kind::Struct) {
    out.push_back(static_cast<char>(CellTag::Struct));
    append_u64_le(out, d.child_data.size());
    for (const auto& child : d.child_data) append_framed_value(*child, d.offset + row, out);
    return;
  }
  const ItemRange r = list_items(d, row);
  append_items(info.tag, *d.child_data[0], r.first, r.count, out);
}

}  // namespace

std::optional<FlatCellLayout> flat_cell_layout(const arrow::DataType& type) {
  KindInfo info;
  if (!flat_info(storage_type(type), info)) return std::nullopt;
  return FlatCellLayout{info.tag, info.width};
}

bool cell_is_null(const arrow::Array& array, std::int64_t row) { return cell_is_null(*array.data(), row); }

void append_cell_value(const arrow::ArrayData& data, std::int64_t row, std::string& out) {
  append_value(data, row, out);
}

void append_cell_value(const arrow::Array& array, std::int64_t row, std::string& out) {
  append_value(*array.data(), row, out);
}

std::string encode_cell_value(const arrow::Array& array, std::int64_t row) {
  std::string out;
  append_value(*array.data(), row, out);
  return out;
}

void encode_nested_cell_value(CellTag tag, const arrow::ArrayData& items, std::int64_t first, std::int64_t count,
                              std::string& out) {
  append_items(tag, items, first, count, out);
}

void encode_column_cells(const arrow::Array& array, std::string& out, std::vector<std::uint64_t>& ends) {
  encode_cells_range(*array.data(), 0, array.length(), out, ends);
}

void encode_cells_range(const arrow::ArrayData& d, std::int64_t begin, std::int64_t end, std::string& out,
                        std::vector<std::uint64_t>& ends) {
  ends.reserve(ends.size() + static_cast<std::size_t>(end - begin));
  const Validity valid(d);
  // Flat kinds: a null row is one zero byte, any other row is what
  // `append_present` writes; the type is dispatched once for the range.
  const auto each_row = [&](auto append_present) {
    for (std::int64_t r = begin; r < end; ++r) {
      if (valid.null(r)) {
        out.push_back('\0');
      } else {
        append_present(r);
      }
      ends.push_back(out.size());
    }
  };
  KindInfo info;
  if (!flat_info(storage_type(*d.type), info)) {
    if (detail::FixedItemListWriter::applies(d)) {
      const detail::FixedItemListWriter writer(d);
      // One resize for the whole range, to an upper bound; trimmed at the end.
      std::size_t bound = 0;
      for (std::int64_t r = begin; r < end; ++r) bound += valid.null(r) ? 1 : writer.bound(r);
      const std::size_t base = out.size();
      out.resize(base + bound);
      auto* const start = reinterpret_cast<std::uint8_t*>(out.data());
      std::uint8_t* q = start + base;
      for (std::int64_t r = begin; r < end; ++r) {
        if (valid.null(r)) {
          *q++ = 0x00;
        } else {
          q = writer.write(r, q);
        }
        ends.push_back(static_cast<std::uint64_t>(q - start));
      }
      out.resize(static_cast<std::size_t>(q - start));
      return;
    }
    for (std::int64_t r = begin; r < end; ++r) {
      append_value(d, r, out);
      ends.push_back(out.size());
    }
    return;
  }
  if (info.width > 0) {
    const char* values = reinterpret_cast<const char*>(buffer_data(d, 1)) + d.offset * info.width;
    out.reserve(out.size() + static_cast<std::size_t>(end - begin) * (1 + info.width));
    each_row([&](std::int64_t r) {
      out.push_back(static_cast<char>(info.tag));
      out.append(values + r * info.width, info.width);
    });
  } else if (info.kind == Kind::Boolean) {
    const std::uint8_t* bits = buffer_data(d, 1);
    each_row([&](std::int64_t r) {
      out.push_back(static_cast<char>(CellTag::Boolean));
      out.push_back(arrow::bit_util::GetBit(bits, d.offset + r) ? 1 : 0);
    });
  } else {
    const BytesReader bytes(d);
    each_row([&](std::int64_t r) { write_tagged_bytes(out, info.tag, bytes.get(r)); });
  }
}

namespace detail {

bool FixedItemListWriter::applies(const arrow::ArrayData& data) {
  const auto id = storage_type(*data.type).id();
  if (id != arrow::Type::LIST && id != arrow::Type::LARGE_LIST && id != arrow::Type::FIXED_SIZE_LIST) return false;
  KindInfo item;
  return flat_info(storage_type(*data.child_data[0]->type), item) && item.width > 0;
}

FixedItemListWriter::FixedItemListWriter(const arrow::ArrayData& d) : offset_(d.offset) {
  const arrow::DataType& type = storage_type(*d.type);
  const arrow::ArrayData& items = *d.child_data[0];
  KindInfo item;
  if (!flat_info(storage_type(*items.type), item) || item.width <= 0) {
    internal_fault("FixedItemListWriter on a list of non-fixed-width items");
  }
  item_tag_ = item.tag;
  width_ = static_cast<std::size_t>(item.width);
  item_valid_ = Validity(items);
  values_ = buffer_data(items, 1) + items.offset * item.width;
  switch (type.id()) {
    case arrow::Type::LIST:
      tag_ = CellTag::List;
      off32_ = reinterpret_cast<const std::int32_t*>(buffer_data(d, 1));
      break;
    case arrow::Type::LARGE_LIST:
      tag_ = CellTag::LargeList;
      off64_ = reinterpret_cast<const std::int64_t*>(buffer_data(d, 1));
      break;
    default:
      tag_ = CellTag::FixedSizeList;
      list_size_ = static_cast<const arrow::FixedSizeListType&>(type).list_size();
      break;
  }
}

std::uint8_t* FixedItemListWriter::write(std::int64_t row, std::uint8_t* q) const {
  const ItemRange range = items(row);
  q[0] = static_cast<std::uint8_t>(tag_);
  store_le<std::uint64_t>(q + 1, static_cast<std::uint64_t>(range.count));
  q += 9;
  // Dispatched here rather than through write_fixed_items, which the
  // compiler does not inline into this per-row call.
  switch (width_) {
    case 1: return write_fixed_items_of<1>(q, item_tag_, values_, item_valid_, range.first, range.count);
    case 2: return write_fixed_items_of<2>(q, item_tag_, values_, item_valid_, range.first, range.count);
    case 4: return write_fixed_items_of<4>(q, item_tag_, values_, item_valid_, range.first, range.count);
    case 8: return write_fixed_items_of<8>(q, item_tag_, values_, item_valid_, range.first, range.count);
    default: return write_fixed_items_of<16>(q, item_tag_, values_, item_valid_, range.first, range.count);
  }
}

}  // namespace detail

void check_cell_encoder(const CellEncoder& encoder, const arrow::ArrayData& data) {
  KindInfo info;
  if (!kind_info(storage_type(*data.type), info) || info.kind != encoder.kind) {
    internal_fault("encoder is fixed from the Arrow schema");
  }
}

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
  KindInfo info;
  if (flat_info(type, info)) {
    if (type.id() == arrow::Type::DECIMAL128) {
      // The V2 schema digest holds the scale in one signed byte; a scale
      // outside it would make two distinct types hash alike.
      const int scale = static_cast<const arrow::Decimal128Type&>(type).scale();
      if (scale < -128 || scale > 127) throw_unsupported(raw);
    }
    return CellEncoder{info.kind, info.tag, {}};
  }
  if (!nested_info(type, info)) throw_unsupported(raw);
  if (info.kind == Kind::Struct) return CellEncoder{info.kind, info.tag, collect_cell_encoders(type.fields())};
  // Lists: the item field; Map: the entries struct.
  std::vector<CellEncoder> child;
  child.push_back(cell_encoder_for_type(*type.field(0)->type()));
  return CellEncoder{info.kind, info.tag, std::move(child)};
}

CellTag cell_tag_for_type(const arrow::DataType& type) {
  KindInfo info;
  if (!kind_info(storage_type(type), info)) throw_unsupported(type);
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
  append_value(data, row, buf);
}

void write_tagged_bytes(std::string& buf, CellTag tag, std::string_view bytes) {
  buf.push_back(static_cast<char>(tag));
  append_u64_le(buf, bytes.size());
  if (!bytes.empty()) buf.append(bytes.data(), bytes.size());
}

void write_tagged_list(std::string& buf, CellTag tag, const arrow::ArrayData& items, std::int64_t first,
                       std::int64_t count, const CellEncoder& item_encoder) {
  check_cell_encoder(item_encoder, items);
  append_items(tag, items, first, count, buf);
}

}  // namespace cw
