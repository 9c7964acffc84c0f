#include "api/evidence.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "api/check.h"
#include "encoding/v2.h"
#include "evidence/assembly.h"
#include "evidence/digest.h"
#include "evidence/evidence.h"
#include "evidence/partition.h"
#include "execution/partition.h"
#include "lib/digest_tags.h"
#include "lib/error.h"

namespace cw::api {

json::Value check_with_evidence(RecordBatchReaderPtr source, std::string_view contract_json,
                                const ExecutionOptions& options, ReferenceList references) {
  CheckedRun checked = run_contract_check(std::move(source), contract_json, options, std::move(references),
                                          /*want_v2_fingerprint=*/true);
  const ValidationReport& report = checked.run.report;
  if (!checked.run.fingerprint) throw EngineError::invalid_receipt("V2 fingerprint state was not created");
  // Every report digest of the evidence covers the report as returned,
  // its contract source digest included.
  json::Value report_value = report_with_source_digest(report, checked.contract_source_digest);
  const EvidenceV2 evidence = build_check_evidence(check_outcome_of(report), report_value, *checked.run.fingerprint,
                                                   std::move(checked.contract_source_digest));
  json::Value result = json::Value::object();
  result.set("evidence", evidence_to_value(evidence));
  result.set("report", std::move(report_value));
  return result;
}

json::Value check_partitions_with_evidence(std::vector<RecordBatchReaderPtr> sources, std::string_view contract_json,
                                           const ExecutionOptions& options, ReferenceList references) {
  PreparedPartitions prepared = prepare_partitions(sources, contract_json, options, std::move(references));
  const CompiledPlan& plan = prepared.checked.plan;
  const std::string& source_digest = prepared.checked.contract_source_digest;
  check_partition_schemas(sources, plan);
  if (!is_digest_text(source_digest, tags::kContractV1Prefix) &&
      !is_digest_text(source_digest, tags::kContractV2Prefix))
    throw EngineError::invalid_receipt("Partition contract source digest is malformed");

  const std::uint64_t partitions = sources.size();
  auto slots = std::make_shared<PartitionFingerprintSlots>();
  slots->slots.resize(partitions);
  auto schema = std::make_shared<arrow::Schema>(plan.schema->fields(), plan.schema->metadata());
  // The partitions' fingerprints are charged to the run's accounts. The
  // first state is made before the run, as a run makes its own fingerprint
  // before it reads the reference datasets, on the chain the run is then
  // given a copy of: the same accounts.
  const AccountChain chain = new_root_account(options.limits);
  FingerprintOptions fp_options;
  fp_options.version = kFingerprintV2;
  fp_options.charge_to = &chain;
  FingerprintV2State first = new_fingerprint_v2_state(schema, fp_options);

  // The run's schema is the fingerprint schema, a copy of the plan's: its
  // check holds by construction.
  ContractExecution execution(plan, options, chain, false, std::move(prepared.bound));
  execute_partitions_with_fingerprints(std::deque<RecordBatchReaderPtr>(std::make_move_iterator(sources.begin()),
                                                                        std::make_move_iterator(sources.end())),
                                       std::move(first), schema, slots, options.cancel, execution);
  const ContractRun run = execution.finish();

  // The global result digest reads none of the members the source digest
  // adds, so one report value serves both.
  json::Value report = report_with_source_digest(run.report, source_digest);
  std::string global_result_digest = digest_validation_result(report);
  PartitionManifest manifest;
  {
    std::lock_guard<std::mutex> guard(slots->lock);
    std::vector<PartitionManifestEntry> entries;
    entries.reserve(partitions);
    for (std::uint64_t i = 0; i < partitions; ++i) {
      std::optional<FingerprintResult> fingerprint = std::move(slots->slots[i]);
      slots->slots[i].reset();
      entries.push_back(digest_partition_result(i, std::move(fingerprint), run.report.schema_digest, source_digest,
                                                run.report.compiled_plan_digest));
    }
    manifest = build_partition_manifest(std::move(entries), std::move(global_result_digest), options.limits);
  }
  json::Value result = json::Value::object();
  result.set("manifest", partition_manifest_to_value(manifest));
  result.set("report", std::move(report));
  return result;
}

json::Value assemble_evidence_unchecked(RecordBatchReaderPtr source, std::string_view contract_json,
                                        std::string_view report_json) {
  return evidence_to_value(cw::assemble_evidence_unchecked(std::move(source), contract_json, report_json));
}

std::string fingerprint(RecordBatchReaderPtr source, std::uint8_t version) {
  return fingerprint_text(std::move(source), version);
}

json::Value benchmark_fingerprint(RecordBatchReaderPtr source, std::uint8_t version) {
  return cw::benchmark_fingerprint(std::move(source), version);
}

}  // namespace cw::api
