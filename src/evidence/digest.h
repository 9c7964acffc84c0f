// Digest texts over JSON documents: a prefix naming what is digested, then
// 64 lower-case hexadecimal digits of BLAKE3 over a domain tag, its zero
// byte and the canonical JSON bytes of the document.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "lib/error.h"

namespace cw {

// "Validation report is missing `{member}`".
EngineError err_report_missing(std::string_view member);

// prefix + hex(BLAKE3(tag, 0x00, canonical bytes of value)); a value that
// cannot be written canonically fails with EngineError::InvalidReceipt.
std::string digest_json_value(std::string_view prefix, std::string_view tag, const json::Value& value);

// The digests of a validation report (its JSON value) and of its parts.
// Each fails with EngineError::InvalidReceipt: "Validation report is missing
// `{member}`" when the part is absent, or the canonical writer's message.
//
// "cw-report-v1:" over the whole value, whatever it holds.
std::string digest_validation_report(const json::Value& report);
// "cw-findings-v1:" over the member "findings", whatever it holds.
std::string digest_validation_findings(const json::Value& report);
// "cw-metrics-v1:" over the member "metrics", whatever it holds.
std::string digest_validation_metrics(const json::Value& report);
// "cw-result-v1:" over the summary {valid, violation_count, truncated,
// output_records}: the first three copied as they are, output_records the
// number of retained findings (the report must hold a "findings" array).
std::string digest_validation_result(const json::Value& report);

}  // namespace cw
