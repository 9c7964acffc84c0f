// Access to the cells of Arrow arrays that come from outside: the one place
// where the engine reads validity bitmaps, fixed-width values, bytes of
// string/binary/view cells and the item ranges of list cells, and where
// arrays are checked before anything reads them.
//
// Arrays reach us through the C stream interface from any producer. Arrow's
// own Validate() trusts the array's offset and checks buffer sizes and the
// first and last offsets only, so every batch that enters an operation goes
// through check_batch_structure first (geometry of every level, then
// Validate()), and every column whose offsets or views will be read through
// check_cell_layout. After that the readers below read unchecked.
//
// Rows are logical rows of the ArrayData: its offset is applied here.
// Arrow buffers are little-endian on every platform this module builds for.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_run_reader.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include "lib/error.h"

static_assert(std::endian::native == std::endian::little, "cells are read as little-endian buffers");

namespace cw {

// ---------------------------------------------------------------------------
// Checks

// Refuses (EngineError::Arrow) an array whose offset or length is negative,
// or whose offset plus length overflows, at every level: children and
// dictionaries included. Reads no buffer.
void check_array_geometry(const arrow::ArrayData& data);

// The entry check of a batch from outside: the geometry of every column,
// then Arrow's structural validation (buffer sizes, first and last offsets).
// A zero-length array, at any level, is not held to buffers that reach its
// offset: none of its cells is ever read.
void check_batch_structure(const arrow::RecordBatch& batch);

// Refuses (EngineError::Arrow) an array whose offsets or views would make a
// reader go outside its buffers: offsets that are negative, run backwards or
// pass the end of the values they index, and views of valid rows that point
// outside their data buffers; nested children are checked too. One pass
// over the offsets or views, without reading the values. The values of a
// dictionary-encoded array are checked too; its indices are not.
void check_cell_layout(const arrow::ArrayData& data);

// ---------------------------------------------------------------------------
// Types and buffers

// The storage type of the extension type `type`, unwrapped down to a type
// that is no extension; out of line, so that storage_type stays inline.
const arrow::DataType& extension_storage_type(const arrow::DataType& type);
// The storage type of extension types, the type itself otherwise.
inline const arrow::DataType& storage_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::EXTENSION ? extension_storage_type(type) : type;
}

inline const std::uint8_t* buffer_data(const arrow::ArrayData& d, std::size_t k) {
  return k < d.buffers.size() && d.buffers[k] ? d.buffers[k]->data() : nullptr;
}

inline std::int64_t buffer_size(const arrow::ArrayData& d, std::size_t k) {
  return k < d.buffers.size() && d.buffers[k] ? d.buffers[k]->size() : 0;
}

// Rows [begin, end) of `d` as an array of their own: the same buffers, a
// narrower window on them, its null count left to be counted.
inline arrow::ArrayData row_window(const arrow::ArrayData& d, std::int64_t begin, std::int64_t end) {
  arrow::ArrayData part(d);
  part.offset += begin;
  part.length = end - begin;
  part.null_count.store(arrow::kUnknownNullCount);
  return part;
}

// The fixed-width values of a primitive array (buffer 1), at its offset.
template <typename T>
const T* fixed_values(const arrow::ArrayData& d) {
  const std::uint8_t* p = buffer_data(d, 1);
  return p ? reinterpret_cast<const T*>(p) + d.offset : nullptr;
}

// The values of a fixed-width array of `width` bytes per cell, at its offset.
inline const std::uint8_t* fixed_bytes(const arrow::ArrayData& d, std::int64_t width) {
  const std::uint8_t* p = buffer_data(d, 1);
  return p ? p + d.offset * width : nullptr;
}

// ---------------------------------------------------------------------------
// Validity

// Validity of one array, read from its own bitmap only: arrays without one
// (the Null type, unions, run-end-encoded) have no null rows here, unlike
// arrow::Array::IsNull.
struct Validity {
  const std::uint8_t* bits = nullptr;
  std::int64_t offset = 0;
  Validity() = default;
  explicit Validity(const arrow::ArrayData& d) : bits(buffer_data(d, 0)), offset(d.offset) {}
  bool may_null() const { return bits != nullptr; }
  bool null(std::int64_t row) const { return bits && !arrow::bit_util::GetBit(bits, offset + row); }
  // Valid rows in [start, start + count).
  std::int64_t count_valid(std::int64_t start, std::int64_t count) const {
    if (!bits) return count;
    return arrow::internal::CountSetBits(bits, offset + start, count);
  }
  // True when [start, start + count) holds a null.
  bool has_null(std::int64_t start, std::int64_t count) const { return bits && count_valid(start, count) != count; }
};

// Calls f(row) for every row of `data` whose validity bit is set (every row
// when the array has no bitmap), in row order, by runs of set bits.
template <typename F>
void for_each_valid(const arrow::ArrayData& data, F&& f) {
  const std::uint8_t* bits = buffer_data(data, 0);
  if (bits == nullptr) {
    for (std::int64_t i = 0; i < data.length; ++i) f(i);
    return;
  }
  arrow::internal::VisitSetBitRunsVoid(bits, data.offset, data.length, [&](std::int64_t pos, std::int64_t len) {
    for (std::int64_t i = pos; i < pos + len; ++i) f(i);
  });
}

// Calls f(pos, len, valid) for the alternating runs of valid and null rows
// of `data`, in row order (one valid run over every row when the array has
// no bitmap; nothing for an empty array).
template <typename F>
void for_each_run(const arrow::ArrayData& data, F&& f) {
  const std::uint8_t* bits = buffer_data(data, 0);
  if (bits == nullptr) {
    if (data.length > 0) f(std::int64_t{0}, data.length, true);
    return;
  }
  arrow::internal::BitRunReader reader(bits, data.offset, data.length);
  std::int64_t pos = 0;
  for (;;) {
    const arrow::internal::BitRun run = reader.NextRun();
    if (run.length == 0) break;
    f(pos, run.length, run.set);
    pos += run.length;
  }
}

// The validity of rows [0, length) as 64-bit words, bit i of word i / 64
// set for a valid row i; every bit set when the array has no bitmap. Bits
// past the length are clear.
void copy_validity_words(const arrow::ArrayData& data, std::vector<std::uint64_t>& words);

// The null test of one cell (the array's own bitmap only).
inline bool cell_is_null(const arrow::ArrayData& data, std::int64_t row) { return Validity(data).null(row); }

// Boolean values (bit-packed buffer 1).
struct BitValues {
  const std::uint8_t* bits = nullptr;
  std::int64_t offset = 0;
  explicit BitValues(const arrow::ArrayData& d) : bits(buffer_data(d, 1)), offset(d.offset) {}
  bool get(std::int64_t row) const { return arrow::bit_util::GetBit(bits, offset + row); }
};

// ---------------------------------------------------------------------------
// Byte cells

// The bytes of a non-null view cell (string or binary view).
inline std::string_view view_cell(const arrow::ArrayData& data, std::int64_t row) {
  const auto& v = reinterpret_cast<const arrow::BinaryViewType::c_type*>(buffer_data(data, 1))[data.offset + row];
  const auto size = static_cast<std::size_t>(v.size());
  if (v.is_inline()) return std::string_view(reinterpret_cast<const char*>(v.inlined.data.data()), size);
  const std::uint8_t* base = buffer_data(data, 2 + static_cast<std::size_t>(v.ref.buffer_index));
  return std::string_view(reinterpret_cast<const char*>(base) + v.ref.offset, size);
}

// The bytes of one string or binary cell with 32- or 64-bit offsets.
template <typename O>
struct OffsetBytes {
  const O* offsets = nullptr;  // at the array's offset
  const char* chars = nullptr;
  OffsetBytes() = default;
  explicit OffsetBytes(const arrow::ArrayData& d)
      : offsets(fixed_values<O>(d)), chars(reinterpret_cast<const char*>(buffer_data(d, 2))) {}
  std::string_view get(std::int64_t row) const {
    const O a = offsets[row];
    const O len = offsets[row + 1] - a;
    return len <= 0 ? std::string_view() : std::string_view(chars + a, static_cast<std::size_t>(len));
  }
};

// The bytes of a Utf8/Binary/LargeUtf8/LargeBinary/Utf8View/BinaryView cell,
// with the layout dispatched once.
class BytesReader {
 public:
  BytesReader() = default;
  explicit BytesReader(const arrow::ArrayData& d) : d_(&d), off32_(d), off64_(d) {
    switch (storage_type(*d.type).id()) {
      case arrow::Type::STRING:
      case arrow::Type::BINARY: mode_ = Mode::Off32; break;
      case arrow::Type::LARGE_STRING:
      case arrow::Type::LARGE_BINARY: mode_ = Mode::Off64; break;
      default: mode_ = Mode::View; break;
    }
  }
  std::string_view get(std::int64_t row) const {
    switch (mode_) {
      case Mode::Off32: return off32_.get(row);
      case Mode::Off64: return off64_.get(row);
      case Mode::View: return view_cell(*d_, row);
    }
    return {};
  }

 private:
  enum class Mode : std::uint8_t { Off32, Off64, View } mode_ = Mode::View;
  const arrow::ArrayData* d_ = nullptr;
  OffsetBytes<std::int32_t> off32_;
  OffsetBytes<std::int64_t> off64_;
};

// ---------------------------------------------------------------------------
// List cells

// Child row range [first, first + count) of one list-like row.
struct ItemRange {
  std::int64_t first;
  std::int64_t count;
};

// List, LargeList, Map and FixedSizeList rows; anything else is an internal
// fault.
inline ItemRange list_items(const arrow::ArrayData& d, std::int64_t row) {
  const arrow::DataType& type = storage_type(*d.type);
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::MAP: {
      const auto* o = fixed_values<std::int32_t>(d);
      return {o[row], static_cast<std::int64_t>(o[row + 1]) - o[row]};
    }
    case arrow::Type::LARGE_LIST: {
      const auto* o = fixed_values<std::int64_t>(d);
      return {o[row], o[row + 1] - o[row]};
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const std::int64_t size = static_cast<const arrow::FixedSizeListType&>(type).list_size();
      return {(d.offset + row) * size, size};
    }
    default: internal_fault("list_items on a non-list array");
  }
}

}  // namespace cw
