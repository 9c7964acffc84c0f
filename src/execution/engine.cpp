#include "execution/engine.h"

#include <algorithm>

#include "encoding/array_access.h"
#include "encoding/checked_batches.h"
#include "encoding/plan.h"
#include "execution/kernels.h"
#include "execution/row_kernels.h"
#include "lib/error.h"
#include "lib/saturating.h"

namespace cw {

namespace {

// The batch columns whose offsets or views the plan may read, each once:
// unique columns, columns whose kernels read text, the row rules' operand
// and asserted columns, and the columns the dataset rules read cells of.
// (For a fixed-width column the layout check is free, so the list need not
// be exact there.)
std::vector<std::uint64_t> columns_read(const CompiledPlan& plan) {
  std::vector<std::uint64_t> out;
  for (const auto& column : plan.columns) {
    if (column.rules.unique || column_rules_read_offsets(column)) out.push_back(column.index);
  }
  for (const auto& rule : plan.row_rules) {
    if (rule.comparison.left.is_column()) out.push_back(rule.comparison.left.index);
    if (rule.comparison.right.is_column()) out.push_back(rule.comparison.right.index);
    if (rule.tag == CompiledRowRule::Tag::Conditional) out.push_back(rule.assertion_index);
  }
  const auto dataset = dataset_rule_layout_columns(plan);
  out.insert(out.end(), dataset.begin(), dataset.end());
  const auto references = reference_layout_columns(plan);
  out.insert(out.end(), references.begin(), references.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<FingerprintV2State> new_run_fingerprint(const CompiledPlan& plan, bool wanted,
                                                      const AccountChain& chain) {
  if (!wanted) return std::nullopt;
  FingerprintOptions fp_options;
  fp_options.version = kFingerprintV2;
  fp_options.charge_to = &chain;
  return new_fingerprint_v2_state(plan.schema, fp_options);
}

std::uint64_t retention_limit(const CompiledPlan& plan, const ExecutionOptions& options) {
  return std::min(options.limits.max_samples, plan.max_findings);
}

// What a run reserves besides its exact states and can tell before the
// first batch, per finding it may keep: two slots of the findings list
// (which doubles as it fills) and the 8 bytes of a sample row that a
// reference rule reserves for it when it is finished.
constexpr std::uint64_t kForeseenBytesPerFinding = 2 * FindingsCollector::kFindingSlotBytes + 8;

}  // namespace

ContractExecution::ContractExecution(const CompiledPlan& plan, const ExecutionOptions& options, AccountChain chain,
                                     bool want_v2_fingerprint, BoundDatasets bound)
    : plan_(plan),
      options_(options),
      run_{std::move(chain), options.cancel, options.row_count_hint, options.spill_disabled},
      layout_columns_(columns_read(plan)),
      fingerprint_(new_run_fingerprint(plan, want_v2_fingerprint, run_.chain)),
      collector_(plan.columns.size(), retention_limit(plan, options), run_.chain),
      dataset_(init_dataset_state(plan, run_)),
      unique_(create_unique_states(plan.columns, run_)),
      row_counts_(resolve_row_count_datasets(plan.row_count_delta, bound, run_)),
      references_(
          init_reference_checks(scan_reference_datasets(plan.references, std::move(bound), *plan.schema, run_), run_)) {
  // Every state that will hold values is made; none holds a buffer yet.
  // (The states of the reference datasets are gone, their keys in runs.)
  std::vector<ExactState*> states = dataset_exact_stores(dataset_);
  for (auto& state : unique_.states) {
    if (state) states.push_back(&*state);
  }
  std::uint64_t set_aside = saturating_mul(collector_.retention_limit(), kForeseenBytesPerFinding);
  // A reference rule's local keys always leave their state through runs,
  // which the final merge-join reads: a larger buffer would save them no
  // spill, and above the size the budget gives them it sorts more slowly
  // than its fewer runs save. They keep that size, set aside.
  for (auto& check : references_.checks) set_aside = saturating_add(set_aside, exact_buffer_bytes(*check.state));
  share_hinted_buffers(states, run_.row_count_hint, set_aside);
}

void ContractExecution::process_batch(const arrow::RecordBatch& batch) {
  if (!batch.schema()->Equals(*plan_.schema, /*check_metadata=*/true))
    throw EngineError::schema_mismatch("record batch schema changed after contract compilation");
  // Batches come from outside: a producer whose offsets are out of range,
  // whose buffers are too small for the batch's length, or whose offsets
  // or views point outside their buffers, is refused here, before anything
  // reads a cell; the kernels and unique states then read unchecked.
  // check_batch_structure covers the geometry and buffer sizes;
  // check_cell_layout adds every offset and view of the columns read (a
  // column whose validity alone is read is not walked). The fingerprint
  // state runs that check on every column itself.
  check_batch_structure(batch);
  if (fingerprint_) {
    update_fingerprint_v2(*fingerprint_, batch);
  } else {
    for (const std::uint64_t i : layout_columns_) {
      if (i >= static_cast<std::uint64_t>(batch.num_columns())) internal_fault("plan column outside the batch");
      check_cell_layout(*batch.column_data(static_cast<int>(i)));
    }
  }

  auto& evaluated = collector_.evaluated_columns();
  for (std::size_t i = 0; i < plan_.columns.size(); ++i) {
    const CompiledColumn& column = plan_.columns[i];
    const auto& array = batch.column(static_cast<int>(column.index));
    evaluated[i] = saturating_add(evaluated[i], evaluated_values(*array));
    run_column_rules(column, *array, rows_, collector_);
    if (auto& state = unique_.states[i]) insert_unique_values(column, *array, rows_, *state);
    collector_.raise_pending_error();
  }
  if (!plan_.row_rules.empty()) {
    const BatchColumns& columns = batch.columns();
    for (const auto& rule : plan_.row_rules) {
      run_row_rule(rule, columns, rows_, collector_);
      collector_.raise_pending_error();
    }
  }
  update_dataset_state(dataset_, batch, rows_, collector_);
  collector_.raise_pending_error();
  update_reference_checks(references_, batch, rows_, collector_);
  collector_.raise_pending_error();
  rows_ = saturating_add(rows_, static_cast<std::uint64_t>(batch.num_rows()));
}

ContractRun ContractExecution::finish() {
  const UniqueTotals unique_totals = finish_unique_rules(plan_.columns, unique_.states, collector_);
  ReferenceTotals reference_totals =
      finish_reference_checks(std::move(references_), collector_.retention_limit(), collector_);
  evaluate_row_count_delta(plan_.row_count_delta, rows_, row_counts_, collector_);
  const DatasetTotals dataset_totals = finish_dataset_rules(std::move(dataset_), rows_, collector_);
  std::uint64_t spill_bytes = saturating_add(unique_totals.spill_bytes, reference_totals.spill_bytes);
  spill_bytes = saturating_add(spill_bytes, dataset_totals.spill_bytes);
  std::uint64_t exact_runs = saturating_add(unique_totals.exact_runs, reference_totals.exact_runs);
  exact_runs = saturating_add(exact_runs, dataset_totals.exact_runs);
  if (auto pending = collector_.take_pending_error()) throw std::move(*pending);
  ContractRun run;
  run.report = assemble_validation_report(plan_, options_, run_.chain, std::move(collector_), rows_, spill_bytes,
                                          exact_runs, std::move(reference_totals.results));
  if (fingerprint_) run.fingerprint = finish_fingerprint_v2(std::move(*fingerprint_));
  return run;
}

std::uint64_t execute_batches(arrow::RecordBatchReader& reader, const CancelFlag& cancel,
                              ContractExecution& execution) {
  // A set flag wins over whatever the reader produced with this item.
  while (const auto batch = pull_batch(reader, &cancel, CancelPoll::EveryRead)) execution.process_batch(*batch);
  return execution.rows();
}

ValidationReport assemble_validation_report(const CompiledPlan& plan, const ExecutionOptions& options,
                                            const AccountChain& chain, FindingsCollector&& collector,
                                            std::uint64_t rows, std::uint64_t spill_bytes, std::uint64_t exact_runs,
                                            std::vector<ReferenceResult> references) {
  CollectedFindings collected = collector.finish();
  ValidationReport report;
  report.metrics.peak_memory_bytes = chain.leaf().memory_peak();
  report.metrics.peak_temp_bytes = chain.leaf().temp_peak();
  report.violation_count = collected.total;
  report.findings = std::move(collected.findings);
  report.evaluated_columns = std::move(collected.evaluated_columns);
  report.rows = rows;
  report.metrics.spill_bytes = spill_bytes;
  report.metrics.exact_runs = exact_runs;
  report.metrics.capacity_growth_events = 0;
  report.references = std::move(references);
  finish_validation_report(report, plan, options.limits);
  return report;
}

ContractRun execute_contract_in(RecordBatchReaderPtr reader, const CompiledPlan& plan, const ExecutionOptions& options,
                                const AccountChain& chain, bool want_v2_fingerprint, BoundDatasets bound) {
  if (!reader->schema()->Equals(*plan.schema, /*check_metadata=*/true))
    throw EngineError::schema_mismatch("reader schema differs from the schema used to compile the contract");
  ContractExecution execution(plan, options, chain, want_v2_fingerprint, std::move(bound));
  execute_batches(*reader, options.cancel, execution);
  reader.reset();
  return execution.finish();
}

ContractRun execute_contract(RecordBatchReaderPtr reader, const CompiledPlan& plan, const ExecutionOptions& options,
                             bool want_v2_fingerprint, BoundDatasets bound) {
  return execute_contract_in(std::move(reader), plan, options, new_root_account(options.limits), want_v2_fingerprint,
                             std::move(bound));
}

}  // namespace cw
