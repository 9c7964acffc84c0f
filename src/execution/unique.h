// Unique columns: every column whose rules carry `unique` gets an exact
// distinct state of its own (no hash set, bounded memory, spilling sorted
// runs when its buffer fills). The batch loop hands it the column's non-null
// values with their rows; at the end of the run each state is merged and its
// repeated values become findings at the rows of the repetitions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <arrow/array.h>

#include "contract/plan.h"
#include "distinct/exact.h"
#include "execution/findings.h"
#include "lib/run_context.h"
#include "lib/spill_area.h"

namespace cw {

// The states of one run.
struct UniqueStates {
  // One area shared by every unique state of the run; null when no column
  // is unique or spilling is disabled. Its directory goes with the last
  // state or run file that uses it.
  SpillAreaRef spill;
  // One entry per compiled column in plan order; present exactly for the
  // columns that carry `unique`.
  std::vector<std::optional<ExactState>> states;
};

// Creates the directory (when some column is unique and spilling is
// allowed) and one state per unique column, each under a child account of
// the run's chain limited to the run's max_memory_bytes and
// max_temp_bytes. On failure whatever was created is released and the
// error is thrown.
UniqueStates create_unique_states(const std::vector<CompiledColumn>& columns, const RunContext& run);

// Hands the non-null values of one batch column to the column's state, in
// the value kind of its compiled type, with rows row_offset + cell index.
// Nulls are never inserted. Throws the state's errors (resource limits,
// spill storage) and the encoding's errors for nested columns.
void insert_unique_values(const CompiledColumn& column, const arrow::Array& array, std::uint64_t row_offset,
                          ExactState& state);

// The same for a column of compiled type `type`: the value kind of
// exact_value_kind_of(type), floats by bit pattern, Decimal128 as its 16
// bytes, nested cells as their canonical encoding.
void insert_column_values(const CompiledType& type, const arrow::ArrayData& data, std::uint64_t row_offset,
                          ExactState& state);

struct UniqueTotals {
  std::uint64_t spill_bytes = 0;
  std::uint64_t exact_runs = 0;
};

// Finishes every state (taken over, in plan order) and turns its
// duplicates into "unique" findings at the duplicate rows: each sampled
// duplicate is a finding while the collector retains, every duplicate row
// counts. Returns the spill bytes and runs of the finished states, summed
// with saturation. The states not yet finished when an error is thrown are
// released with `states`.
UniqueTotals finish_unique_rules(const std::vector<CompiledColumn>& columns,
                                 std::vector<std::optional<ExactState>>& states, FindingsCollector& collector);

}  // namespace cw
