/*
 * Builds version 2 evidence records for a check. build_check_evidence takes an outcome, the report
 * value and a fingerprint that the caller already has. assemble_evidence_unchecked instead
 * recomputes the contract digests and a version 2 data fingerprint, then parses the report text
 * and refuses it unless its row count and its three digests match, taking the outcome fields from
 * the report. Both paths digest the report JSON four ways and end in assemble, which fills an
 * EvidenceV2 and runs check_evidence on it.
 */
#include "evidence/assembly.h"

#include <optional>

#include "contract/compile.h"
#include "contract/digest.h"
#include "contract/source.h"
#include "evidence/digest.h"
#include "evidence/record_input.h"
#include "json/parse.h"
#include "json/read.h"
#include "json/resource_limits.h"
#include "lib/error.h"
#include "lib/version.h"

namespace cw {
namespace {

EngineError report_field(std::string_view name, std::string_view must_be) {
  return EngineError::invalid_receipt("Validation report field `" + std::string(name) + "` must be " +
                                      std::string(must_be));
}

// A report that is not an object yields null, so the readers raise their field error rather than
// fail another way.
const json::Value* report_find(const json::Value& report, std::string_view name) {
  return report.is_object() ? report.find(name) : nullptr;
}

// check_evidence runs on the filled record before it is returned, so a record that fails it is
// never handed out.
EvidenceV2 assemble(const CheckOutcome& outcome, DatasetEvidence dataset, std::string contract_source_digest,
                    std::string result_digest, std::string report_digest, std::string findings_digest,
                    std::string metrics_digest) {
  EvidenceV2 e;
  e.dataset = dataset;
  e.contract_source_digest = std::move(contract_source_digest);
  e.compiled_plan_digest = outcome.compiled_plan_digest;
  e.schema_digest = outcome.schema_digest;
  e.engine.name = std::string(kEngineName);
  e.engine.version = std::string(kModuleVersion);
  e.execution.operation = std::string(kCheckOperation);
  e.execution.resources = outcome.resources;
  e.result.valid = outcome.valid;
  e.result.violation_count = outcome.violation_count;
  e.result.output_records = outcome.output_records;
  e.result.truncated = outcome.truncated;
  e.result.result_digest = std::move(result_digest);
  e.result.report_digest = std::move(report_digest);
  e.result.findings_digest = std::move(findings_digest);
  e.result.metrics_digest = std::move(metrics_digest);
  check_evidence(e);
  return e;
}

}  // namespace

CheckOutcome check_outcome_of(const ValidationReport& report) {
  CheckOutcome o;
  o.valid = report.valid;
  o.violation_count = report.violation_count;
  o.truncated = report.truncated;
  // output_records counts the findings actually present in the report.
  o.output_records = report.findings.size();
  o.resources = report.resources;
  o.compiled_plan_digest = report.compiled_plan_digest;
  o.schema_digest = report.schema_digest;
  return o;
}

EvidenceV2 build_check_evidence(const CheckOutcome& outcome, const json::Value& report_value,
                                const FingerprintResult& fingerprint, std::string contract_source_digest) {
  std::string result_digest = digest_validation_result(report_value);
  std::string report_digest = digest_validation_report(report_value);
  std::string findings_digest = digest_validation_findings(report_value);
  std::string metrics_digest = digest_validation_metrics(report_value);
  DatasetEvidence dataset;
  dataset.fingerprint_version = fingerprint_version_of(fingerprint);
  dataset.fingerprint_digest = fingerprint.digest;
  dataset.rows = fingerprint.rows;
  return assemble(outcome, dataset, std::move(contract_source_digest), std::move(result_digest),
                  std::move(report_digest), std::move(findings_digest), std::move(metrics_digest));
}

std::uint64_t read_report_u64(const json::Value& report, std::string_view name) {
  const json::Value* value = report_find(report, name);
  // A value that is not a number, or whose text unsigned_integer_of does not accept, ends up as
  // nullopt and is refused with the field's name.
  const std::optional<std::uint64_t> n =
      value != nullptr && value->is_number() ? json::unsigned_integer_of(value->number_text()) : std::nullopt;
  if (!n) throw report_field(name, "an unsigned integer");
  return *n;
}

bool read_report_bool(const json::Value& report, std::string_view name) {
  const json::Value* value = report_find(report, name);
  if (value == nullptr || !value->is_bool()) throw report_field(name, "a boolean");
  return value->as_bool();
}

void check_report_digest(const json::Value& report, std::string_view name, std::string_view computed) {
  const json::Value* value = report_find(report, name);
  if (value == nullptr || !value->is_string()) throw report_field(name, "a digest string");
  // The digest is compared as an exact string against the value computed from the supplied
  // contract and data.
  if (value->as_string() != computed)
    throw EngineError::invalid_receipt("Validation report `" + std::string(name) +
                                       "` digest does not match the supplied data contract");
}

EvidenceV2 assemble_evidence_unchecked(RecordBatchReaderPtr reader, std::string_view contract_json,
                                       std::string_view report_json) {
  // The contract and the data first: their digests are what the report is
  // held against.
  const ContractSource source = read_contract_source(contract_json);
  // The plan is compiled against the reader's schema here, before the reader is moved into the
  // fingerprint and consumed.
  const CompiledPlan plan = compile_contract(source.document, *reader->schema());
  std::string source_digest = contract_source_digest(source);
  CheckOutcome outcome;
  outcome.compiled_plan_digest = compute_compiled_plan_digest(plan);
  outcome.schema_digest = compute_schema_digest(plan);
  FingerprintOptions options;
  // Always a version 2 fingerprint, matching the V2 version recorded in the dataset evidence
  // below.
  options.version = kFingerprintV2;
  const FingerprintResult fingerprint = fingerprint_record_batch_reader(std::move(reader), options);

  // The report is bound to the data again: a name it repeats is refused, as
  // in every text that is signed or verified.
  const json::Value report =
      records::with_engine_error([&] { return json::parse(report_json, json::RepeatedNames::Refuse); });
  const std::uint64_t rows = read_report_u64(report, "rows");
  // Example: data with 100 rows and a report claiming 99 throws "Evidence data has 100 rows but
  // the validation report claims 99".
  if (rows != fingerprint.rows) {
    throw EngineError::invalid_receipt("Evidence data has " + std::to_string(fingerprint.rows) +
                                       " rows but the validation report claims " + std::to_string(rows));
  }
  // resources is required. A missing member throws, and its content is checked by
  // resource_limits_from_value.
  const json::Value* resources = report.find("resources");
  if (resources == nullptr) throw err_report_missing("resources");
  outcome.resources = records::with_engine_error([&] { return resource_limits_from_value(*resources); });
  const json::Value* findings = report.find("findings");
  // A missing or non-array findings member counts as 0 output records.
  outcome.output_records = findings != nullptr && findings->is_array() ? findings->items().size() : 0;
  // The checks run in this order, and the first mismatch throws, so a later digest is not
  // examined.
  check_report_digest(report, "contract_source_digest", source_digest);
  check_report_digest(report, "compiled_plan_digest", outcome.compiled_plan_digest);
  check_report_digest(report, "schema_digest", outcome.schema_digest);
  outcome.valid = read_report_bool(report, "valid");
  outcome.violation_count = read_report_u64(report, "violation_count");
  outcome.truncated = read_report_bool(report, "truncated");

  // These digests are taken from the parsed report, the same way build_check_evidence takes them
  // from its report value.
  std::string result_digest = digest_validation_result(report);
  std::string report_digest = digest_validation_report(report);
  std::string findings_digest = digest_validation_findings(report);
  std::string metrics_digest = digest_validation_metrics(report);
  DatasetEvidence dataset;
  dataset.fingerprint_version = DatasetFingerprintVersion::V2;
  dataset.fingerprint_digest = fingerprint.digest;
  dataset.rows = fingerprint.rows;
  return assemble(outcome, dataset, std::move(source_digest), std::move(result_digest), std::move(report_digest),
                  std::move(findings_digest), std::move(metrics_digest));
}

}  // namespace cw
