// The offline HTML review page. It loads nothing: no script, image, font or
// external sheet, and its Content-Security-Policy allows only the inline
// style. Every text from the documents or the caller is HTML-escaped (and
// truncated, except the contract's pretty JSON, which sits in a scrolling
// block).
#include <utility>

#include "review/render.h"

namespace cw::review {
namespace {

// Inlined into the page's style element, the one kind of style the page's Content-Security-Policy
// admits.
constexpr std::string_view kStyleSheet =
#include "review/page_style.inc"
    ;

// E(x): truncated, then escaped.
std::string escaped(std::string_view text) { return html_escape_copy(text); }

// A finding member's text, or `fallback` when the finding has no such member.
std::string finding_text(const json::Value& finding, std::string_view name, std::string_view fallback) {
  // The fallback is returned as it is, not escaped, so callers pass fixed text: "Dataset", an em
  // dash or nothing.
  const json::Value* v = member_of(finding, name);
  return v != nullptr ? escaped(json_scalar_text(*v)) : std::string(fallback);
}

// "max_memory_bytes" reads "max memory bytes".
std::string spaced_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

// "row_rules" reads "Row rules".
std::string block_title(std::string_view name) {
  std::string out = spaced_name(name);
  // Works on ASCII only: the first letter is upper-cased and every later capital is lowered, so
  // "dataset_rules" reads "Dataset rules".
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_empty_block(const json::Value& v) {
  // Only null, [] and {} count as empty; a scalar such as 0 or an empty string is still shown.
  return v.is_null() || (v.is_array() && v.items().empty()) || (v.is_object() && v.members().empty());
}

using IdentityRows = std::vector<std::pair<std::string, std::string>>;

// Each member of an object of figures (`resources`, `metrics`) as one row.
void add_figure_rows(const json::Value& report, std::string_view name, IdentityRows& rows) {
  const json::Value* figures = member_of(report, name);
  // A missing member, or one that is not an object, adds no rows. Names and values stay unescaped
  // here; the page escapes both when it writes the rows.
  if (figures == nullptr || !figures->is_object()) return;
  for (const json::Member& m : figures->members()) rows.emplace_back(spaced_name(m.name), json_scalar_text(m.value));
}

std::string text_or_empty(const json::Value& report, std::string_view name) {
  const json::Value* v = member_of(report, name);
  return v != nullptr ? json_scalar_text(*v) : std::string();
}

// Rows come in a fixed order: five identity rows, then each resource figure, then each metric. A
// missing digest gives an empty value, but a missing engine.version throws missing_input, so the
// page cannot be rendered without it.
IdentityRows identity_rows(const json::Value& report, const json::Value& evidence) {
  IdentityRows rows;
  rows.emplace_back("Dataset fingerprint", dataset_fingerprint_text(evidence));
  rows.emplace_back("Contract digest", text_or_empty(report, "contract_source_digest"));
  rows.emplace_back("Schema digest", text_or_empty(report, "schema_digest"));
  rows.emplace_back("Plan digest", text_or_empty(report, "compiled_plan_digest"));
  const json::Value* engine = member_of(evidence, "engine");
  const json::Value* version = engine != nullptr ? member_of(*engine, "version") : nullptr;
  if (version == nullptr) throw missing_input("engine.version");
  rows.emplace_back("Engine version", json_scalar_text(*version));
  add_figure_rows(report, "resources", rows);
  add_figure_rows(report, "metrics", rows);
  return rows;
}

// Writes both texts as they are; callers pass escaped text or a decimal count from std::to_string.
void write_metric(std::string& out, std::string_view value, std::string_view label) {
  out += "<div class=\"metric\"><span class=\"value\">";
  out += value;
  out += "</span><span class=\"label\">";
  out += label;
  out += "</span></div>";
}

}  // namespace

std::string render_html_page(const json::Value& report, const json::Value& evidence, const json::Value& contract,
                             std::string_view label, const std::vector<std::string>& column_names) {
  // The next action and the pass verdict are read once and shape the header, the badge and the
  // opening text.
  const NextAction action = next_action(report);
  const bool valid = report_valid(report);
  // Escaped once and written twice: in the title and under the action text.
  const std::string shown_label = escaped(label);

  std::string out =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src &#39;none&#39;; "
      "style-src &#39;unsafe-inline&#39;; base-uri &#39;none&#39;; form-action &#39;none&#39;\">"
      "<title>CorbelWick review \u00b7 ";
  out += shown_label;
  out += "</title><style>";
  out += kStyleSheet;
  out += "</style></head><body><a class=\"skip\" href=\"#main\">Skip to review</a><main id=\"main\">";
  out += "<header><div class=\"brand\">CorbelWick / Data review</div>";
  out +=
      valid ? "<span class=\"badge pass\">Contract passed</span>" : "<span class=\"badge \">Contract violations</span>";
  out += "</header><article class=\"action\"><div class=\"eyebrow\">Start here</div><h1>";
  out += render_segments_html(action.title);
  out += "</h1><p>";
  out += render_segments_html(action.body);
  out += "</p><p class=\"muted\">";
  out += shown_label;
  out += "</p>";

  const json::Value& rows = required_member(report, "rows");
  const json::Value& violation_count = required_member(report, "violation_count");
  const json::Array& findings = report_findings(report);
  // A failing report that lists no findings explains how to enable samples, since they are off by
  // default.
  if (!valid && findings.empty()) {
    out +=
        "<pre>--max-samples 20</pre><p class=\"muted\">Finding details are off by default. Enabling samples "
        "can include sensitive content in every artifact.</p>";
  }
  out +=
      "<nav aria-label=\"Review files\"><a href=\"report.json\">Validation JSON</a>"
      "<a href=\"evidence.json\">Evidence JSON</a><a href=\"summary.md\">CI summary</a></nav></article>";

  // Computed once and used twice: in the metric and in the section's opening sentence.
  const std::string sampled = std::to_string(findings.size());
  out += "<div class=\"metrics\">";
  write_metric(out, escaped(json_scalar_text(violation_count) + " violations"), "Exact total");
  write_metric(out, escaped(json_scalar_text(rows)), "Rows scanned");
  write_metric(out, sampled, "Sampled findings");
  out += "</div>";

  out += "<section><h2>Where to investigate</h2><p class=\"muted\">";
  out += sampled;
  out += " sampled finding(s). ";
  const json::Value* truncated = member_of(report, "truncated");
  // Only a boolean true adds the note; a missing or non-boolean member is ignored.
  if (truncated != nullptr && truncated->is_bool() && truncated->as_bool()) out += "This is not a complete list. ";
  out += "A violation count is not a count of distinct failing rows. Unlisted rules are not marked as passed.</p>";
  for (const json::Value& finding : findings) {
    const json::Value& rule = finding_rule(finding);
    out += "<article class=\"finding\"><div class=\"location\"><code>";
    out += finding_text(finding, "column", "Dataset");
    out += "</code><span>row ";
    // A finding without a row shows an em dash.
    out += finding_text(finding, "row", "\u2014");
    out += "</span><span>";
    out += escaped(json_scalar_text(rule));
    out += "</span></div><p>";
    out += finding_text(finding, "message", "");
    out += "</p></article>";
  }
  out += "</section>";

  // Columns whose rules evaluated no value get their own section, which is left out when there are
  // none.
  const std::vector<std::string> never_asked = never_evaluated_columns(report, column_names);
  if (!never_asked.empty()) {
    out += "<section><h2>Rules that were never asked</h2><p>";
    out += std::to_string(never_asked.size());
    out += " column(s) had no value for their rules to check. A rule that was never asked did not pass.</p>";
    for (const std::string& name : never_asked) {
      out += "<article class=\"finding\"><div class=\"location\"><code>";
      out += escaped(name);
      out += "</code><span>0 values evaluated</span></div></article>";
    }
    out += "</section>";
  }

  out += "<section><h2>What was checked</h2><p>These are the declared rules, not individual pass verdicts.</p>";
  // The three blocks appear in this fixed order, and an absent or empty block is skipped; for
  // example, a contract with no row_rules shows two.
  for (std::string_view name : {"columns", "row_rules", "dataset_rules"}) {
    const json::Value* block = member_of(contract, name);
    if (block == nullptr || is_empty_block(*block)) continue;
    std::string pretty;
    // Pretty-printed as ASCII from indent 0 into a fresh string, then escaped as a whole inside
    // the pre element.
    pretty_json_ascii(*block, 0, pretty);
    out += "<details><summary>";
    out += escaped(block_title(name));
    out += "</summary><pre>";
    out += html_escape(pretty);
    out += "</pre></details>";
  }
  out += "</section>";

  out += "<section><h2>Data identity and execution</h2><dl>";
  // Label and value are both escaped here, since identity_rows returns raw text from the report
  // and the evidence.
  for (const auto& [row_label, value] : identity_rows(report, evidence)) {
    out += "<dt>";
    out += escaped(row_label);
    out += "</dt><dd><code>";
    out += escaped(value);
    out += "</code></dd>";
  }
  out += "</dl><p class=\"muted\">Memory counters describe the engine, not total process memory.</p></section>";
  out +=
      "<footer>Generated from one validation and fingerprint scan. No external assets or telemetry.<br>"
      "This HTML is not signed. Sign evidence.json separately to attest the engine result.<br>"
      "Review contract literals, column names and enabled samples before sharing.</footer></main></body></html>";
  return out;
}

}  // namespace cw::review
