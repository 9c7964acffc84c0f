// The dataset rules of one contract run: their state, kept from the first
// batch to the last, and their final evaluation.
//
// init_dataset_state builds the state before the first batch (the spill
// area of the exact stores first), update_dataset_state feeds it every
// batch after the row rules, finish_dataset_rules judges every rule after
// the other finishers. Each of the three visits the kinds in its own fixed
// order, given as step numbers in the one run-time table of the kinds
// (dataset_state.cpp, keyed like the compile-time table of
// contract/dataset_rules.h); findings reach the collector in that order.
//
// Row findings (nulls a rule rejects, rows out of order, rows filling too
// many or too few of a group of columns) are pushed during the batches;
// whole-dataset findings at the end. Every producer counts without building
// a text once the collector is full.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <arrow/record_batch.h>

#include "contract/plan.h"
#include "distinct/exact.h"
#include "execution/findings.h"
#include "lib/run_context.h"
#include "lib/spill_area.h"

namespace cw {

// ---------------------------------------------------------------------------
// Column totals and statistics

// A float total is compensated (Neumaier): its value is sum + compensation,
// or sum alone once that is infinite or NaN (the compensation of an
// infinite sum is NaN or an infinity of the other sign, which would turn a
// total of inf into NaN). An integer total is exact in 128 bits.
struct ColumnTotal {
  bool is_float = true;
  double sum = 0.0;
  double compensation = 0.0;
  __int128 integer = 0;

  double float_value() const { return std::isfinite(sum) ? sum + compensation : sum; }
  double value() const { return is_float ? float_value() : static_cast<double>(integer); }
};

struct SumState {
  CompiledSumRule rule;
  ColumnTotal total;
};

// Welford's running count, mean and sum of squared deviations.
struct StatisticState {
  CompiledStatisticRule rule;
  std::uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;
};

struct BalanceState {
  ColumnTotal left;
  ColumnTotal right;
  CompiledBalanceEqualRule rule;
};

// ---------------------------------------------------------------------------
// Ordering rules

// A cell as the ordering rules compare it. Floats are held as the key of
// their IEEE 754 total order (bits with the sign flipped, or all bits
// flipped for negative values), so that unsigned order is that order and
// equality is equality of bit patterns.
struct OrderedValue {
  enum class Kind : std::uint8_t { Signed, Unsigned, Float, Bytes };
  Kind kind = Kind::Signed;
  __int128 signed_value = 0;
  std::uint64_t bits = 0;  // Unsigned value, or the float's order key
  std::string bytes;
};

struct MonotonicityState {
  std::optional<OrderedValue> previous;
  CompiledMonotonicityRule rule;
};

struct GapDetectionState {
  std::optional<std::uint64_t> first_gap_row;
  std::optional<OrderedValue> previous;
  CompiledGapDetectionRule rule;
  std::uint64_t gaps = 0;
};

// ---------------------------------------------------------------------------
// Key-uniqueness rules

struct ExactColumnState {
  struct CountRange {
    std::optional<std::uint64_t> exact, min, max;
  };
  struct RatioRange {
    std::optional<double> min, max;
  };
  std::optional<CountRange> count_range;  // a distinct_count rule
  std::optional<RatioRange> ratio_range;  // a distinct_ratio rule
  std::optional<ExactState> store;
  std::string column;
  std::uint64_t column_index = 0;
  bool saw_null = false;
  CompiledType column_type;
};

struct CompositeUniqueState {
  std::vector<std::uint64_t> column_indices;
  std::string name;
  EqualRejectNulls nulls = EqualRejectNulls::Equal;
  std::optional<ExactState> store;
};

struct ConditionalUniqueState {
  std::vector<std::uint64_t> key_indices;
  CompiledComparison when;
  std::string name;
  EqualRejectNulls nulls = EqualRejectNulls::Equal;
  std::optional<ExactState> store;
  std::vector<std::uint64_t> selected;  // rows of the batch the comparison selects
};

// ---------------------------------------------------------------------------
// Kinds without a family

struct MutuallyExclusiveState {
  CompiledMutuallyExclusiveRule rule;
};

struct DominantValueState {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string key;  // reused for every row
  std::string name;
  std::string column;
  std::uint64_t column_index = 0;
  double max = 0.0;
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> counts;
  std::uint64_t rows = 0;
  std::uint64_t budget = 0;     // max_memory_bytes / 8: a limit of this map alone
  std::uint64_t accounted = 0;  // key bytes + 56 per distinct value, saturating
};

// ---------------------------------------------------------------------------
// The state

struct DatasetState {
  // The spill area of the exact stores; their run files keep it alive, so
  // it goes when the last store does.
  SpillAreaRef spill;
  std::optional<CompiledRowCountRule> row_count;
  std::vector<CompiledRatioRule> null_ratio_rules;
  std::vector<std::uint64_t> null_counts;
  std::vector<ExactColumnState> exact_columns;  // ascending column index
  std::vector<CompositeUniqueState> composite_unique;
  std::vector<MonotonicityState> monotonicity;
  std::vector<GapDetectionState> gap_detection;
  std::vector<MutuallyExclusiveState> mutually_exclusive;
  std::vector<SumState> sums;
  std::vector<StatisticState> statistics;  // every mean rule, then every std_dev rule
  std::vector<ConditionalUniqueState> conditional_unique;
  std::vector<BalanceState> balances;
  std::vector<DominantValueState> dominant_values;
};

// Builds the state of `plan` (empty for a version 1 plan). Every exact store
// gets a child account of the run's chain limited to the run's
// max_memory_bytes and max_temp_bytes. Throws the first error; what was
// built is released.
DatasetState init_dataset_state(const CompiledPlan& plan, const RunContext& run);

// The state's exact stores (distinct columns, composite and conditional
// uniqueness), for the run to size their buffers with its other states'.
std::vector<ExactState*> dataset_exact_stores(DatasetState& state);

// Feeds one batch of the compiled schema whose first row is dataset row
// `row_offset`. The batch's columns that dataset_rule_layout_columns names
// must have passed check_cell_layout.
void update_dataset_state(DatasetState& state, const arrow::RecordBatch& batch, std::uint64_t row_offset,
                          FindingsCollector& collector);

struct DatasetTotals {
  std::uint64_t spill_bytes = 0;
  std::uint64_t exact_runs = 0;
};

// Judges every rule over the `rows` the run read and finishes the exact
// stores; returns their spill figures, summed with saturation.
DatasetTotals finish_dataset_rules(DatasetState&& state, std::uint64_t rows, FindingsCollector& collector);

// The columns whose offsets or views the dataset rules read (string and
// other byte columns of ordering, distinct, key and dominant-value rules and
// of conditional selections), possibly with repeats.
std::vector<std::uint64_t> dataset_rule_layout_columns(const CompiledPlan& plan);

// The exact test of the fraction c / r against a ratio bound b, never a
// rounded quotient; r = 0 counts as the ratio 0.
bool ratio_below_minimum(std::uint64_t c, std::uint64_t r, double b);
bool ratio_above_maximum(std::uint64_t c, std::uint64_t r, double b);

}  // namespace cw
