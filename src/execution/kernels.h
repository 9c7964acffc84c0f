// Column-rule kernels: one typed loop per column type over the Arrow buffers
// of one batch column, reporting not_null, nan, min, max, pattern, allowed,
// min_length and max_length violations into the run's findings collector.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include <arrow/array.h>

#include "contract/plan.h"
#include "execution/findings.h"

namespace cw {

// Checks every cell of `array` (the batch column of `column`); findings carry
// the row `row_offset + cell index`. Findings are never errors. Offsets and
// views are read unchecked: the array must have passed check_cell_layout
// (encoding/plan.h), as every batch column the engine reads does.
void run_column_rules(const CompiledColumn& column, const arrow::Array& array, std::uint64_t row_offset,
                      FindingsCollector& collector);

// Whether run_column_rules reads the column's offsets or views: only string
// columns with text rules do; every other kernel reads fixed-width values
// or the validity bitmap alone.
bool column_rules_read_offsets(const CompiledColumn& column);

// Unicode scalar values of UTF-8 text: the bytes that are not continuation
// bytes.
std::uint64_t count_utf8_chars(std::string_view text);

// Non-null values of a batch column as the report counts them: the entries
// marked null in the array's own validity bitmap are not counted; an array
// without a bitmap (the Arrow null type included) counts every entry.
std::uint64_t evaluated_values(const arrow::Array& array);

// Whether an Arrow array type is the one a compiled column type stands for.
bool type_matches(const CompiledType& t, const arrow::DataType& type);

// The fixed internal-fault text of a kernel meeting an unexpected type.
[[noreturn]] void kernel_type_fault();
[[noreturn]] void bound_type_fault();

// A column's compiled min and max as values of the domain D its kernels
// compare in: std::int64_t (integer, date and timestamp bounds),
// std::uint64_t, __int128 (decimal), float or double. A bound of another
// kind than D's is a broken invariant.
template <typename D>
struct BoundRange {
  bool has_min = false, has_max = false;
  D min{}, max{};
};
template <typename D>
BoundRange<D> bound_range(const CompiledColumnRules& rules) {
  auto get = [](const CompiledBound& b) -> D {
    if constexpr (std::is_same_v<D, std::int64_t>) {
      if (b.kind != BoundKind::Int && b.kind != BoundKind::Timestamp) bound_type_fault();
      return b.int_value;
    } else if constexpr (std::is_same_v<D, std::uint64_t>) {
      if (b.kind != BoundKind::UInt) bound_type_fault();
      return b.uint_value;
    } else if constexpr (std::is_same_v<D, __int128>) {
      if (b.kind != BoundKind::Decimal128) bound_type_fault();
      return b.decimal;
    } else if constexpr (std::is_same_v<D, float>) {
      if (b.kind != BoundKind::Float32) bound_type_fault();
      return b.f32;
    } else {
      static_assert(std::is_same_v<D, double>);
      if (b.kind != BoundKind::Float64) bound_type_fault();
      return b.f64;
    }
  };
  BoundRange<D> out;
  if (rules.min) out.has_min = true, out.min = get(*rules.min);
  if (rules.max) out.has_max = true, out.max = get(*rules.max);
  return out;
}

}  // namespace cw
