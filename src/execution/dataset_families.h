// The steps of the dataset-rule families, as the run-time table of the
// kinds (dataset_state.cpp) calls them. Internal to the dataset-rule state.
#pragma once

#include <cstdint>
#include <optional>

#include <arrow/record_batch.h>

#include "contract/plan.h"
#include "execution/dataset_state.h"
#include "execution/findings.h"

namespace cw {

// One batch as the update steps see it.
struct DatasetBatch {
  const arrow::RecordBatch& batch;
  const arrow::ArrayDataVector& columns;
  std::int64_t rows;
  std::uint64_t row_offset;

  const arrow::ArrayData& column(std::uint64_t index) const {
    if (index >= columns.size()) internal_fault("dataset-rule column outside the batch");
    return *columns[static_cast<std::size_t>(index)];
  }
  std::uint64_t dataset_row(std::int64_t i) const { return row_offset + static_cast<std::uint64_t>(i); }
};

// What the exact stores of one state are made with: the run and the
// state's spill area.
struct StoreMaker {
  const RunContext& run;
  SpillAreaRef spill;

  // A store of `kind` on a new child account of the run's chain.
  ExactState make(ExactValueKind kind) const;
};

// The three steps of a family, each kind of step with one signature; the
// families declare their steps by it.
using InitFn = void(DatasetState& state, const CompiledPlan& plan, const StoreMaker& stores);
using UpdateFn = void(DatasetState& state, const DatasetBatch& batch, FindingsCollector& collector);
using FinishFn = void(DatasetState& state, std::uint64_t rows, FindingsCollector& collector, DatasetTotals& totals);
using InitStep = InitFn*;
using UpdateStep = UpdateFn*;
using FinishStep = FinishFn*;

// Column totals and statistics (dataset_totals.cpp).
InitFn init_sums, init_statistics, init_balances;
UpdateFn update_sums, update_statistics, update_balances;
FinishFn finish_sums, finish_statistics, finish_balances;

// Ordering rules (dataset_order.cpp).
InitFn init_monotonicity, init_gap_detection;
UpdateFn update_monotonicity, update_gap_detection;
FinishFn finish_gap_detection;

// Key-uniqueness rules (dataset_keys.cpp).
InitFn init_exact_columns, init_composite_unique, init_conditional_unique;
UpdateFn update_exact_columns, update_composite_unique, update_conditional_unique;
FinishFn finish_exact_columns, finish_composite_unique, finish_conditional_unique;

// Shared by the families.

// The ratio of a finding message: 0 when rows is 0, else c / rows in floats.
double ratio_value(std::uint64_t c, std::uint64_t rows);
// Whether c / rows violates a range (the minimum first; the maximum only
// when the minimum holds).
bool ratio_range_violated(std::uint64_t c, std::uint64_t rows, const std::optional<double>& min,
                          const std::optional<double>& max);
// Adds a finished store's spill figures to the totals.
void add_store_totals(DatasetTotals& totals, const ExactSummary& summary);

}  // namespace cw
