/*
 * Turns a validation report's JSON value into tagged digests, each taken over the canonical text
 * of the whole report, of one of its members, or of a small summary built from it.
 */
#include "evidence/digest.h"

#include "json/canonical.h"
#include "lib/digest.h"
#include "lib/digest_tags.h"
#include "lib/error.h"

namespace cw {

std::string digest_json_value(std::string_view prefix, std::string_view tag, const json::Value& value) {
  return digest_text(prefix, tag, canonical_json_string(value));
}

EngineError err_report_missing(std::string_view member) {
  return EngineError::invalid_receipt("Validation report is missing `" + std::string(member) + "`");
}

namespace {

// A non-object report and an absent member both give the same missing-member error.
const json::Value& report_member(const json::Value& report, std::string_view member) {
  const json::Value* value = report.is_object() ? report.find(member) : nullptr;
  if (value == nullptr) throw err_report_missing(member);
  return *value;
}

}  // namespace

std::string digest_validation_report(const json::Value& report) {
  return digest_json_value(tags::kReportPrefix, tags::kValidationReportV1, report);
}

std::string digest_validation_findings(const json::Value& report) {
  return digest_json_value(tags::kFindingsPrefix, tags::kValidationFindingsV1, report_member(report, "findings"));
}

std::string digest_validation_metrics(const json::Value& report) {
  return digest_json_value(tags::kMetricsPrefix, tags::kValidationMetricsV1, report_member(report, "metrics"));
}

std::string digest_validation_result(const json::Value& report) {
  // Unlike the other parts, findings must be an array because its length is counted; a non-array
  // is reported as missing.
  const json::Value* findings = report.is_object() ? report.find("findings") : nullptr;
  if (findings == nullptr || !findings->is_array()) throw err_report_missing("findings");
  json::Value summary = json::Value::object();
  // These are copied as they stand, whatever their types; any absent one throws the missing-member
  // error.
  for (std::string_view member : {"valid", "violation_count", "truncated"}) {
    summary.set(std::string(member), report_member(report, member));
  }
  // Example: a report with two retained findings gives output_records 2, whatever violation_count
  // says.
  summary.set("output_records", json::Value::number(static_cast<std::uint64_t>(findings->items().size())));
  return digest_json_value(tags::kResultPrefix, tags::kValidationResultV1, summary);
}

}  // namespace cw
