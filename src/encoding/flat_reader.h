// Byte helpers and the fixed-width list writer shared by the encoders of
// this directory; cells are read through encoding/array_access.h.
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

#include "encoding/array_access.h"
#include "encoding/plan.h"
#include "lib/bytes.h"
#include "lib/error.h"

namespace cw::detail {

// Writes the canonical encoding of List, LargeList and FixedSizeList cells
// whose items are of one fixed-width type straight into a caller's buffer,
// with the item type dispatched once per array instead of once per item.
class FixedItemListWriter {
 public:
  // True when `data` is such a list array.
  static bool applies(const arrow::ArrayData& data);
  explicit FixedItemListWriter(const arrow::ArrayData& data);
  // An upper bound of the encoding length of (non-null) row `row`.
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
