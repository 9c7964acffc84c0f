/*
 * Runs a contract check over one dataset or over several partitions; for partitions it can also
 * return a manifest of per-partition fingerprints beside the report. Every entry except the
 * benchmark goes through prepare_check, which reads, digests and compiles the contract before the
 * run starts. The partitioned entries share prepare_partitions. The evidence entry shares a slot
 * vector, guarded by its mutex, between the fingerprinting run and the manifest builder.
 */
#include "evidence/check.h"

#include <utility>

#include <deque>

#include "contract/compile.h"
#include "contract/read.h"
#include "contract/source.h"
#include "encoding/v2.h"
#include "evidence/digest.h"
#include "evidence/evidence.h"
#include "evidence/partition.h"
#include "execution/partition.h"
#include "lib/error.h"
#include "lib/stopwatch.h"
#include "lib/digest_tags.h"

namespace cw {

CheckedContract prepare_check(std::string_view contract_json, const arrow::Schema& schema,
                              const ExecutionOptions& options) {
  // The source is read once, and both the digest and the compiled plan come from it, so the digest
  // describes exactly what was compiled.
  const ContractSource source = read_contract_source(contract_json);
  std::string digest = contract_source_digest(source);
  CheckedContract out{compile_contract(source.document, schema), std::move(digest)};
  // This test runs after compilation, so a contract that fails to compile reports its own error
  // even when threads is also 0; an unset thread count passes.
  if (options.threads && *options.threads == 0) throw EngineError::invalid_contract("threads must be at least 1");
  return out;
}

CheckedRun run_contract_check(CheckRequest request, bool want_v2_fingerprint) {
  // References are bound first, so their errors are thrown before any contract error.
  BoundDatasets bound = bind_reference_datasets(std::move(request.references));
  // The schema pointer is taken here because the source is moved into execute_contract below.
  const std::shared_ptr<arrow::Schema> schema = request.source->schema();
  CheckedContract checked = prepare_check(request.contract_json, *schema, request.options);
  CheckedRun out;
  out.run =
      execute_contract(std::move(request.source), checked.plan, request.options, want_v2_fingerprint, std::move(bound));
  out.contract_source_digest = std::move(checked.contract_source_digest);
  return out;
}

namespace {

// Steps shared by the partitioned entries up to the compiled plan.
struct PreparedPartitions {
  BoundDatasets bound;
  CheckedContract checked;
};

PreparedPartitions prepare_partitions(PartitionCheckRequest& request) {
  BoundDatasets bound = bind_reference_datasets(std::move(request.references));
  // This test comes after the references are bound, so a reference error wins over an empty
  // partition list.
  if (request.sources.empty()) throw EngineError::invalid_contract("At least one partition is required");
  // The plan is compiled against the first partition's schema only.
  const std::shared_ptr<arrow::Schema> schema = request.sources.front()->schema();
  return PreparedPartitions{std::move(bound), prepare_check(request.contract_json, *schema, request.options)};
}

}  // namespace

BenchmarkedRun benchmark_contract_check(RecordBatchReaderPtr source, std::string_view contract_json,
                                        const ExecutionOptions& options) {
  const std::shared_ptr<arrow::Schema> schema = source->schema();
  const CompiledPlan plan = compile_contract(contract::parse_contract_document(contract_json), *schema);
  // Timing starts after compilation, so elapsed covers only execute_contract.
  const Stopwatch watch;
  ContractRun run = execute_contract(std::move(source), plan, options, false, BoundDatasets());
  const std::uint64_t elapsed = watch.elapsed_ns();
  return BenchmarkedRun{elapsed, std::move(run.report)};
}

CheckedPartitions run_partition_check(PartitionCheckRequest request) {
  PreparedPartitions prepared = prepare_partitions(request);
  CheckedPartitions out;
  out.report =
      run_partitions(std::move(request.sources), prepared.checked.plan, request.options, std::move(prepared.bound));
  out.contract_source_digest = std::move(prepared.checked.contract_source_digest);
  return out;
}

json::Value run_partition_check_with_evidence(PartitionCheckRequest request) {
  PreparedPartitions prepared = prepare_partitions(request);
  const CompiledPlan& plan = prepared.checked.plan;
  const std::string& source_digest = prepared.checked.contract_source_digest;
  const ExecutionOptions& options = request.options;
  check_partition_schemas(request.sources, plan);
  // Either contract digest version is accepted; anything else stops before any partition runs.
  if (!is_digest_text(source_digest, tags::kContractV1Prefix) &&
      !is_digest_text(source_digest, tags::kContractV2Prefix))
    throw EngineError::invalid_receipt("Partition contract source digest is malformed");

  const std::uint64_t partitions = request.sources.size();
  // This holds one optional fingerprint per partition, indexed by the partition's position, and is
  // handed to the run, hence the shared pointer and its lock.
  auto slots = std::make_shared<PartitionFingerprintSlots>();
  slots->slots.resize(partitions);
  // This is a fresh schema built from the plan's fields and metadata, given both to the
  // fingerprint state and to the run.
  auto schema = std::make_shared<arrow::Schema>(plan.schema->fields(), plan.schema->metadata());
  FingerprintOptions fp_options;
  fp_options.version = kFingerprintV2;
  FingerprintV2State first = new_fingerprint_v2_state(schema, fp_options);

  // The run's schema is the fingerprint schema, a copy of the plan's: its
  // check holds by construction.
  ContractExecution execution(plan, options, new_root_account(options.limits), false, std::move(prepared.bound));
  execute_partitions_with_fingerprints(
      std::deque<RecordBatchReaderPtr>(std::make_move_iterator(request.sources.begin()),
                                       std::make_move_iterator(request.sources.end())),
      std::move(first), schema, slots, options.cancel, execution);
  ContractRun run = execution.finish();

  json::Value report = validation_report_to_value(run.report);
  // The result digest reads only valid, violation_count, truncated and the findings count, so
  // setting contract_source_digest on the report later does not change it.
  std::string global_result_digest = digest_validation_result(report);
  PartitionManifest manifest;
  {
    std::lock_guard<std::mutex> guard(slots->lock);
    std::vector<PartitionManifestEntry> entries;
    entries.reserve(partitions);
    // Entries follow partition order: with 3 partitions, indices 0, 1 and 2 each take their own
    // slot's fingerprint plus the shared schema, source and plan digests.
    for (std::uint64_t i = 0; i < partitions; ++i) {
      std::optional<FingerprintResult> fingerprint = std::move(slots->slots[i]);
      // Moving out of an optional leaves it engaged, so reset empties the slot explicitly.
      slots->slots[i].reset();
      entries.push_back(digest_partition_result(i, std::move(fingerprint), run.report.schema_digest, source_digest,
                                                run.report.compiled_plan_digest));
    }
    manifest = build_partition_manifest(std::move(entries), std::move(global_result_digest), options.limits);
  }
  if (!report.is_object()) throw EngineError::corrupt_data("Partition report is not a JSON object");
  // The returned report carries the source digest, although the result digest in the manifest was
  // taken without it.
  report.set("contract_source_digest", json::Value::string(source_digest));
  json::Value result = json::Value::object();
  result.set("manifest", partition_manifest_to_value(manifest));
  result.set("report", std::move(report));
  return result;
}

}  // namespace cw
