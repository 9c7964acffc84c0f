#include "execution/partition.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "encoding/array_access.h"
#include "encoding/checked_batches.h"
#include "encoding/v2.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/spill_area.h"
#include "lib/worker_pool.h"

namespace cw {

namespace {

constexpr const char* kPartitionSchemaMismatch =
    "partition schema differs from the schema used to compile the contract";

// ---- the parallel mode --------------------------------------------------------

struct PartitionQueue {
  std::mutex lock;
  std::deque<std::pair<std::uint64_t, RecordBatchReaderPtr>> items;

  bool take(std::uint64_t& index, RecordBatchReaderPtr& reader) {
    std::lock_guard<std::mutex> guard(lock);
    if (items.empty()) return false;
    index = items.front().first;
    reader = std::move(items.front().second);
    items.pop_front();
    return true;
  }
};

// One slot per partition: empty, its report, or its error.
struct PartitionResultSlots {
  std::mutex lock;
  std::vector<std::variant<std::monostate, ValidationReport, EngineError>> slots;

  template <class T>
  void publish(std::uint64_t index, T&& result) {
    std::lock_guard<std::mutex> guard(lock);
    slots[index] = std::forward<T>(result);
  }
};

// The body of one worker: partitions from the queue until it is empty, each
// checked by a run of its own under a child account of the root. A failing
// partition does not stop the worker.
void run_partition_worker(PartitionQueue& queue, PartitionResultSlots& results, const AccountChain& root,
                          const ExecutionOptions& options, const CompiledPlan& plan) {
  std::uint64_t index = 0;
  RecordBatchReaderPtr reader;
  while (queue.take(index, reader)) {
    try {
      const AccountChain child =
          new_child_account(root, options.limits.max_memory_bytes, options.limits.max_temp_bytes);
      ContractRun run = execute_contract_in(std::move(reader), plan, options, child, false, BoundDatasets());
      results.publish(index, std::move(run.report));
    } catch (EngineError& error) {
      results.publish(index, std::move(error));
    }
  }
}

// The reports merged in partition order into one: the counts, findings
// and metrics here, the rest as every report is finished.
ValidationReport merge_partition_reports(std::vector<ValidationReport>& reports, const CompiledPlan& plan,
                                         const ExecutionOptions& options) {
  const std::uint64_t limit = std::min(options.limits.max_samples, plan.max_findings);
  ValidationReport merged;
  for (ValidationReport& report : reports) {
    merged.violation_count = saturating_add(merged.violation_count, report.violation_count);
    if (merged.evaluated_columns.size() < report.evaluated_columns.size())
      merged.evaluated_columns.resize(report.evaluated_columns.size(), 0);
    for (std::size_t i = 0; i < report.evaluated_columns.size(); ++i)
      merged.evaluated_columns[i] = saturating_add(merged.evaluated_columns[i], report.evaluated_columns[i]);
    for (Finding& finding : report.findings) {
      if (merged.findings.size() >= limit) break;
      if (finding.row) finding.row = saturating_add(*finding.row, merged.rows);
      merged.findings.push_back(std::move(finding));
    }
    merged.rows = saturating_add(merged.rows, report.rows);
    merged.metrics.peak_memory_bytes = std::max(merged.metrics.peak_memory_bytes, report.metrics.peak_memory_bytes);
    merged.metrics.peak_temp_bytes = std::max(merged.metrics.peak_temp_bytes, report.metrics.peak_temp_bytes);
    merged.metrics.spill_bytes = saturating_add(merged.metrics.spill_bytes, report.metrics.spill_bytes);
    merged.metrics.exact_runs = saturating_add(merged.metrics.exact_runs, report.metrics.exact_runs);
    merged.metrics.capacity_growth_events =
        saturating_add(merged.metrics.capacity_growth_events, report.metrics.capacity_growth_events);
    report = ValidationReport();  // released as it is merged
  }
  finish_validation_report(merged, plan, options.limits);
  return merged;
}

ValidationReport run_parallel(std::vector<RecordBatchReaderPtr> readers, const CompiledPlan& plan,
                              const ExecutionOptions& options, BoundDatasets bound) {
  if (!bound.empty()) {
    throw EngineError::contract(ErrorCode::ReferenceUnbound, "No reference rule uses the bound reference datasets");
  }
  const std::uint64_t partitions = readers.size();
  const std::uint64_t workers = partition_worker_count(options.threads, partitions);
  PartitionQueue queue;
  for (std::uint64_t i = 0; i < partitions; ++i) queue.items.emplace_back(i, std::move(readers[i]));
  readers.clear();
  PartitionResultSlots results;
  results.slots.resize(partitions);
  const AccountChain root = new_root_account(options.limits);

  // A worker that ends abnormally (an internal fault, memory) hands its
  // fault to the caller, who raises it once every worker has ended. A
  // stream that calls into Python to produce a batch may have its thread
  // ended by the interpreter at finalization (a forced unwind): that goes
  // on to the thread's start, and the partition it held is left without a
  // result, which the caller raises.
  std::mutex fault_lock;
  std::exception_ptr fault;
  // The spill areas a worker makes report to the caller's notices.
  const SpillNoticesRef notices = current_spill_notices();
  const auto worker = [&] {
    try {
      make_thread_runtime_state();
      const SpillNoticesScope scope(notices);
      run_partition_worker(queue, results, root, options, plan);
    } catch (...) {
      if (handling_foreign_exception()) throw;
      std::lock_guard<std::mutex> guard(fault_lock);
      if (!fault) fault = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    // The workers drain one queue, so the call needs only those that could
    // start: a thread whose stack cannot be mapped (an address-space or
    // process limit) is left out, and when none starts the calling thread
    // is the one worker. What each partition gives does not depend on who
    // runs it.
    for (std::uint64_t w = 0; w < workers; ++w) {
      try {
        threads.emplace_back(worker);
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    if (threads.empty()) worker();
  }  // every worker joins here
  if (fault) std::rethrow_exception(fault);

  std::vector<ValidationReport> reports;
  reports.reserve(partitions);
  {
    std::lock_guard<std::mutex> guard(results.lock);
    for (std::uint64_t i = 0; i < partitions; ++i) {
      auto& slot = results.slots[i];
      if (std::holds_alternative<std::monostate>(slot)) {
        throw EngineError::corrupt_data("partition worker did not publish logical result " + std::to_string(i));
      }
      if (auto* error = std::get_if<EngineError>(&slot)) throw std::move(*error);
      reports.push_back(std::move(std::get<ValidationReport>(slot)));
    }
    results.slots.clear();
  }
  return merge_partition_reports(reports, plan, options);
}

// ---- the sequential mode --------------------------------------------------------

ValidationReport run_sequential(std::vector<RecordBatchReaderPtr> readers, const CompiledPlan& plan,
                                const ExecutionOptions& options, BoundDatasets bound) {
  // The chain's schema is the plan's own: the run's schema check holds by
  // construction, every partition having been compared with it.
  ContractExecution execution(plan, options, new_root_account(options.limits), false, std::move(bound));
  execute_partition_batches(std::deque<RecordBatchReaderPtr>(std::make_move_iterator(readers.begin()),
                                                             std::make_move_iterator(readers.end())),
                            options.cancel, execution);
  return execution.finish().report;
}

}  // namespace

bool plan_allows_parallel_partitions(const CompiledPlan& plan) {
  if (plan_has_dataset_rules(plan)) return false;
  return std::none_of(plan.columns.begin(), plan.columns.end(),
                      [](const CompiledColumn& column) { return column.rules.unique; });
}

std::uint64_t partition_worker_count(const std::optional<std::uint64_t>& threads, std::uint64_t partitions) {
  return std::min(threads ? *threads : static_cast<std::uint64_t>(available_processors()), partitions);
}

void check_partition_schemas(const std::vector<RecordBatchReaderPtr>& readers, const CompiledPlan& plan) {
  for (const auto& reader : readers) {
    if (!reader->schema()->Equals(*plan.schema, /*check_metadata=*/true))
      throw EngineError::schema_mismatch(kPartitionSchemaMismatch);
  }
}

std::uint64_t execute_partition_batches(std::deque<RecordBatchReaderPtr> readers, const CancelFlag& cancel,
                                        ContractExecution& execution) {
  while (!readers.empty()) {
    execute_batches(*readers.front(), cancel, execution);
    readers.pop_front();  // an exhausted partition is released at once
  }
  return execution.rows();
}

std::uint64_t execute_partitions_with_fingerprints(std::deque<RecordBatchReaderPtr> readers, FingerprintV2State first,
                                                   std::shared_ptr<arrow::Schema> schema,
                                                   const std::shared_ptr<PartitionFingerprintSlots>& slots,
                                                   const CancelFlag& cancel, ContractExecution& execution) {
  std::optional<FingerprintV2State> active(std::move(first));
  std::uint64_t index = 0;
  FingerprintOptions fp_options;
  fp_options.version = kFingerprintV2;
  fp_options.charge_to = &execution.chain();
  while (!readers.empty()) {
    for (;;) {
      StreamRead read = read_stream_item(*readers.front());
      std::optional<EngineError> fingerprint_error;
      if (read.status.ok() && read.batch) {
        // The partition's fingerprint sees the batch first; its failure
        // waits until the read is settled, like an error of the reader, so
        // the cancel flag still wins. It is raised as it is: a refused
        // charge of the fingerprint's staging is the resource error.
        try {
          check_batch_structure(*read.batch);
          update_fingerprint_v2(*active, *read.batch);
        } catch (const EngineError& e) {
          fingerprint_error = e;
        }
      }
      const auto batch = settle_stream_item(std::move(read), &cancel, CancelPoll::EveryRead);
      if (fingerprint_error) throw std::move(*fingerprint_error);
      if (!batch) break;
      execution.process_batch(*batch);
    }
    {
      FingerprintResult result = finish_fingerprint_v2(std::move(*active));
      std::lock_guard<std::mutex> guard(slots->lock);
      slots->slots.at(index) = std::move(result);
    }
    active.reset();
    readers.pop_front();
    ++index;
    if (!readers.empty()) active.emplace(new_fingerprint_v2_state(schema, fp_options));
  }
  return execution.rows();
}

ValidationReport run_partitions(std::vector<RecordBatchReaderPtr> readers, const CompiledPlan& plan,
                                const ExecutionOptions& options, BoundDatasets bound) {
  options.cancel.check();
  check_partition_schemas(readers, plan);
  if (!readers.empty() && plan_allows_parallel_partitions(plan)) {
    return run_parallel(std::move(readers), plan, options, std::move(bound));
  }
  return run_sequential(std::move(readers), plan, options, std::move(bound));
}

}  // namespace cw
