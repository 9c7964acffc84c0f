#include "evidence/evidence.h"

#include <array>

#include "json/canonical.h"
#include "evidence/record_input.h"
#include "json/resource_limits.h"
#include "json/write.h"
#include "lib/digest_tags.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw {
namespace {

using records::Token;

constexpr std::array<std::string_view, 8> kEvidenceMembers = {
    "schema",    "dataset", "contract_source_digest", "compiled_plan_digest", "schema_digest", "engine",
    "execution", "result"};
constexpr std::array<std::string_view, 3> kDatasetMembers = {"fingerprint_version", "fingerprint_digest", "rows"};
constexpr std::array<std::string_view, 2> kEngineMembers = {"name", "version"};
constexpr std::array<std::string_view, 2> kExecutionMembers = {"operation", "resources"};
constexpr std::array<std::string_view, 8> kResultMembers = {"valid",           "violation_count", "output_records",
                                                            "truncated",       "result_digest",   "report_digest",
                                                            "findings_digest", "metrics_digest"};
constexpr std::array<std::string_view, 1> kSchemaVariants = {kEvidenceSchema};
constexpr std::array<std::string_view, 2> kVersionVariants = {"v1", "v2"};

template <class In>
DatasetEvidence read_dataset(In& in) {
  DatasetEvidence d;
  records::read_struct(in, "DatasetEvidence", kDatasetMembers, [&](std::size_t i) {
    switch (i) {
      case 0: d.fingerprint_version = static_cast<DatasetFingerprintVersion>(in.read_enum(kVersionVariants)); break;
      case 1: d.fingerprint_digest = records::read_digest32(in); break;
      default: d.rows = in.read_u64(); break;
    }
  });
  return d;
}

template <class In>
EngineEvidence read_engine(In& in) {
  EngineEvidence e;
  records::read_struct(in, "EngineEvidence", kEngineMembers,
                       [&](std::size_t i) { (i == 0 ? e.name : e.version) = in.read_string(); });
  return e;
}

template <class In>
ExecutionEvidence read_execution(In& in) {
  ExecutionEvidence e;
  records::read_struct(in, "ExecutionEvidence", kExecutionMembers, [&](std::size_t i) {
    if (i == 0) {
      e.operation = in.read_string();
    } else {
      e.resources = in.read_limits();
    }
  });
  return e;
}

template <class In>
ResultEvidence read_result(In& in) {
  ResultEvidence r;
  records::read_struct(in, "ResultEvidence", kResultMembers, [&](std::size_t i) {
    switch (i) {
      case 0: r.valid = in.read_bool(); break;
      case 1: r.violation_count = in.read_u64(); break;
      case 2: r.output_records = in.read_u64(); break;
      case 3: r.truncated = in.read_bool(); break;
      case 4: r.result_digest = in.read_string(); break;
      case 5: r.report_digest = in.read_string(); break;
      case 6: r.findings_digest = in.read_string(); break;
      default: r.metrics_digest = in.read_string(); break;
    }
  });
  return r;
}

template <class In>
EvidenceV2 read_evidence_record(In& in) {
  EvidenceV2 e;
  records::read_struct(in, "EvidenceV2", kEvidenceMembers, [&](std::size_t i) {
    switch (i) {
      case 0: in.read_enum(kSchemaVariants); break;
      case 1: e.dataset = read_dataset(in); break;
      case 2: e.contract_source_digest = in.read_string(); break;
      case 3: e.compiled_plan_digest = in.read_string(); break;
      case 4: e.schema_digest = in.read_string(); break;
      case 5: e.engine = read_engine(in); break;
      case 6: e.execution = read_execution(in); break;
      default: e.result = read_result(in); break;
    }
  });
  return e;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex64(std::string_view rest) {
  if (rest.size() != 64) return false;
  for (char c : rest) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

void append_member_name(std::string& out, bool& first, std::string_view name) {
  if (!first) out.push_back(',');
  first = false;
  json::write_string(out, name);
  out.push_back(':');
}

}  // namespace

std::string_view fingerprint_version_text(DatasetFingerprintVersion version) {
  return version == DatasetFingerprintVersion::V2 ? "v2" : "v1";
}

DatasetFingerprintVersion fingerprint_version_of(const FingerprintResult& result) {
  return result.version == kFingerprintV2 ? DatasetFingerprintVersion::V2 : DatasetFingerprintVersion::V1;
}

// ---- writers --------------------------------------------------------------------

json::Value digest32_to_value(const Digest32& digest) {
  json::Array items;
  items.reserve(digest.size());
  for (std::uint8_t b : digest) items.push_back(json::Value::number(static_cast<std::uint64_t>(b)));
  return json::Value::array(std::move(items));
}

void set_fingerprint_members(json::Value& object, DatasetFingerprintVersion version, const Digest32& digest) {
  object.set("fingerprint_version", json::Value::string(std::string(fingerprint_version_text(version))));
  object.set("fingerprint_digest", digest32_to_value(digest));
}

json::Value evidence_to_value(const EvidenceV2& e) {
  auto text = [](std::string_view s) { return json::Value::string(std::string(s)); };
  json::Value dataset = json::Value::object();
  set_fingerprint_members(dataset, e.dataset.fingerprint_version, e.dataset.fingerprint_digest);
  dataset.set("rows", json::Value::number(e.dataset.rows));

  json::Value engine = json::Value::object();
  engine.set("name", text(e.engine.name));
  engine.set("version", text(e.engine.version));

  json::Value execution = json::Value::object();
  execution.set("operation", text(e.execution.operation));
  resource_limits_to_value(execution, e.execution.resources);

  json::Value result = json::Value::object();
  result.set("valid", json::Value::boolean(e.result.valid));
  result.set("violation_count", json::Value::number(e.result.violation_count));
  result.set("output_records", json::Value::number(e.result.output_records));
  result.set("truncated", json::Value::boolean(e.result.truncated));
  result.set("result_digest", text(e.result.result_digest));
  result.set("report_digest", text(e.result.report_digest));
  result.set("findings_digest", text(e.result.findings_digest));
  result.set("metrics_digest", text(e.result.metrics_digest));

  json::Value v = json::Value::object();
  v.set("schema", text(kEvidenceSchema));
  v.set("dataset", std::move(dataset));
  v.set("contract_source_digest", text(e.contract_source_digest));
  v.set("compiled_plan_digest", text(e.compiled_plan_digest));
  v.set("schema_digest", text(e.schema_digest));
  v.set("engine", std::move(engine));
  v.set("execution", std::move(execution));
  v.set("result", std::move(result));
  return v;
}

std::string evidence_to_json_text(const EvidenceV2& e) {
  std::string out;
  bool first = true;
  auto string_member = [&](std::string_view name, std::string_view value) {
    append_member_name(out, first, name);
    json::write_string(out, value);
  };
  auto u64_member = [&](std::string_view name, std::uint64_t value) {
    append_member_name(out, first, name);
    out += std::to_string(value);
  };
  auto bool_member = [&](std::string_view name, bool value) {
    append_member_name(out, first, name);
    out += value ? "true" : "false";
  };
  auto begin_object = [&](std::string_view name) {
    append_member_name(out, first, name);
    out.push_back('{');
    first = true;
  };
  auto end_object = [&] {
    out.push_back('}');
    first = false;
  };

  out.push_back('{');
  string_member("schema", kEvidenceSchema);
  begin_object("dataset");
  string_member("fingerprint_version", fingerprint_version_text(e.dataset.fingerprint_version));
  append_member_name(out, first, "fingerprint_digest");
  out.push_back('[');
  for (std::size_t i = 0; i < e.dataset.fingerprint_digest.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(e.dataset.fingerprint_digest[i]);
  }
  out.push_back(']');
  u64_member("rows", e.dataset.rows);
  end_object();
  string_member("contract_source_digest", e.contract_source_digest);
  string_member("compiled_plan_digest", e.compiled_plan_digest);
  string_member("schema_digest", e.schema_digest);
  begin_object("engine");
  string_member("name", e.engine.name);
  string_member("version", e.engine.version);
  end_object();
  begin_object("execution");
  string_member("operation", e.execution.operation);
  begin_object("resources");
  u64_member("max_memory_bytes", e.execution.resources.max_memory_bytes);
  u64_member("max_temp_bytes", e.execution.resources.max_temp_bytes);
  u64_member("max_output_records", e.execution.resources.max_output_records);
  u64_member("max_samples", e.execution.resources.max_samples);
  end_object();
  end_object();
  begin_object("result");
  bool_member("valid", e.result.valid);
  u64_member("violation_count", e.result.violation_count);
  u64_member("output_records", e.result.output_records);
  bool_member("truncated", e.result.truncated);
  string_member("result_digest", e.result.result_digest);
  string_member("report_digest", e.result.report_digest);
  string_member("findings_digest", e.result.findings_digest);
  string_member("metrics_digest", e.result.metrics_digest);
  end_object();
  out.push_back('}');
  return out;
}

void write_evidence_canonical(CanonicalJsonWriter& w, const EvidenceV2& e) {
  w.begin_object();
  w.string_member("schema", kEvidenceSchema);
  w.member("dataset");
  w.begin_object();
  w.string_member("fingerprint_version", fingerprint_version_text(e.dataset.fingerprint_version));
  w.member("fingerprint_digest");
  w.write_digest32(e.dataset.fingerprint_digest.data());
  w.end_value();
  w.u64_member("rows", e.dataset.rows);
  w.end_object();
  w.end_value();
  w.string_member("contract_source_digest", e.contract_source_digest);
  w.string_member("compiled_plan_digest", e.compiled_plan_digest);
  w.string_member("schema_digest", e.schema_digest);
  w.member("engine");
  w.begin_object();
  w.string_member("name", e.engine.name);
  w.string_member("version", e.engine.version);
  w.end_object();
  w.end_value();
  w.member("execution");
  w.begin_object();
  w.string_member("operation", e.execution.operation);
  w.limits_member("resources", e.execution.resources);
  w.end_object();
  w.end_value();
  w.member("result");
  w.begin_object();
  w.bool_member("valid", e.result.valid);
  w.u64_member("violation_count", e.result.violation_count);
  w.u64_member("output_records", e.result.output_records);
  w.bool_member("truncated", e.result.truncated);
  w.string_member("result_digest", e.result.result_digest);
  w.string_member("report_digest", e.result.report_digest);
  w.string_member("findings_digest", e.result.findings_digest);
  w.string_member("metrics_digest", e.result.metrics_digest);
  w.end_object();
  w.end_value();
  w.end_object();
}

Digest32 digest_evidence(const EvidenceV2& evidence) {
  std::string canonical;
  try {
    CanonicalJsonWriter writer;
    write_evidence_canonical(writer, evidence);
    canonical = writer.take();
  } catch (const CanonicalJsonError& e) {
    throw EngineError::invalid_receipt(e.what());
  }
  Blake3 h;
  h.update_tag(tags::kEvidenceV2);
  h.update(canonical);
  return h.finalize();
}

// ---- readers --------------------------------------------------------------------

EvidenceV2 read_evidence(records::TextInput& in) { return read_evidence_record(in); }
EvidenceV2 read_evidence(records::ValueInput& in) { return read_evidence_record(in); }

EvidenceV2 evidence_from_json_text(std::string_view text) {
  records::TextInput in(text);
  EvidenceV2 evidence = read_evidence_record(in);
  in.finish();
  return evidence;
}

EvidenceV2 evidence_from_value(const json::Value& value) {
  records::ValueInput in(value);
  return read_evidence_record(in);
}

// ---- checks ---------------------------------------------------------------------

bool is_digest_text(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix &&
         is_hex64(text.substr(prefix.size()));
}

void check_digest_text(std::string_view text, std::string_view prefix, std::string_view label) {
  if (text.size() < prefix.size() || text.substr(0, prefix.size()) != prefix)
    throw EngineError::invalid_receipt("Evidence " + std::string(label) + " digest has the wrong prefix");
  if (!is_hex64(text.substr(prefix.size())))
    throw EngineError::invalid_receipt("Evidence " + std::string(label) +
                                       " digest must contain 64 lowercase hexadecimal characters");
}

void check_versioned_digest_text(std::string_view text, std::string_view first, std::string_view second,
                                 std::string_view label) {
  if (is_digest_text(text, first) || is_digest_text(text, second)) return;
  throw EngineError::invalid_receipt("Evidence " + std::string(label) +
                                     " digest has an unsupported prefix or malformed digest");
}

void check_evidence(const EvidenceV2& e) {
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
  if (e.engine.name != kEngineName || text::is_blank(e.engine.version))
    throw EngineError::invalid_receipt("Evidence engine must be `corbelwick` with a non-empty version");
  if (e.execution.operation != kCheckOperation)
    throw EngineError::invalid_receipt("V2 evidence supports only the `check` operation");
  if (e.result.valid != (e.result.violation_count == 0))
    throw EngineError::invalid_receipt("Evidence validity must equal a zero violation count");
  if (e.result.output_records > e.result.violation_count)
    throw EngineError::invalid_receipt("Evidence output records exceed the violation count");
  if (e.result.output_records > e.execution.resources.max_samples)
    throw EngineError::invalid_receipt("Evidence output records exceed the configured sample limit");
  if (e.result.truncated != (e.result.output_records < e.result.violation_count))
    throw EngineError::invalid_receipt("Evidence truncation does not match retained output records");
}

}  // namespace cw
