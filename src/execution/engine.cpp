#include "execution/engine.h"

#include <algorithm>

#include "contract/ast.h"
#include "contract/digest.h"
#include "encoding/array_access.h"
#include "encoding/plan.h"
#include "execution/kernels.h"
#include "execution/row_kernels.h"
#include "execution/unique.h"
#include "lib/error.h"

namespace cw {

namespace {

// The batch columns whose offsets or views the plan may read, each once:
// unique columns, columns whose kernels read text, and the row rules'
// operand and asserted columns. (For a fixed-width column the layout check
// is free, so the list need not be exact there.)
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
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

void check_plan_supported(const CompiledPlan& plan) {
  if (plan.row_count) {
    throw EngineError::contract(ErrorCode::ContractInvalidJson,
                                "Dataset rules `row_count` are not supported by this version",
                                std::string("$.dataset_rules.row_count"));
  }
}

void process_batch(const arrow::RecordBatch& batch, const CompiledPlan& plan, std::uint64_t row_offset,
                   BatchContext& context) {
  FindingsCollector& collector = context.collector;
  auto& evaluated = collector.evaluated_columns();
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    const CompiledColumn& column = plan.columns[i];
    const auto& array = batch.column(static_cast<int>(column.index));
    evaluated[i] = saturating_add(evaluated[i], evaluated_values(*array));
    run_column_rules(column, *array, row_offset, collector);
    if (context.unique_states != nullptr) {
      if (auto& state = (*context.unique_states)[i]) insert_unique_values(column, *array, row_offset, *state);
    }
    collector.raise_pending_error();
  }
  if (!plan.row_rules.empty()) {
    const BatchColumns& columns = batch.columns();
    for (const auto& rule : plan.row_rules) {
      run_row_rule(rule, columns, row_offset, collector);
      collector.raise_pending_error();
    }
  }
}

std::uint64_t execute_batches(RecordBatchReaderPtr reader, const CompiledPlan& plan, const CancelFlag& cancel,
                              BatchContext& context, std::uint64_t row_offset) {
  const std::vector<std::uint64_t> read = columns_read(plan);
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status status = reader->ReadNext(&batch);
    // A set flag wins over whatever the reader produced with this item.
    cancel.check();
    arrow_ok(status);
    if (!batch) break;
    if (!batch->schema()->Equals(*plan.schema, /*check_metadata=*/true))
      throw EngineError::schema_mismatch("record batch schema changed after contract compilation");
    // Batches come from outside: a producer whose offsets are out of range,
    // whose buffers are too small for the batch's length, or whose offsets
    // or views point outside their buffers, is refused here, before anything
    // reads a cell; the kernels and unique states then read unchecked.
    // check_batch_structure covers the geometry and buffer sizes;
    // check_cell_layout adds every offset and view of the columns read (a
    // column whose validity alone is read is not walked). The fingerprint
    // state runs that check on every column itself.
    check_batch_structure(*batch);
    if (context.fingerprint) {
      update_fingerprint_v2(*context.fingerprint, *batch);
    } else {
      for (const std::uint64_t i : read) {
        if (i >= static_cast<std::uint64_t>(batch->num_columns())) internal_fault("plan column outside the batch");
        check_cell_layout(*batch->column_data(static_cast<int>(i)));
      }
    }
    process_batch(*batch, plan, row_offset, context);
    row_offset = saturating_add(row_offset, static_cast<std::uint64_t>(batch->num_rows()));
  }
  return row_offset;
}

ValidationReport assemble_validation_report(const CompiledPlan& plan, const ExecutionOptions& options,
                                            const AccountChain& chain, FindingsCollector&& collector,
                                            std::uint64_t rows, std::uint64_t spill_bytes,
                                            std::uint64_t exact_runs, std::vector<ReferenceResult> references) {
  CollectedFindings collected = collector.finish();
  ValidationReport report;
  report.evaluated_indices.reserve(plan.columns.size());
  for (const auto& column : plan.columns) report.evaluated_indices.push_back(static_cast<std::uint32_t>(column.index));
  report.metrics.peak_memory_bytes = chain.leaf().memory_peak();
  report.metrics.peak_temp_bytes = chain.leaf().temp_peak();
  report.compiled_plan_digest = compute_compiled_plan_digest(plan);
  report.schema_digest = compute_schema_digest(plan);
  report.violation_count = collected.total;
  report.valid = collected.total == 0;
  report.truncated = collected.truncated;
  report.findings = std::move(collected.findings);
  report.evaluated_columns = std::move(collected.evaluated_columns);
  report.rows = rows;
  report.metrics.spill_bytes = spill_bytes;
  report.metrics.exact_runs = exact_runs;
  report.metrics.capacity_growth_events = 0;
  report.resources = options.limits;
  report.references = std::move(references);
  return report;
}

ContractRun execute_contract(RecordBatchReaderPtr reader, const CompiledPlan& plan, const ExecutionOptions& options,
                             bool want_v2_fingerprint, BoundDatasets bound) {
  AccountChain chain = new_root_account(options.limits);
  if (!reader->schema()->Equals(*plan.schema, /*check_metadata=*/true))
    throw EngineError::schema_mismatch("reader schema differs from the schema used to compile the contract");
  std::optional<FingerprintV2State> fingerprint;
  if (want_v2_fingerprint) {
    FingerprintOptions fp_options;
    fp_options.version = kFingerprintV2;
    fingerprint.emplace(new_fingerprint_v2_state(reader->schema(), fp_options));
  }
  check_plan_supported(plan);
  if (!bound.empty()) {
    // No rule of this engine takes a bound dataset yet, so every binding is
    // unused.
    std::string names;
    for (const auto& name : bound.names()) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    throw EngineError::contract(ErrorCode::ReferenceUnbound,
                                "No reference rule uses the bound dataset(s): " + names);
  }
  FindingsCollector collector(plan.columns.size(), std::min(options.limits.max_samples, plan.max_findings), chain);
  UniqueStates unique = create_unique_states(plan.columns, options, chain);
  BatchContext context{collector, fingerprint ? &*fingerprint : nullptr, &unique.states};
  const std::uint64_t rows = execute_batches(std::move(reader), plan, options.cancel, context);
  const UniqueTotals unique_totals = finish_unique_rules(plan.columns, unique.states, collector);
  if (auto pending = collector.take_pending_error()) throw std::move(*pending);
  ContractRun run;
  run.report = assemble_validation_report(plan, options, chain, std::move(collector), rows,
                                          unique_totals.spill_bytes, unique_totals.exact_runs, {});
  if (fingerprint) run.fingerprint = finish_fingerprint_v2(std::move(*fingerprint));
  return run;
}

}  // namespace cw
