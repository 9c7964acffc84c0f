// Feeding the non-null cells of a column into an exact distinct state of
// value kind Bytes, as their canonical encodings (tag byte included).
#pragma once

#include <cstdint>
#include <vector>

#include <arrow/array/data.h>

#include "distinct/exact.h"

namespace cw {

class DistinctCellFeed {
 public:
  // Inserts every non-null cell of `data` with the row first_row + its
  // index. Throws the encoding's and the state's errors; after a throw the
  // cells before the failing one are in the state.
  // A long column is encoded on the pool, a round of ranges of rows at a
  // time within a window charged to the state's accounts
  // (encoding/row_rounds.h), and inserted range by range in row order.
  void insert_non_null(const arrow::ArrayData& data, std::uint64_t first_row, ExactState& state);

 private:
  std::vector<std::uint32_t> kept_;  // the non-null rows of a range
};

}  // namespace cw
