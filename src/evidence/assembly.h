// Making evidence. A check that has just run hands its outcome, its report
// value, its version 2 fingerprint and its contract source digest to
// build_check_evidence; assemble_evidence_unchecked binds a report that the
// caller supplies to a dataset and a contract without running the check
// again. Both return evidence only when it passes check_evidence.
//
// Neither depends on how the run was driven: what they read of a run is the
// CheckOutcome, the report's JSON value and the fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/fingerprint.h"
#include "evidence/evidence.h"
#include "execution/report.h"
#include "json/value.h"
#include "lib/arrow_util.h"
#include "lib/resource.h"

namespace cw {

// What evidence records of a run's report.
struct CheckOutcome {
  bool valid = false;
  std::uint64_t violation_count = 0;
  bool truncated = false;
  std::uint64_t output_records = 0;  // findings retained in the report
  ResourceLimits resources;
  std::string compiled_plan_digest;
  std::string schema_digest;
};

CheckOutcome check_outcome_of(const ValidationReport& report);

// The evidence of a check: the outcome, the report value with
// "contract_source_digest" already set (every report digest covers it), the
// run's fingerprint and the contract source digest. Throws
// EngineError::InvalidReceipt (a digest that cannot be taken, or evidence
// that fails check_evidence).
EvidenceV2 build_check_evidence(const CheckOutcome& outcome, const json::Value& report_value,
                                const FingerprintResult& fingerprint, std::string contract_source_digest);

// Members of a supplied report; each throws EngineError::InvalidReceipt
// "Validation report field `{name}` must be ..." when the report is no
// object or the member is absent or of the wrong form.
std::uint64_t read_report_u64(const json::Value& report, std::string_view name);
bool read_report_bool(const json::Value& report, std::string_view name);
// The member must be a string equal to `computed`, else "Validation report
// `{name}` digest does not match the supplied data contract".
void check_report_digest(const json::Value& report, std::string_view name, std::string_view computed);

// Reads the contract, compiles it against the reader's schema, fingerprints
// the whole stream (version 2), then binds the supplied report text to both
// and returns the checked evidence. The reader is consumed.
EvidenceV2 assemble_evidence_unchecked(RecordBatchReaderPtr reader, std::string_view contract_json,
                                       std::string_view report_json);

}  // namespace cw
