// The review pages of the front door: review_html_json and
// review_markdown_json. They work on JSON text alone and are quick, so the
// module calls them with the interpreter lock held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cw::api {

// The offline HTML page of a report, its evidence and its contract.
std::string review_html(std::string_view report_json, std::string_view evidence_json, std::string_view contract_json,
                        std::string_view label, const std::vector<std::string>& column_names);
// The Markdown summary of a report and its evidence, for a CI log.
std::string review_markdown(std::string_view report_json, std::string_view evidence_json, std::string_view label,
                            const std::vector<std::string>& column_names);

}  // namespace cw::api
