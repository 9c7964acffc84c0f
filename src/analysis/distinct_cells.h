// Feeding the non-null cells of a column into an exact distinct state of
// value kind Bytes, as their canonical encodings (tag byte included).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <arrow/array/data.h>

#include "distinct/exact.h"

namespace cw {

// The row-count hint handed to each of `columns` exact states that share
// one memory budget: the caller's hint, capped at a quarter of the budget's
// fair share per column (in 48-byte entries, value bytes included) but
// never below the states' own default. A state takes its buffer greedily
// on its first insert, so without the cap the first columns would take the
// whole budget and leave the later ones spilling a few entries at a time.
// No hint stays no hint.
std::optional<std::uint64_t> shared_buffer_hint(std::optional<std::uint64_t> hint, std::uint64_t max_memory_bytes,
                                                std::size_t columns);

class DistinctCellFeed {
 public:
  // Inserts every non-null cell of `data` with the row first_row + its
  // index. Throws the encoding's and the state's errors; after a throw the
  // cells before the failing one are in the state.
  // A long column is encoded on the pool, a round of ranges of rows at a
  // time, and inserted range by range in row order.
  void insert_non_null(const arrow::ArrayData& data, std::uint64_t first_row, ExactState& state);

 private:
  // The encodings of one range of rows, reused from round to round.
  struct Range {
    std::string cells;
    std::vector<std::uint64_t> ends;
    std::exception_ptr error;  // of the range's encoding
    bool empty = false;        // every row null: nothing encoded
  };
  std::vector<Range> ranges_;
  std::vector<std::uint32_t> kept_;  // the non-null rows of a range
};

}  // namespace cw
