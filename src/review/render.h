// The review pages: an offline HTML page from a stored report, its evidence
// and its contract, or a Markdown summary for a CI log from the report and
// the evidence. They read JSON text only, write no file and keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "review/inputs.h"

namespace cw::review {

// Parses the report, the evidence and, when given, the contract (a text
// that is not one JSON document fails with EngineError::Json), then renders
// the HTML page when there is a contract and the Markdown summary when not.
// A missing required member fails with EngineError::Review; nothing of the
// text is returned on failure. `column_names[i]` names the column of schema
// index i of the checked data.
std::string render_review(std::string_view report_json, std::string_view evidence_json,
                          std::optional<std::string_view> contract_json, std::string_view label,
                          const std::vector<std::string>& column_names);

std::string render_markdown_summary(const json::Value& report, const json::Value& evidence, const NextAction& action,
                                    std::string_view label, const std::vector<std::string>& column_names);

std::string render_html_page(const json::Value& report, const json::Value& evidence, const json::Value& contract,
                             std::string_view label, const std::vector<std::string>& column_names);

}  // namespace cw::review
