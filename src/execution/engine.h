// The contract run: one compiled plan over one record-batch stream, from
// run state to report. Batches are pulled one at a time, checked against the
// compiled schema and structurally validated before any kernel reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <arrow/record_batch.h>

#include "contract/plan.h"
#include "distinct/exact.h"
#include "encoding/fingerprint.h"
#include "encoding/v2.h"
#include "execution/findings.h"
#include "execution/options.h"
#include "execution/report.h"
#include "lib/arrow_util.h"
#include "lib/bound_datasets.h"

namespace cw {

struct ContractRun {
  ValidationReport report;
  // The version 2 fingerprint of exactly the validated batches, when asked.
  std::optional<FingerprintResult> fingerprint;
};

// The run state a batch loop feeds.
struct BatchContext {
  FindingsCollector& collector;
  FingerprintV2State* fingerprint = nullptr;  // run-wide, when asked for
  // One entry per compiled column, present for the unique columns; null
  // when the run has no unique states.
  std::vector<std::optional<ExactState>>* unique_states = nullptr;
};

// Runs the plan over the reader (taken over, released on every path).
ContractRun execute_contract(RecordBatchReaderPtr reader, const CompiledPlan& plan, const ExecutionOptions& options,
                             bool want_v2_fingerprint, BoundDatasets bound);

// Pulls every batch of the reader through the kernels; returns the rows read.
std::uint64_t execute_batches(RecordBatchReaderPtr reader, const CompiledPlan& plan, const CancelFlag& cancel,
                              BatchContext& context, std::uint64_t row_offset = 0);

// One batch through the column kernels and row rules; the batch must
// already have passed the schema and structure checks, and check_cell_layout
// on every column the plan reads, as execute_batches does.
void process_batch(const arrow::RecordBatch& batch, const CompiledPlan& plan, std::uint64_t row_offset,
                   BatchContext& context);

// Refuses a plan carrying rules this engine cannot run yet, naming the rule.
void check_plan_supported(const CompiledPlan& plan);

ValidationReport assemble_validation_report(const CompiledPlan& plan, const ExecutionOptions& options,
                                            const AccountChain& chain, FindingsCollector&& collector,
                                            std::uint64_t rows, std::uint64_t spill_bytes,
                                            std::uint64_t exact_runs, std::vector<ReferenceResult> references);

}  // namespace cw
