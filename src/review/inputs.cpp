/*
 * Reads what the review pages need from a parsed report and its evidence. Every lookup goes
 * through member_of, which treats a non-object as having no members. Required members throw the
 * missing-input error naming the member path, while optional ones fall back to a default text or
 * to no items. next_action turns `valid` and the first finding into title and body segments.
 * dataset_fingerprint_text renders the digest bytes as hex, and never_evaluated_columns pairs two
 * parallel arrays by position.
 */
#include "review/inputs.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "json/read.h"

namespace cw::review {
namespace {

// A number that reads as an unsigned 64-bit integer member would.
bool plain_u64(const json::Value& value, std::uint64_t& out) {
  // Only JSON numbers qualify, and the integer is read from the number's own text by
  // json::unsigned_integer_of rather than from a double.
  if (!value.is_number()) return false;
  const std::optional<std::uint64_t> n = json::unsigned_integer_of(value.number_text());
  // `out` is written only on success, so on failure it keeps whatever value the caller set.
  if (n) out = *n;
  return n.has_value();
}

// Shared empty array that items_or_empty can return by reference; it needs static storage so the
// reference never dangles.
const json::Array kNoItems;

// An array member, or no items when it is absent or not an array.
const json::Array& items_or_empty(const json::Value& report, std::string_view name) {
  const json::Value* v = member_of(report, name);
  // An absent member and a non-array member both read as zero entries rather than failing.
  return v != nullptr && v->is_array() ? v->items() : kNoItems;
}

}  // namespace

// The error is returned, not thrown, so each caller throws it. For example,
// "dataset.fingerprint_version" gives "Review input is missing `dataset.fingerprint_version`".
EngineError missing_input(std::string_view member) {
  std::string message = "Review input is missing `";
  message += member;
  message += '`';
  return EngineError::review(std::move(message));
}

const json::Value* member_of(const json::Value& value, std::string_view name) {
  // Arrays, strings and null all give nullptr, so lookups into a value of unexpected shape fail as
  // "missing" instead of erroring.
  return value.is_object() ? value.find(name) : nullptr;
}

bool report_valid(const json::Value& report) {
  const json::Value* valid = member_of(report, "valid");
  // A present `valid` that is not a boolean (for example the string "true") is reported as missing
  // too.
  if (valid == nullptr || !valid->is_bool()) throw missing_input("valid");
  return valid->as_bool();
}

const json::Array& report_findings(const json::Value& report) {
  const json::Value* findings = member_of(report, "findings");
  if (findings == nullptr || !findings->is_array()) throw missing_input("findings");
  return findings->items();
}

const json::Value& required_member(const json::Value& report, std::string_view name) {
  const json::Value* v = member_of(report, name);
  // Presence alone is required, so a member whose value is null passes.
  if (v == nullptr) throw missing_input(name);
  return *v;
}

const json::Value& finding_rule(const json::Value& finding) {
  const json::Value* rule = member_of(finding, "rule");
  // A finding that is not an object also ends here, because member_of returns nullptr for it.
  if (rule == nullptr) throw missing_input("findings[].rule");
  return *rule;
}

NextAction next_action(const json::Value& report) {
  // Findings are read before `valid`, so a report lacking both fails naming "findings". A passing
  // report still needs the array.
  const json::Array& findings = report_findings(report);
  const bool valid = report_valid(report);
  NextAction action;
  if (valid) {
    action.title.push_back(ReviewSegment::literal("Keep this result with your data"));
    action.body.push_back(ReviewSegment::literal("The declared contract passed on this dataset."));
    return action;
  }
  // A failing report with an empty findings array gets the rerun advice instead of a location.
  if (findings.empty()) {
    action.title.push_back(ReviewSegment::literal("Inspect the violations"));
    action.body.push_back(ReviewSegment::literal("Rerun with --max-samples 20 to include finding details."));
    return action;
  }
  // Only the first finding is used, and it must have a `rule` or the whole call fails.
  const json::Value& first = findings.front();
  const json::Value& rule = finding_rule(first);
  const json::Value* column = member_of(first, "column");
  const json::Value* row = member_of(first, "row");
  // Values become Value segments so they are escaped when rendered, while literals are written
  // unchanged. For example, column "age" and row 3 give the title "age · row 3"; an absent column
  // reads "Dataset" and an absent row reads an em dash.
  action.title.push_back(
      ReviewSegment::value(column != nullptr ? truncate_for_review(json_scalar_text(*column)) : "Dataset"));
  action.title.push_back(ReviewSegment::literal(" \u00b7 row "));
  action.title.push_back(ReviewSegment::value(row != nullptr ? truncate_for_review(json_scalar_text(*row)) : "\u2014"));
  action.body.push_back(ReviewSegment::literal("Inspect the "));
  action.body.push_back(ReviewSegment::value(truncate_for_review(json_scalar_text(rule))));
  action.body.push_back(ReviewSegment::literal(" rule in your contract. Rows are zero indexed."));
  return action;
}

std::string dataset_fingerprint_text(const json::Value& evidence) {
  static constexpr char kHex[] = "0123456789abcdef";
  const json::Value* dataset = member_of(evidence, "dataset");
  if (dataset == nullptr) throw missing_input("dataset");
  const json::Value* version = member_of(*dataset, "fingerprint_version");
  if (version == nullptr) throw missing_input("dataset.fingerprint_version");
  const json::Value* digest = member_of(*dataset, "fingerprint_digest");
  // An empty digest array is accepted and yields "cw-fp-<version>:" with nothing after the colon.
  if (digest == nullptr || !digest->is_array()) throw missing_input("dataset.fingerprint_digest");
  std::string out = "cw-fp-";
  // json_scalar_text renders the version, so the number 1 gives "1" and a string version appears
  // unquoted.
  out += json_scalar_text(*version);
  out += ':';
  for (const json::Value& item : digest->items()) {
    std::uint64_t byte = 0;
    // Every item must be a number from 0 to 255, or the whole call fails under the digest's name.
    // For example, [171, 5] gives "ab05".
    if (!plain_u64(item, byte) || byte > 255) throw missing_input("dataset.fingerprint_digest");
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::vector<std::string> never_evaluated_columns(const json::Value& report,
                                                 const std::vector<std::string>& column_names) {
  // The two arrays are read as parallel lists; a missing or non-array member reads as empty.
  const json::Array& counts = items_or_empty(report, "evaluated_columns");
  const json::Array& indices = items_or_empty(report, "evaluated_indices");
  std::vector<std::string> names;
  // Entries beyond the shorter array are ignored.
  const std::size_t n = std::min(counts.size(), indices.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t count = 0;
    // Only entries whose count reads as exactly 0 are kept; counts that are not numbers are
    // skipped.
    if (!plain_u64(counts[i], count) || count != 0) continue;
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
    // An unreadable index keeps the maximum value, so it always takes the fallback branch below.
    if (!plain_u64(indices[i], index)) index = std::numeric_limits<std::uint64_t>::max();
    if (index < column_names.size()) {
      names.push_back(column_names[index]);
    } else {
      // For example, index 7 with five known names gives "column 7".
      names.push_back("column " + std::to_string(index));
    }
  }
  return names;
}

}  // namespace cw::review
