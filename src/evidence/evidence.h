// The evidence document "corbelwick.evidence.v2": that one dataset (its
// version 2 fingerprint and row count) was checked against one contract
// (the digests of its source, compiled plan and schema) by this engine,
// under which limits and with which outcome (validity, counts and the
// digests of the report and its parts).
//
// Evidence is written as a JSON value (members in byte order of their
// names), as compact text (members in declaration order) and as canonical
// JSON (for its hash); it is read back strictly from text or from a value;
// check_evidence is the consistency check that every producer and consumer
// runs before trusting it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/fingerprint.h"
#include "json/value.h"
#include "lib/digest.h"
#include "lib/resource.h"

namespace cw {

class CanonicalJsonWriter;
namespace json {
class CompactJsonWriter;
class ValueWriter;
}  // namespace json
namespace records {
class TextInput;
class ValueInput;
}  // namespace records

inline constexpr std::string_view kEvidenceSchema = "corbelwick.evidence.v2";
inline constexpr std::string_view kEngineName = "corbelwick";
inline constexpr std::string_view kCheckOperation = "check";

// The scheme of a dataset fingerprint, as evidence and manifests name it:
// "v1" or "v2" (codes 0 and 1, those of FingerprintResult::version).
enum class DatasetFingerprintVersion : std::uint8_t { V1 = 0, V2 = 1 };
std::string_view fingerprint_version_text(DatasetFingerprintVersion version);
DatasetFingerprintVersion fingerprint_version_of(const FingerprintResult& result);

struct DatasetEvidence {
  DatasetFingerprintVersion fingerprint_version = DatasetFingerprintVersion::V2;
  Digest32 fingerprint_digest{};
  std::uint64_t rows = 0;
  bool operator==(const DatasetEvidence&) const = default;
};

struct EngineEvidence {
  std::string name;
  std::string version;
  bool operator==(const EngineEvidence&) const = default;
};

struct ExecutionEvidence {
  std::string operation;
  ResourceLimits resources;
  bool operator==(const ExecutionEvidence&) const = default;
};

struct ResultEvidence {
  bool valid = false;
  std::uint64_t violation_count = 0;
  std::uint64_t output_records = 0;
  bool truncated = false;
  std::string result_digest;
  std::string report_digest;
  std::string findings_digest;
  std::string metrics_digest;
  bool operator==(const ResultEvidence&) const = default;
};

// The member `schema` carries no data: it is always kEvidenceSchema.
struct EvidenceV2 {
  DatasetEvidence dataset;
  std::string contract_source_digest;
  std::string compiled_plan_digest;
  std::string schema_digest;
  EngineEvidence engine;
  ExecutionEvidence execution;
  ResultEvidence result;
  bool operator==(const EvidenceV2&) const = default;
};

// ---- writers ------------------------------------------------------------------

// The document as a JSON value; integers exact, fingerprint_digest as 32
// integers. Cannot fail.
json::Value evidence_to_value(const EvidenceV2& evidence);
// The record through a writer, for documents that embed it (the canonical
// writer passes integers through 64-bit floats).
void write_evidence(CanonicalJsonWriter& writer, const EvidenceV2& evidence);
void write_evidence(json::CompactJsonWriter& writer, const EvidenceV2& evidence);
void write_evidence(json::ValueWriter& writer, const EvidenceV2& evidence);

// The evidence hash that version 2 receipts sign: BLAKE3 over the domain
// tag, its zero byte and the canonical JSON of the record.
Digest32 digest_evidence(const EvidenceV2& evidence);

// ---- readers ------------------------------------------------------------------

// Strict readers; both throw json::ReaderError (from text with the position,
// and refusing anything but white space after the document).
EvidenceV2 evidence_from_json_text(std::string_view text);
EvidenceV2 evidence_from_value(const json::Value& value);
// The record at the input's current value, for readers of documents that
// embed evidence.
EvidenceV2 read_evidence(records::TextInput& in);
EvidenceV2 read_evidence(records::ValueInput& in);

// ---- checks -------------------------------------------------------------------

// The consistency checks, in a fixed order; the first failure is thrown as
// EngineError::InvalidReceipt.
void check_evidence(const EvidenceV2& evidence);
// `prefix` + 64 lower-case hexadecimal digits, else "Evidence {label} digest
// has the wrong prefix" / "... must contain 64 lowercase hexadecimal
// characters".
void check_digest_text(std::string_view text, std::string_view prefix, std::string_view label);
// Either prefix + 64 lower-case hexadecimal digits, else "Evidence {label}
// digest has an unsupported prefix or malformed digest".
void check_versioned_digest_text(std::string_view text, std::string_view first, std::string_view second,
                                 std::string_view label);
// The form test both checks share: `prefix` and exactly 64 lower-case
// hexadecimal digits.
bool is_digest_text(std::string_view text, std::string_view prefix);

}  // namespace cw
