/*
 * Fills in the report fields that follow from the compiled plan and the limits, and converts a
 * report into a JSON value. finish_validation_report must run after findings and violation_count
 * are final, because valid and truncated are derived from them. validation_report_to_value writes
 * the keys in a fixed order, and findings, metrics and reference results each go through their own
 * converter.
 */
#include "execution/report.h"

#include "contract/digest.h"
#include "json/resource_limits.h"

namespace cw {

namespace {
json::Value u64(std::uint64_t n) { return json::Value::number(n); }
}  // namespace

void finish_validation_report(ValidationReport& report, const CompiledPlan& plan, const ResourceLimits& limits) {
  // Cleared first so that calling this twice on one report rebuilds the indices rather than
  // appending a second copy.
  report.evaluated_indices.clear();
  report.evaluated_indices.reserve(plan.columns.size());
  for (const auto& column : plan.columns) report.evaluated_indices.push_back(static_cast<std::uint32_t>(column.index));
  report.compiled_plan_digest = compute_compiled_plan_digest(plan);
  report.schema_digest = compute_schema_digest(plan);
  report.mode = "rules_only";
  report.resources = limits;
  // Validity depends only on the count, so a run with violations but no retained findings is still
  // invalid.
  report.valid = report.violation_count == 0;
  // True when fewer findings were kept than violations counted: 3 findings retained out of 10
  // violations gives 3 < 10, so true; 10 of 10 gives false.
  report.truncated = report.findings.size() < report.violation_count;
}

json::Value finding_to_value(const Finding& f) {
  json::Value v = json::Value::object();
  v.set("rule", json::Value::string(std::string(f.rule)));
  v.set("column", json::Value::string(f.column));
  // A finding with no row is written as JSON null, not as 0, so it cannot be confused with the
  // first row.
  v.set("row", f.row ? u64(*f.row) : json::Value::null());
  v.set("message", json::Value::string(f.message));
  return v;
}

json::Value validation_metrics_to_value(const ValidationMetrics& m) {
  json::Value v = json::Value::object();
  v.set("peak_memory_bytes", u64(m.peak_memory_bytes));
  v.set("peak_temp_bytes", u64(m.peak_temp_bytes));
  v.set("spill_bytes", u64(m.spill_bytes));
  v.set("exact_runs", u64(m.exact_runs));
  v.set("capacity_growth_events", u64(m.capacity_growth_events));
  return v;
}

json::Value reference_result_to_value(const ReferenceResult& r) {
  json::Value v = json::Value::object();
  v.set("name", json::Value::string(r.name));
  v.set("reference", json::Value::string(r.reference));
  v.set("reference_fingerprint", json::Value::string(r.reference_fingerprint));
  v.set("reference_rows", u64(r.reference_rows));
  v.set("reference_distinct_keys", u64(r.reference_distinct_keys));
  v.set("checked_distinct_keys", u64(r.checked_distinct_keys));
  v.set("missing_distinct_keys", u64(r.missing_distinct_keys));
  return v;
}

json::Value validation_report_to_value(const ValidationReport& r) {
  json::Value v = json::Value::object();
  v.set("valid", json::Value::boolean(r.valid));
  v.set("violation_count", u64(r.violation_count));
  v.set("truncated", json::Value::boolean(r.truncated));
  json::Array findings;
  findings.reserve(r.findings.size());
  for (const auto& f : r.findings) findings.push_back(finding_to_value(f));
  v.set("findings", json::Value::array(std::move(findings)));
  v.set("rows", u64(r.rows));
  v.set("mode", json::Value::string(std::string(r.mode)));
  json::Array evaluated;
  for (auto n : r.evaluated_columns) evaluated.push_back(u64(n));
  v.set("evaluated_columns", json::Value::array(std::move(evaluated)));
  json::Array indices;
  for (auto n : r.evaluated_indices) indices.push_back(u64(n));
  v.set("evaluated_indices", json::Value::array(std::move(indices)));
  v.set("metrics", validation_metrics_to_value(r.metrics));
  resource_limits_to_value(v, r.resources);
  v.set("compiled_plan_digest", json::Value::string(r.compiled_plan_digest));
  v.set("schema_digest", json::Value::string(r.schema_digest));
  json::Array refs;
  for (const auto& ref : r.references) refs.push_back(reference_result_to_value(ref));
  v.set("references", json::Value::array(std::move(refs)));
  return v;
}

}  // namespace cw
