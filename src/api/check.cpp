/*
 * Runs contract checks in a fixed order. References are bound first; then prepare_check reads the
 * contract once, digests its source text and compiles it against the input schema before checking
 * the thread count. run_contract_check and prepare_partitions both follow this order, so a bad
 * thread count is reported only for a contract that compiles. check and check_partitions then run
 * the plan and attach the source digest through report_with_source_digest. benchmark_check skips
 * the source reading and the digest, parsing the document directly and timing only
 * execute_contract.
 */
#include "api/check.h"

#include <utility>

#include "contract/compile.h"
#include "contract/read.h"
#include "contract/source.h"
#include "execution/partition.h"
#include "lib/error.h"
#include "lib/stopwatch.h"

namespace cw::api {

CheckedContract prepare_check(std::string_view contract_json, const arrow::Schema& schema,
                              const ExecutionOptions& options) {
  // The digest and the compiled plan both come from this one reading, so they describe the same
  // text.
  const ContractSource source = read_contract_source(contract_json);
  std::string digest = contract_source_digest(source);
  CheckedContract out{compile_contract(source.document, schema), std::move(digest)};
  // An unset thread count passes; only an explicit 0 is refused.
  if (options.threads && *options.threads == 0) throw EngineError::invalid_contract("threads must be at least 1");
  return out;
}

CheckedRun run_contract_check(RecordBatchReaderPtr source, std::string_view contract_json,
                              const ExecutionOptions& options, ReferenceList references, bool want_v2_fingerprint) {
  // References are bound before the schema is taken or the contract read, so a binding error is
  // raised first.
  BoundDatasets bound = bind_reference_datasets(std::move(references));
  const std::shared_ptr<arrow::Schema> schema = source->schema();
  CheckedContract checked = prepare_check(contract_json, *schema, options);
  CheckedRun out;
  out.run = execute_contract(std::move(source), checked.plan, options, want_v2_fingerprint, std::move(bound));
  out.contract_source_digest = std::move(checked.contract_source_digest);
  return out;
}

PreparedPartitions prepare_partitions(const std::vector<RecordBatchReaderPtr>& sources, std::string_view contract_json,
                                      const ExecutionOptions& options, ReferenceList references) {
  BoundDatasets bound = bind_reference_datasets(std::move(references));
  // The emptiness check follows the binding, so an empty list still binds the references before
  // failing.
  if (sources.empty()) throw EngineError::invalid_contract("At least one partition is required");
  // Only the first partition's schema compiles the plan; the other partitions' schemas are not
  // compared here.
  const std::shared_ptr<arrow::Schema> schema = sources.front()->schema();
  return PreparedPartitions{std::move(bound), prepare_check(contract_json, *schema, options)};
}

json::Value report_with_source_digest(json::Value report, std::string contract_source_digest) {
  if (!report.is_object()) internal_fault("serialized validation reports are JSON objects");
  report.set("contract_source_digest", json::Value::string(std::move(contract_source_digest)));
  return report;
}

json::Value report_with_source_digest(const ValidationReport& report, std::string contract_source_digest) {
  return report_with_source_digest(validation_report_to_value(report), std::move(contract_source_digest));
}

json::Value check(RecordBatchReaderPtr source, std::string_view contract_json, const ExecutionOptions& options,
                  ReferenceList references) {
  CheckedRun checked = run_contract_check(std::move(source), contract_json, options, std::move(references),
                                          /*want_v2_fingerprint=*/false);
  return report_with_source_digest(checked.run.report, std::move(checked.contract_source_digest));
}

json::Value benchmark_check(RecordBatchReaderPtr source, std::string_view contract_json,
                            const ExecutionOptions& options) {
  const std::shared_ptr<arrow::Schema> schema = source->schema();
  const CompiledPlan plan = compile_contract(contract::parse_contract_document(contract_json), *schema);
  // The stopwatch starts after compiling, and the report's JSON conversion happens after
  // elapsed_ns is read, so only execute_contract is timed.
  const Stopwatch watch;
  // false asks for no v2 fingerprint, and the empty BoundDatasets gives the run no references.
  const ContractRun run = execute_contract(std::move(source), plan, options, false, BoundDatasets());
  const std::uint64_t elapsed = watch.elapsed_ns();
  json::Value out = json::Value::object();
  out.set("native_elapsed_ns", json::Value::number(elapsed));
  out.set("report", validation_report_to_value(run.report));
  return out;
}

json::Value check_partitions(std::vector<RecordBatchReaderPtr> sources, std::string_view contract_json,
                             const ExecutionOptions& options, ReferenceList references) {
  PreparedPartitions prepared = prepare_partitions(sources, contract_json, options, std::move(references));
  // sources is moved only now, after prepare_partitions has read it by reference for the first
  // schema.
  const ValidationReport report =
      run_partitions(std::move(sources), prepared.checked.plan, options, std::move(prepared.bound));
  return report_with_source_digest(report, std::move(prepared.checked.contract_source_digest));
}

}  // namespace cw::api
