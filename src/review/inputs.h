// What the review pages read of a stored report and its evidence. The
// documents need not come from this system: only the members read here
// matter, each is read when its part of a page is written, and a missing
// required member fails with "Review input is missing `{member}`".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "lib/error.h"
#include "review/text.h"

namespace cw::review {

// "Review input is missing `{member}`".
EngineError missing_input(std::string_view member);

// The member of exactly that name, or nullptr (also when `value` is not an
// object).
const json::Value* member_of(const json::Value& value, std::string_view name);

// The report's boolean `valid`, its `findings` array, and the presence of
// any other member; each fails with the missing-input error of its name.
bool report_valid(const json::Value& report);
const json::Array& report_findings(const json::Value& report);
const json::Value& required_member(const json::Value& report, std::string_view name);

// A finding's `rule`; a finding that is not an object or has no `rule`
// fails with "findings[].rule".
const json::Value& finding_rule(const json::Value& finding);

// The "Start here" advice, derived from `valid` alone and, for a failing
// report, its first finding.
struct NextAction {
  std::vector<ReviewSegment> title;
  std::vector<ReviewSegment> body;
};
NextAction next_action(const json::Value& report);

// "cw-fp-" + the fingerprint version's display text + ":" + the digest
// bytes in lower-case hexadecimal, from the evidence's `dataset`.
std::string dataset_fingerprint_text(const json::Value& evidence);

// Names of the columns whose rules evaluated no value, in report order;
// an index beyond `column_names` reads "column {index}".
std::vector<std::string> never_evaluated_columns(const json::Value& report,
                                                 const std::vector<std::string>& column_names);

}  // namespace cw::review
