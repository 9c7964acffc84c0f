/*
 * Parses the JSON texts, turns parse failures into engine errors that keep the line and column,
 * and then renders the HTML page when a contract is given or the Markdown summary otherwise.
 */
#include "review/render.h"

#include "json/parse.h"

namespace cw::review {
namespace {

json::Value parse_document(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::ReaderError& e) {
    throw EngineError::json(e.message(), e.line(), e.column());
  }
}

}  // namespace

std::string render_review(std::string_view report_json, std::string_view evidence_json,
                          std::optional<std::string_view> contract_json, std::string_view label,
                          const std::vector<std::string>& column_names) {
  const json::Value report = parse_document(report_json);
  const json::Value evidence = parse_document(evidence_json);
  if (contract_json) {
    // The contract is parsed only when given, so without one only the report and the evidence must
    // be valid JSON.
    const json::Value contract = parse_document(*contract_json);
    return render_html_page(report, evidence, contract, label, column_names);
  }
  const NextAction action = next_action(report);
  return render_markdown_summary(report, evidence, action, label, column_names);
}

}  // namespace cw::review
