// Column-rule kernels: one typed loop per column type over the Arrow buffers
// of one batch column, reporting not_null, nan, min, max, pattern, allowed,
// min_length and max_length violations into the run's findings collector.
#pragma once

#include <cstdint>
#include <string_view>

#include <arrow/array.h>

#include "contract/plan.h"
#include "execution/findings.h"

namespace cw {

// Checks every cell of `array` (the batch column of `column`); findings carry
// the row `row_offset + cell index`. Findings are never errors; a malformed
// array (offsets or views outside their buffers) throws EngineError::Arrow.
void run_column_rules(const CompiledColumn& column, const arrow::Array& array, std::uint64_t row_offset,
                      FindingsCollector& collector);

// Unicode scalar values of UTF-8 text: the bytes that are not continuation
// bytes.
std::uint64_t count_utf8_chars(std::string_view text);

// Non-null values of a batch column as the report counts them: the entries
// marked null in the array's own validity bitmap are not counted; an array
// without a bitmap (the Arrow null type included) counts every entry.
std::uint64_t evaluated_values(const arrow::Array& array);

// Reads the bytes of a view cell (string or binary view), checking that a
// referenced data buffer holds them.
std::string_view view_cell(const arrow::ArrayData& data, std::int64_t i);

// Whether an Arrow array type is the one a compiled column type stands for.
bool type_matches(const CompiledType& t, const arrow::DataType& type);

// The fixed internal-fault text of a kernel meeting an unexpected type.
[[noreturn]] void kernel_type_fault();
[[noreturn]] void bound_type_fault();

}  // namespace cw
