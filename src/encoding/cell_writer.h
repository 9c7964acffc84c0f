// The one writer of canonical cells (the format is in encoding/plan.h).
//
// A column's layout is decided once from its type (CellLayout). A
// CellWriter binds it to one array and writes a cell in two steps: measure
// gives the exact length of the cell's bytes, write puts them where the
// caller made room for them. Flat layouts are written inline with no
// dispatch on the type per cell; lists of fixed-width items in one pass
// over their items; everything else is walked value by value. Keys, diff
// rows, reference tuples, leakage identities and the canonical encoding
// itself are all written here.
//
// A writer only reads its array and the bytes go to the caller's buffer,
// so the writers of one batch (or of row ranges of it) can measure and
// write on several threads at once.
//
// Arrays must have passed check_batch_structure and check_cell_layout
// (encoding/array_access.h): the readers here read unchecked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <arrow/array/data.h>
#include <arrow/type_fwd.h>
#include <arrow/util/bit_util.h>

#include "encoding/array_access.h"
#include "encoding/plan.h"
#include "lib/bytes.h"

namespace cw {

struct CellLayout {
  enum class Access : std::uint8_t {
    Fixed,          // tag, then `width` value bytes as stored
    Boolean,        // tag, then 0x00 or 0x01
    Bytes,          // tag, u64 length, the bytes (strings, binaries, views)
    FixedItemList,  // List, LargeList or FixedSizeList of `width`-byte items
    Nested,         // other lists, structs and maps: walked value by value
    Unsupported,    // no encoding: its first non-null cell fails
  };
  Access access = Access::Unsupported;
  CellTag tag = CellTag::Int8;  // of the cell; unused for Unsupported
  std::uint8_t width = 0;       // value bytes of Fixed; item value bytes of FixedItemList
  // One value per cell, no items: what keys are made of.
  bool flat() const { return access <= Access::Bytes; }
  // A non-null cell's length follows from the layout and the value alone,
  // and measuring it cannot fail.
  bool direct() const { return access <= Access::FixedItemList; }
};

// The layout of the cells of `type`; extension types are looked through to
// their storage type. Never fails: an unsupported type has its layout too.
inline CellLayout cell_layout_of(const arrow::DataType& type) {
  using A = CellLayout::Access;
  using K = CellEncoder::Kind;
  const arrow::DataType& storage = storage_type(type);
  detail::CellKindInfo info;
  if (!detail::cell_kind_info(storage, info)) return CellLayout{};
  if (info.width > 0) return CellLayout{A::Fixed, info.tag, static_cast<std::uint8_t>(info.width)};
  if (info.kind == K::Boolean) return CellLayout{A::Boolean, info.tag, 0};
  if (!info.nested()) return CellLayout{A::Bytes, info.tag, 0};
  if (info.kind == K::List || info.kind == K::LargeList || info.kind == K::FixedSizeList) {
    detail::CellKindInfo item;
    if (detail::cell_kind_info(storage_type(*storage.field(0)->type()), item) && item.width > 0) {
      return CellLayout{A::FixedItemList, info.tag, static_cast<std::uint8_t>(item.width)};
    }
  }
  return CellLayout{A::Nested, info.tag, 0};
}

// Copies one value of `width` bytes (1, 2, 4, 8 or 16): constant sizes keep
// the copies inline.
inline void copy_fixed_value(std::uint8_t* out, const std::uint8_t* value, int width) {
  switch (width) {
    case 1: *out = *value; break;
    case 2: std::memcpy(out, value, 2); break;
    case 4: std::memcpy(out, value, 4); break;
    case 8: std::memcpy(out, value, 8); break;
    default: std::memcpy(out, value, 16); break;
  }
}

// Whether two values of `width` bytes (1, 2, 4, 8 or 16) are equal; loads of
// constant size instead of a call per value.
inline bool same_fixed_value(const std::uint8_t* a, const std::uint8_t* b, int width) {
  auto same = [](const std::uint8_t* x, const std::uint8_t* y, auto zero) {
    decltype(zero) u, v;
    std::memcpy(&u, x, sizeof u);
    std::memcpy(&v, y, sizeof v);
    return u == v;
  };
  switch (width) {
    case 1: return *a == *b;
    case 2: return same(a, b, std::uint16_t{});
    case 4: return same(a, b, std::uint32_t{});
    case 8: return same(a, b, std::uint64_t{});
    default: return same(a, b, std::uint64_t{}) && same(a + 8, b + 8, std::uint64_t{});
  }
}

// List, LargeList and FixedSizeList cells whose items are of one
// fixed-width type, with the list type dispatched once per array instead of
// once per cell.
class FixedItemListWriter {
 public:
  FixedItemListWriter() = default;
  // `data` must be such a list array (an internal fault otherwise).
  explicit FixedItemListWriter(const arrow::ArrayData& data);
  // The encoding length of non-null row `row`.
  std::uint64_t measure(std::int64_t row) const {
    const ItemRange r = items(row);
    const auto valid = static_cast<std::uint64_t>(item_valid_.count_valid(r.first, r.count));
    return 9 + static_cast<std::uint64_t>(r.count) * 9 + valid * width_;
  }
  // An upper bound of it, without looking at the items' validity.
  std::size_t bound(std::int64_t row) const { return 9 + static_cast<std::size_t>(items(row).count) * (9 + width_); }
  // Writes the encoding of non-null row `row` at `q`; returns its end.
  std::uint8_t* write(std::int64_t row, std::uint8_t* q) const;

 private:
  // list_items() with the list type dispatched once, in the constructor.
  ItemRange items(std::int64_t row) const {
    const std::int64_t p = offset_ + row;
    if (off32_) return {off32_[p], static_cast<std::int64_t>(off32_[p + 1]) - off32_[p]};
    if (off64_) return {off64_[p], off64_[p + 1] - off64_[p]};
    return {p * list_size_, list_size_};
  }
  CellTag tag_ = CellTag::List;
  CellTag item_tag_ = CellTag::Int8;
  std::size_t width_ = 0;
  std::int64_t offset_ = 0;
  const std::int32_t* off32_ = nullptr;
  const std::int64_t* off64_ = nullptr;
  std::int64_t list_size_ = 0;
  Validity item_valid_;
  const std::uint8_t* values_ = nullptr;
};

// Any cell of any array, its type dispatched at every level of the value:
// the length of its canonical bytes (1 for a null cell), and the bytes
// themselves at `out` (room for that length), returning their end. Both
// throw EngineError::UnsupportedType naming the innermost type reached with
// a non-null value that has no encoding.
std::uint64_t measure_cell_value(const arrow::ArrayData& data, std::int64_t row);
std::uint8_t* write_cell_value(const arrow::ArrayData& data, std::int64_t row, std::uint8_t* out);

class CellWriter {
 public:
  CellWriter() = default;
  explicit CellWriter(const arrow::ArrayData& data);

  const arrow::ArrayData& data() const { return *data_; }
  const CellLayout& layout() const { return layout_; }
  bool null(std::int64_t row) const { return valid_.null(row); }

  // The length of the canonical bytes of the non-null cell at `row`.
  // Throws UnsupportedType for a cell without an encoding (only layouts
  // that are not direct() can).
  std::uint64_t measure(std::int64_t row) const {
    switch (layout_.access) {
      case Access::Fixed: return 1 + static_cast<std::uint64_t>(layout_.width);
      case Access::Boolean: return 2;
      case Access::Bytes: return 9 + static_cast<std::uint64_t>(bytes_.get(row).size());
      case Access::FixedItemList: return lists_.measure(row);
      case Access::Nested:
      case Access::Unsupported: break;
    }
    return measure_cell_value(*data_, row);
  }

  // Writes the canonical bytes of the non-null cell at `row` at `out`,
  // which has room for measure(row) bytes; returns their end. A cell is
  // written only once its measure succeeded.
  std::uint8_t* write(std::int64_t row, std::uint8_t* out) const {
    switch (layout_.access) {
      case Access::Fixed: {
        out[0] = static_cast<std::uint8_t>(layout_.tag);
        copy_fixed_value(out + 1, values_ + row * layout_.width, layout_.width);
        return out + 1 + layout_.width;
      }
      case Access::Boolean:
        out[0] = static_cast<std::uint8_t>(layout_.tag);
        out[1] = arrow::bit_util::GetBit(values_, data_->offset + row) ? 1 : 0;
        return out + 2;
      case Access::Bytes: {
        const std::string_view v = bytes_.get(row);
        out[0] = static_cast<std::uint8_t>(layout_.tag);
        store_le<std::uint64_t>(out + 1, v.size());
        if (!v.empty()) std::memcpy(out + 9, v.data(), v.size());
        return out + 9 + v.size();
      }
      case Access::FixedItemList: return lists_.write(row, out);
      case Access::Nested:
      case Access::Unsupported: break;
    }
    return write_cell_value(*data_, row, out);
  }

  // The same for any cell: a null cell is the one byte 0x00.
  std::uint64_t measure_cell(std::int64_t row) const { return null(row) ? 1 : measure(row); }
  std::uint8_t* write_cell(std::int64_t row, std::uint8_t* out) const {
    if (null(row)) {
      *out = 0x00;
      return out + 1;
    }
    return write(row, out);
  }

  // Appends the canonical bytes of the non-null cell at `row` to `out`.
  // On error `out` may hold a partial encoding past its old size.
  void append(std::int64_t row, std::string& out) const {
    if (!layout_.direct()) {
      // One walk that writes as it goes, instead of a measure and a write.
      append_cell_value(*data_, row, out);
      return;
    }
    const std::size_t at = out.size();
    out.resize(at + measure(row));
    write(row, reinterpret_cast<std::uint8_t*>(out.data() + at));
  }
  // The same for any cell.
  void append_cell(std::int64_t row, std::string& out) const {
    if (null(row)) {
      out.push_back('\0');
      return;
    }
    append(row, out);
  }

  // Whether two cells have equal canonical bytes (a null cell equals only a
  // null cell). Cells that cannot be compared in place are written to the
  // two scratch buffers.
  static bool same_cell(const CellWriter& a, std::int64_t ra, const CellWriter& b, std::int64_t rb,
                        std::string& scratch_a, std::string& scratch_b);

 private:
  using Access = CellLayout::Access;

  const arrow::ArrayData* data_ = nullptr;
  Validity valid_;
  CellLayout layout_;
  const std::uint8_t* values_ = nullptr;  // Fixed: at the array's offset; Boolean: the bit buffer
  BytesReader bytes_;
  FixedItemListWriter lists_;
};

}  // namespace cw
