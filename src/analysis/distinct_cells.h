// Feeding the non-null cells of a column into an exact distinct state of
// value kind Bytes, as their canonical encodings (tag byte included).
#pragma once

#include <cstdint>

#include <arrow/array/data.h>

#include "distinct/exact.h"

namespace cw {

// Inserts every non-null cell of `data` with the row first_row + its
// index, encoded on the pool straight into the state's buffer
// (distinct/encoded_rows.h). Throws the encoding's and the state's errors;
// after a throw the cells before the failing one are in the state.
void insert_non_null_cells(const arrow::ArrayData& data, std::uint64_t first_row, ExactState& state);

}  // namespace cw
