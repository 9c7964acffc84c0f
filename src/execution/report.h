// The validation report: the result of a contract run and its JSON form,
// which the entry functions return as a dictionary and the evidence digests
// hash, so member names and number forms are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/plan.h"
#include "execution/findings.h"
#include "lib/resource.h"
#include "json/value.h"

namespace cw {

struct ValidationMetrics {
  std::uint64_t peak_memory_bytes = 0;
  std::uint64_t peak_temp_bytes = 0;
  std::uint64_t spill_bytes = 0;
  std::uint64_t exact_runs = 0;
  std::uint64_t capacity_growth_events = 0;
};

// One reference rule's outcome (filled by the reference checks).
struct ReferenceResult {
  std::string name;
  std::string reference;
  std::string reference_fingerprint;
  std::uint64_t reference_rows = 0;
  std::uint64_t reference_distinct_keys = 0;
  std::uint64_t checked_distinct_keys = 0;
  std::uint64_t missing_distinct_keys = 0;
};

struct ValidationReport {
  bool valid = true;
  std::uint64_t violation_count = 0;
  bool truncated = false;
  std::vector<Finding> findings;
  std::uint64_t rows = 0;
  std::string_view mode = "rules_only";
  std::vector<std::uint64_t> evaluated_columns;
  std::vector<std::uint32_t> evaluated_indices;
  ValidationMetrics metrics;
  ResourceLimits resources;
  std::string compiled_plan_digest;
  std::string schema_digest;
  std::vector<ReferenceResult> references;
};

// What a report holds beside the counts, findings, metrics and references
// of its run: the plan's column indices and digests, the mode, the limits
// the run was given, and the verdict its counts give. The one place that
// decides them, for the report of one run and for partition reports merged
// into one alike.
void finish_validation_report(ValidationReport& report, const CompiledPlan& plan, const ResourceLimits& limits);

json::Value finding_to_value(const Finding& finding);
json::Value validation_metrics_to_value(const ValidationMetrics& metrics);
json::Value reference_result_to_value(const ReferenceResult& reference);
// The report as one JSON object, members in the byte order of their names.
json::Value validation_report_to_value(const ValidationReport& report);

}  // namespace cw
