// The Markdown summary for CI logs. Every text taken from the documents or
// from the caller passes markdown_escape, the counts and the fingerprint
// included: a report that another tool wrote may hold anything in
// `violation_count`, `rows` or the fingerprint version, and none of it may
// break its line or open a link or an HTML element in the log. The values
// that begin a list item (a finding's column, a never-asked column) are
// escaped as line starts, so that a leading "1. " or "- " cannot open a
// nested list. The "Start here" body begins a line too, but always with the
// system's own words.
#include "review/render.h"

namespace cw::review {
namespace {

// A finding member's text for the findings list, or `fallback` when the
// finding has no such member.
std::string finding_text(const json::Value& finding, std::string_view name, std::string_view fallback,
                         MarkdownPlace place = MarkdownPlace::InLine) {
  const json::Value* v = member_of(finding, name);
  if (v == nullptr) return std::string(fallback);
  return markdown_escape(truncate_for_review(json_scalar_text(*v)), place);
}

void render_never_asked_markdown(const std::vector<std::string>& names, std::string& out) {
  if (names.empty()) return;
  out += "\n**";
  out += std::to_string(names.size());
  out += " column(s) had no value for their rules to check.** A rule that was never asked did not pass.\n\n";
  for (const std::string& name : names) {
    out += "- ";
    out += markdown_escape(name, MarkdownPlace::LineStart);
    out += ": 0 values evaluated\n";
  }
}

}  // namespace

std::string render_markdown_summary(const json::Value& report, const json::Value& evidence, const NextAction& action,
                                    std::string_view label, const std::vector<std::string>& column_names) {
  const bool valid = report_valid(report);
  const json::Array& findings = report_findings(report);
  const json::Value& violation_count = required_member(report, "violation_count");
  const json::Value& rows = required_member(report, "rows");

  std::string out = "# CorbelWick data review\n\n**Start here:** ";
  out += render_segments_markdown(action.title);
  out += "\n\n";
  out += render_segments_markdown(action.body);
  out += "\n\nDataset: ";
  out += markdown_escape(label);
  out += "\n\n";
  if (!valid && findings.empty()) out += "Finding details are off. Rerun with `--max-samples 20`.\n\n";
  out += valid ? "**Passed** \u00b7 " : "**Contract violations** \u00b7 ";
  out += markdown_escape(json_scalar_text(violation_count));
  out += " violations \u00b7 ";
  out += markdown_escape(json_scalar_text(rows));
  out += " rows\n\n";
  out += std::to_string(findings.size());
  out +=
      " sampled finding(s); not a complete list when truncated. Violations are not a count of distinct "
      "failing rows.\n\n";
  for (const json::Value& finding : findings) {
    const json::Value& rule = finding_rule(finding);
    out += "- ";
    out += finding_text(finding, "column", "Dataset", MarkdownPlace::LineStart);
    out += ", row ";
    out += finding_text(finding, "row", "None");
    out += ": ";
    out += markdown_escape(json_scalar_text(rule));
    out += " \u2014 ";
    out += finding_text(finding, "message", "");
    out += '\n';
  }
  render_never_asked_markdown(never_evaluated_columns(report, column_names), out);
  out += "\nDataset fingerprint: ";
  out += markdown_escape(dataset_fingerprint_text(evidence));
  out += "\n\nThis review is local. Evidence is unsigned until signed separately.\n";
  return out;
}

}  // namespace cw::review
