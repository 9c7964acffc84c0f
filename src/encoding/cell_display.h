// The display text of one Arrow cell, for places that show or scan a value
// as text rather than hash it: text cells are their value, numbers, dates,
// times, timestamps, durations, intervals, decimals and booleans use the
// Arrow library's own formatters with their default options ("42", "-1.5",
// "1.5e+20", "2020-01-02", "1970-01-01 00:00:01", "1.50", "true"), binary
// cells are lower-case hexadecimal, and nested cells are written as
// "[1, 2, null]", "{a: 1, b: x}" (struct members) and "{k: 1}" (map
// entries); a dictionary cell displays its dictionary value. A null inside
// a nested value displays as "null"; top-level nulls are the caller's
// business. The text is valid UTF-8 whenever the text cells are.
//
// The array must have passed check_batch_structure and check_cell_layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <arrow/array/data.h>

#include "encoding/array_access.h"

namespace cw {

// Appends the display text of cell `row` of `data` (a null cell as "null").
// Types without a formatter of their own (unions, run-end encoded arrays)
// use the text of Arrow's scalar; a failure there throws EngineError::Arrow.
void append_cell_display(const std::shared_ptr<arrow::ArrayData>& data, std::int64_t row, std::string& out);

// The display of one column, its type dispatched once.
class CellDisplay {
 public:
  explicit CellDisplay(std::shared_ptr<arrow::ArrayData> data);
  // True for Utf8, LargeUtf8 and Utf8View, whose text is read in place.
  bool in_place() const { return in_place_; }
  // The text of non-null row `row`: a view of the value itself for text
  // columns, otherwise built in `scratch` (overwritten).
  std::string_view text(std::int64_t row, std::string& scratch) const {
    if (in_place_) return bytes_.get(row);
    scratch.clear();
    append_cell_display(data_, row, scratch);
    return scratch;
  }

 private:
  std::shared_ptr<arrow::ArrayData> data_;
  BytesReader bytes_;
  bool in_place_ = false;
};

}  // namespace cw
