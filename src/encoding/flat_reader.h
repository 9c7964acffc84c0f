// Raw access to the buffers of flat and list Arrow arrays, shared by the
// encoders of this directory. Rows are logical rows of the ArrayData; its
// offset is applied here. Arrow buffers are little-endian on every platform this
// module builds for, so stored value bytes are the encoded bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include "encoding/plan.h"
#include "lib/error.h"

static_assert(std::endian::native == std::endian::little, "the canonical encoding copies little-endian buffers");

namespace cw::detail {

inline const std::uint8_t* buffer_data(const arrow::ArrayData& d, std::size_t k) {
  return k < d.buffers.size() && d.buffers[k] ? d.buffers[k]->data() : nullptr;
}

inline void put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

inline void append_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// Validity of one array, read from its own bitmap only.
struct Validity {
  const std::uint8_t* bits = nullptr;
  std::int64_t offset = 0;
  Validity() = default;
  explicit Validity(const arrow::ArrayData& d) : bits(buffer_data(d, 0)), offset(d.offset) {}
  bool null(std::int64_t row) const { return bits && !arrow::bit_util::GetBit(bits, offset + row); }
};

// The bytes of a Utf8/Binary/LargeUtf8/LargeBinary/Utf8View/BinaryView value.
class BytesReader {
 public:
  explicit BytesReader(const arrow::ArrayData& d) : d_(&d), offset_(d.offset) {
    switch (d.type->storage_id()) {
      case arrow::Type::STRING:
      case arrow::Type::BINARY:
        mode_ = Mode::Off32;
        off32_ = reinterpret_cast<const std::int32_t*>(buffer_data(d, 1));
        data_ = buffer_data(d, 2);
        break;
      case arrow::Type::LARGE_STRING:
      case arrow::Type::LARGE_BINARY:
        mode_ = Mode::Off64;
        off64_ = reinterpret_cast<const std::int64_t*>(buffer_data(d, 1));
        data_ = buffer_data(d, 2);
        break;
      default:
        mode_ = Mode::View;
        views_ = reinterpret_cast<const arrow::BinaryViewType::c_type*>(buffer_data(d, 1));
        break;
    }
  }

  std::string_view get(std::int64_t row) const {
    const std::int64_t p = offset_ + row;
    switch (mode_) {
      case Mode::Off32: {
        const std::int32_t a = off32_[p], b = off32_[p + 1];
        return bytes_at(data_, a, b - a);
      }
      case Mode::Off64: {
        const std::int64_t a = off64_[p], b = off64_[p + 1];
        return bytes_at(data_, a, b - a);
      }
      case Mode::View: {
        const auto& v = views_[p];
        const std::int32_t size = v.inlined.size;
        if (size <= arrow::BinaryViewType::kInlineSize) {
          return std::string_view(reinterpret_cast<const char*>(v.inlined.data.data()), size);
        }
        return bytes_at(buffer_data(*d_, 2 + static_cast<std::size_t>(v.ref.buffer_index)), v.ref.offset, size);
      }
    }
    return {};
  }

 private:
  static std::string_view bytes_at(const std::uint8_t* base, std::int64_t start, std::int64_t len) {
    if (len <= 0) return {};
    return std::string_view(reinterpret_cast<const char*>(base) + start, static_cast<std::size_t>(len));
  }
  enum class Mode : std::uint8_t { Off32, Off64, View } mode_;
  const arrow::ArrayData* d_;
  std::int64_t offset_;
  const std::int32_t* off32_ = nullptr;
  const std::int64_t* off64_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  const arrow::BinaryViewType::c_type* views_ = nullptr;
};

// Child row range [first, first + count) of one list-like row.
struct ItemRange {
  std::int64_t first;
  std::int64_t count;
};

inline ItemRange list_items(const arrow::ArrayData& d, std::int64_t row) {
  const std::int64_t p = d.offset + row;
  switch (d.type->storage_id()) {
    case arrow::Type::LIST:
    case arrow::Type::MAP: {
      const auto* o = reinterpret_cast<const std::int32_t*>(buffer_data(d, 1));
      return {o[p], static_cast<std::int64_t>(o[p + 1]) - o[p]};
    }
    case arrow::Type::LARGE_LIST: {
      const auto* o = reinterpret_cast<const std::int64_t*>(buffer_data(d, 1));
      return {o[p], o[p + 1] - o[p]};
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& t = static_cast<const arrow::FixedSizeListType&>(storage_type(*d.type));
      const std::int64_t size = t.list_size();
      return {p * size, size};
    }
    default:
      internal_fault("list_items on a non-list array");
  }
}

// Writes the canonical encoding of List, LargeList and FixedSizeList cells
// whose items are of one fixed-width type straight into a caller's buffer,
// with the item type dispatched once per array instead of once per item.
class FixedItemListWriter {
 public:
  // True when `data` is such a list array.
  static bool applies(const arrow::ArrayData& data);
  explicit FixedItemListWriter(const arrow::ArrayData& data);
  // An upper bound of the encoding length of (non-null) row `row`.
  std::size_t bound(std::int64_t row) const {
    return 9 + static_cast<std::size_t>(items(row).count) * (9 + width_);
  }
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
  CellTag tag_;
  CellTag item_tag_;
  std::size_t width_;
  std::int64_t offset_;
  const std::int32_t* off32_ = nullptr;
  const std::int64_t* off64_ = nullptr;
  std::int64_t list_size_ = 0;
  Validity item_valid_;
  const std::uint8_t* values_ = nullptr;
};

}  // namespace cw::detail
