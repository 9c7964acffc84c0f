// The contract run: one compiled plan over a stream of record batches, from
// run state to report.
//
// ContractExecution is the one skeleton every check drives: set up from the
// plan, the options and an account chain, fed batches (each checked against
// the compiled schema and its layout before any kernel reads it), finished
// into the report. Its states are created, fed and finished in one fixed
// order each, and findings reach the report in that order:
//
//   set-up   collector, dataset-rule state, unique states, row counts of
//            bound datasets, reference scans, reference checks; then the
//            row-count hint sizes the buffers of the exact states
//            (reference keys aside)
//   batch    fingerprint, column kernels (plan order), row rules (plan
//            order), dataset-rule update, reference update
//   finish   unique rules, reference checks, row-count deltas, dataset
//            rules; then the pending error, the report, the fingerprint
//
// The batch loops (a single stream, partition chains) only pull batches,
// poll the cancel flag and hand each batch to process_batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/record_batch.h>

#include "contract/plan.h"
#include "encoding/fingerprint.h"
#include "encoding/v2.h"
#include "execution/dataset_state.h"
#include "execution/findings.h"
#include "execution/options.h"
#include "execution/references.h"
#include "execution/report.h"
#include "execution/row_count_delta.h"
#include "execution/unique.h"
#include "lib/arrow_util.h"
#include "lib/bound_datasets.h"
#include "lib/resource.h"
#include "lib/run_context.h"

namespace cw {

struct ContractRun {
  ValidationReport report;
  // The version 2 fingerprint of exactly the validated batches, when asked.
  std::optional<FingerprintResult> fingerprint;
};

class ContractExecution {
 public:
  // Set-up over `chain` (the run's account chain: a root, or a partition
  // worker's child): the optional fingerprint over the plan's schema, the
  // collector, the dataset-rule state, the unique states, and the
  // consumption of `bound` (row-count deltas take the datasets they name,
  // the reference scans read the rest and refuse what no rule uses), then
  // the reference checks. The caller has compared the input's schema with
  // the plan's. Throws the first error; whatever was created is released.
  ContractExecution(const CompiledPlan& plan, const ExecutionOptions& options, AccountChain chain,
                    bool want_v2_fingerprint, BoundDatasets bound);
  ContractExecution(const ContractExecution&) = delete;
  ContractExecution& operator=(const ContractExecution&) = delete;

  // One batch from outside, after the loop polled the cancel flag and the
  // reader's error: schema and layout checks, then every state in order.
  // Its rows continue the run's row numbering.
  void process_batch(const arrow::RecordBatch& batch);

  // Rows processed so far (the row offset of the next batch).
  std::uint64_t rows() const { return rows_; }
  // The accounts the run charges.
  const AccountChain& chain() const { return run_.chain; }

  // Finishes every state in order and assembles the report; the execution
  // is spent afterwards.
  ContractRun finish();

 private:
  const CompiledPlan& plan_;
  const ExecutionOptions& options_;
  // Built once from the options and the chain; every state takes it.
  RunContext run_;
  // Columns whose offsets or views the plan reads, checked per batch.
  std::vector<std::uint64_t> layout_columns_;
  std::optional<FingerprintV2State> fingerprint_;
  FindingsCollector collector_;
  DatasetState dataset_;
  UniqueStates unique_;
  BoundRowCounts row_counts_;
  ReferenceChecks references_;
  std::uint64_t rows_ = 0;
};

// Runs the plan over the reader (taken over, released on every path) on
// the calling thread, under a new root account from the options' limits.
ContractRun execute_contract(RecordBatchReaderPtr reader, const CompiledPlan& plan, const ExecutionOptions& options,
                             bool want_v2_fingerprint, BoundDatasets bound);

// The same under `chain` (a partition worker's child account).
ContractRun execute_contract_in(RecordBatchReaderPtr reader, const CompiledPlan& plan, const ExecutionOptions& options,
                                const AccountChain& chain, bool want_v2_fingerprint, BoundDatasets bound);

// The batch loop over one stream: polls the cancel flag before every item
// (a set flag wins over whatever the reader produced), then hands each batch
// to the execution. Returns the run's rows.
std::uint64_t execute_batches(arrow::RecordBatchReader& reader, const CancelFlag& cancel, ContractExecution& execution);

ValidationReport assemble_validation_report(const CompiledPlan& plan, const ExecutionOptions& options,
                                            const AccountChain& chain, FindingsCollector&& collector,
                                            std::uint64_t rows, std::uint64_t spill_bytes, std::uint64_t exact_runs,
                                            std::vector<ReferenceResult> references);

}  // namespace cw
