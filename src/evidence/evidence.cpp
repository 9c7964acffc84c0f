/*
 * Reads, writes, hashes and checks EvidenceV2 records. One template writer emits the members for
 * the canonical, compact and value writers. One template reader, driven by fixed member-name
 * lists, serves text and value inputs. The hash is taken over the canonical writer's output only.
 * check_evidence and the digest-text checks hold a record to its format: digest prefixes and hex
 * form, engine name, operation, and the arithmetic that ties validity, counts and truncation to
 * the sample limit.
 */
#include "evidence/evidence.h"

#include <array>

#include "json/canonical.h"
#include "evidence/record_input.h"
#include "json/record_writers.h"
#include "lib/digest_tags.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw {
namespace {

using records::Token;

// These names go to read_fields in the same order as the field arguments each reader passes, so a
// reordering here must be matched there.
constexpr std::array<std::string_view, 8> kEvidenceMembers = {
    "schema",    "dataset", "contract_source_digest", "compiled_plan_digest", "schema_digest", "engine",
    "execution", "result"};
constexpr std::array<std::string_view, 3> kDatasetMembers = {"fingerprint_version", "fingerprint_digest", "rows"};
constexpr std::array<std::string_view, 2> kEngineMembers = {"name", "version"};
constexpr std::array<std::string_view, 2> kExecutionMembers = {"operation", "resources"};
constexpr std::array<std::string_view, 8> kResultMembers = {"valid",           "violation_count", "output_records",
                                                            "truncated",       "result_digest",   "report_digest",
                                                            "findings_digest", "metrics_digest"};
// There is a single variant, and the schema member is read and discarded, since EvidenceV2 stores
// no schema field.
constexpr std::array<std::string_view, 1> kSchemaVariants = {kEvidenceSchema};
// The enum read's result is cast to DatasetFingerprintVersion, so this order must match the enum
// codes: "v1" is 0 (V1) and "v2" is 1 (V2).
constexpr std::array<std::string_view, 2> kVersionVariants = {"v1", "v2"};

template <class In>
DatasetEvidence read_dataset(In& in) {
  DatasetEvidence d;
  records::read_fields(
      in, "DatasetEvidence", kDatasetMembers,
      [&] { d.fingerprint_version = static_cast<DatasetFingerprintVersion>(in.read_enum(kVersionVariants)); },
      d.fingerprint_digest, d.rows);
  return d;
}

template <class In>
EngineEvidence read_engine(In& in) {
  EngineEvidence e;
  records::read_fields(in, "EngineEvidence", kEngineMembers, e.name, e.version);
  return e;
}

template <class In>
ExecutionEvidence read_execution(In& in) {
  ExecutionEvidence e;
  records::read_fields(in, "ExecutionEvidence", kExecutionMembers, e.operation, e.resources);
  return e;
}

template <class In>
ResultEvidence read_result(In& in) {
  ResultEvidence r;
  records::read_fields(in, "ResultEvidence", kResultMembers, r.valid, r.violation_count, r.output_records, r.truncated,
                       r.result_digest, r.report_digest, r.findings_digest, r.metrics_digest);
  return r;
}

template <class In>
EvidenceV2 read_evidence_record(In& in) {
  EvidenceV2 e;
  records::read_fields(
      in, "EvidenceV2", kEvidenceMembers, [&] { in.read_enum(kSchemaVariants); }, [&] { e.dataset = read_dataset(in); },
      e.contract_source_digest, e.compiled_plan_digest, e.schema_digest, [&] { e.engine = read_engine(in); },
      [&] { e.execution = read_execution(in); }, [&] { e.result = read_result(in); });
  return e;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// It needs exactly 64 characters, lower case only: an upper-case 'A', or 63 digits, fails.
bool is_hex64(std::string_view rest) {
  if (rest.size() != 64) return false;
  for (char c : rest) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view fingerprint_version_text(DatasetFingerprintVersion version) {
  // Any value other than V2 is written as "v1".
  return version == DatasetFingerprintVersion::V2 ? "v2" : "v1";
}

DatasetFingerprintVersion fingerprint_version_of(const FingerprintResult& result) {
  // Any fingerprint version other than kFingerprintV2 is labelled V1.
  return result.version == kFingerprintV2 ? DatasetFingerprintVersion::V2 : DatasetFingerprintVersion::V1;
}

// ---- writers --------------------------------------------------------------------

namespace {

// Every form of the document is written from this one list of its members,
// in declaration order.
template <class Writer>
void write_evidence_record(Writer& w, const EvidenceV2& e) {
  // The same calls serve all three writers, so a member added here reaches every form at once.
  w.begin_object();
  w.string_member("schema", kEvidenceSchema);
  w.object_member("dataset", [&] {
    w.string_member("fingerprint_version", fingerprint_version_text(e.dataset.fingerprint_version));
    // This one is written through digest32_member, not as a string like the other digests.
    w.digest32_member("fingerprint_digest", e.dataset.fingerprint_digest);
    w.u64_member("rows", e.dataset.rows);
  });
  w.string_member("contract_source_digest", e.contract_source_digest);
  w.string_member("compiled_plan_digest", e.compiled_plan_digest);
  w.string_member("schema_digest", e.schema_digest);
  w.object_member("engine", [&] {
    w.string_member("name", e.engine.name);
    w.string_member("version", e.engine.version);
  });
  w.object_member("execution", [&] {
    w.string_member("operation", e.execution.operation);
    w.limits_member("resources", e.execution.resources);
  });
  w.object_member("result", [&] {
    w.bool_member("valid", e.result.valid);
    w.u64_member("violation_count", e.result.violation_count);
    w.u64_member("output_records", e.result.output_records);
    w.bool_member("truncated", e.result.truncated);
    w.string_member("result_digest", e.result.result_digest);
    w.string_member("report_digest", e.result.report_digest);
    w.string_member("findings_digest", e.result.findings_digest);
    w.string_member("metrics_digest", e.result.metrics_digest);
  });
  w.end_object();
}

}  // namespace

void write_evidence(CanonicalJsonWriter& w, const EvidenceV2& e) { write_evidence_record(w, e); }
void write_evidence(json::CompactJsonWriter& w, const EvidenceV2& e) { write_evidence_record(w, e); }
void write_evidence(json::ValueWriter& w, const EvidenceV2& e) { write_evidence_record(w, e); }

json::Value evidence_to_value(const EvidenceV2& e) {
  json::ValueWriter w;
  write_evidence(w, e);
  return w.take();
}

Digest32 digest_evidence(const EvidenceV2& evidence) {
  Blake3 h;
  h.update_tag(tags::kEvidenceV2);
  // Only the canonical writer's output is hashed, so the compact text and the value form never
  // affect the digest.
  h.update(canonical_record_string([&](CanonicalJsonWriter& w) { write_evidence(w, evidence); }));
  return h.finalize();
}

// ---- readers --------------------------------------------------------------------

EvidenceV2 read_evidence(records::TextInput& in) { return read_evidence_record(in); }
EvidenceV2 read_evidence(records::ValueInput& in) { return read_evidence_record(in); }

EvidenceV2 evidence_from_json_text(std::string_view text) {
  // A generic lambda lets the same reader template serve whichever input type read_text_document
  // supplies.
  return records::read_text_document(text, [](auto& in) { return read_evidence_record(in); });
}

EvidenceV2 evidence_from_value(const json::Value& value) {
  return records::read_value_document(value, [](auto& in) { return read_evidence_record(in); });
}

// ---- checks ---------------------------------------------------------------------

bool is_digest_text(std::string_view text, std::string_view prefix) {
  // The length test runs first, which keeps substr(prefix.size()) within the text; substr past the
  // end would throw std::out_of_range.
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix &&
         is_hex64(text.substr(prefix.size()));
}

void check_digest_text(std::string_view text, std::string_view prefix, std::string_view label) {
  // Prefix and hex form fail with different messages: "cw-report-v1:" followed by 63 digits passes
  // the first test and fails the second.
  if (text.size() < prefix.size() || text.substr(0, prefix.size()) != prefix)
    throw EngineError::invalid_receipt("Evidence " + std::string(label) + " digest has the wrong prefix");
  if (!is_hex64(text.substr(prefix.size())))
    throw EngineError::invalid_receipt("Evidence " + std::string(label) +
                                       " digest must contain 64 lowercase hexadecimal characters");
}

void check_versioned_digest_text(std::string_view text, std::string_view first, std::string_view second,
                                 std::string_view label) {
  // Either prefix is enough, and the message does not say which test failed.
  if (is_digest_text(text, first) || is_digest_text(text, second)) return;
  throw EngineError::invalid_receipt("Evidence " + std::string(label) +
                                     " digest has an unsupported prefix or malformed digest");
}

void check_evidence(const EvidenceV2& e) {
  // Only V2 fingerprints are accepted, even though the field can hold V1.
  if (e.dataset.fingerprint_version != DatasetFingerprintVersion::V2)
    throw EngineError::invalid_receipt("V2 evidence requires the V2 dataset fingerprint");
  check_versioned_digest_text(e.contract_source_digest, tags::kContractV1Prefix, tags::kContractV2Prefix,
                              "contract source");
  check_versioned_digest_text(e.compiled_plan_digest, tags::kPlanV1Prefix, tags::kPlanV2Prefix, "compiled plan");
  check_digest_text(e.schema_digest, tags::kSchemaDigestPrefix, "schema");
  check_digest_text(e.result.result_digest, tags::kResultPrefix, "validation result");
  check_digest_text(e.result.report_digest, tags::kReportPrefix, "validation report");
  check_digest_text(e.result.findings_digest, tags::kFindingsPrefix, "validation findings");
  check_digest_text(e.result.metrics_digest, tags::kMetricsPrefix, "validation metrics");
  // A version that text::is_blank judges blank fails, as does any engine name but kEngineName.
  if (e.engine.name != kEngineName || text::is_blank(e.engine.version))
    throw EngineError::invalid_receipt("Evidence engine must be `corbelwick` with a non-empty version");
  if (e.execution.operation != kCheckOperation)
    throw EngineError::invalid_receipt("V2 evidence supports only the `check` operation");
  // valid is true exactly when violation_count is 0; for example, 5 violations require valid
  // false.
  if (e.result.valid != (e.result.violation_count == 0))
    throw EngineError::invalid_receipt("Evidence validity must equal a zero violation count");
  // Retained findings can never outnumber the violations they report.
  if (e.result.output_records > e.result.violation_count)
    throw EngineError::invalid_receipt("Evidence output records exceed the violation count");
  if (e.result.output_records > e.execution.resources.max_samples)
    throw EngineError::invalid_receipt("Evidence output records exceed the configured sample limit");
  // With violation_count 5 and max_samples 3, output_records may be at most 3, and since 3 < 5,
  // truncated must be true; with violation_count 0, output_records must be 0 and truncated false.
  if (e.result.truncated != (e.result.output_records < e.result.violation_count))
    throw EngineError::invalid_receipt("Evidence truncation does not match retained output records");
}

}  // namespace cw
