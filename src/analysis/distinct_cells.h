// Feeding the non-null cells of a column into an exact distinct state of
// value kind Bytes, as their canonical encodings (tag byte included).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <arrow/array/data.h>

#include "distinct/exact.h"

namespace cw {

class DistinctCellFeed {
 public:
  // Inserts every non-null cell of `data` with the row first_row + its
  // index. Throws the encoding's and the state's errors; after a throw the
  // cells before the failing one are in the state.
  void insert_non_null(const arrow::ArrayData& data, std::uint64_t first_row, ExactState& state);

 private:
  // Encodings of one range of rows, reused from range to range.
  std::string cells_;
  std::vector<std::uint64_t> ends_;
};

}  // namespace cw
