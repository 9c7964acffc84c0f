// Partitioned checks: a dataset given as several streams, checked as one.
//
// Sequentially, the partitions feed one ContractExecution in order, row
// numbers continuing across them. When every rule is local to a row (no
// dataset rule, no row_count, no unique column), the runner instead checks
// each partition by a run of its own on scoped worker threads that take
// partitions from a shared queue, and merges the reports in partition order;
// the first failing partition by index decides the error, whatever the
// order in time. The fingerprinted loop keeps one version 2 fingerprint per
// partition beside the sequential run.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "contract/plan.h"
#include "encoding/fingerprint.h"
#include "execution/engine.h"
#include "execution/options.h"
#include "execution/report.h"
#include "lib/arrow_util.h"
#include "lib/bound_datasets.h"

namespace cw {

// Whether the plan's rules let the partitions be checked independently.
bool plan_allows_parallel_partitions(const CompiledPlan& plan);

// The batch loop over partitions read in order as one dataset; each reader
// is released as soon as it is exhausted. Returns the run's rows.
std::uint64_t execute_partition_batches(std::deque<RecordBatchReaderPtr> readers, const CancelFlag& cancel,
                                        ContractExecution& execution);

// One finished fingerprint per partition, filled as partitions end.
struct PartitionFingerprintSlots {
  std::mutex lock;
  std::vector<std::optional<FingerprintResult>> slots;
};

// The sequential loop that also fingerprints every partition on its own
// (version 2, over `schema`); slot i is filled when partition i ends. The
// state of the first partition is created by the caller (`first`).
std::uint64_t execute_partitions_with_fingerprints(std::deque<RecordBatchReaderPtr> readers, FingerprintV2State first,
                                                   std::shared_ptr<arrow::Schema> schema,
                                                   const std::shared_ptr<PartitionFingerprintSlots>& slots,
                                                   const CancelFlag& cancel, ContractExecution& execution);

// Compares every partition's schema with the plan's, in order, before any
// batch is read (SchemaMismatch "partition schema differs from the schema
// used to compile the contract").
void check_partition_schemas(const std::vector<RecordBatchReaderPtr>& readers, const CompiledPlan& plan);

// The partition runner: one report for all partitions, or the first error.
ValidationReport run_partitions(std::vector<RecordBatchReaderPtr> readers, const CompiledPlan& plan,
                                const ExecutionOptions& options, BoundDatasets bound);

// The worker count of the parallel mode: `threads` when given, else the
// processors available to the process, at most one per partition.
std::uint64_t partition_worker_count(const std::optional<std::uint64_t>& threads, std::uint64_t partitions);

}  // namespace cw
