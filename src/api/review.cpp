/*
 * Both review pages come from one renderer, review::render_review, with the same report, evidence,
 * label and column names; the HTML page also passes the contract text.
 */
#include "api/review.h"

#include <optional>

#include "review/render.h"

namespace cw::api {

std::string review_html(std::string_view report_json, std::string_view evidence_json, std::string_view contract_json,
                        std::string_view label, const std::vector<std::string>& column_names) {
  return review::render_review(report_json, evidence_json, contract_json, label, column_names);
}

std::string review_markdown(std::string_view report_json, std::string_view evidence_json, std::string_view label,
                            const std::vector<std::string>& column_names) {
  // No contract is passed here: the renderer receives nullopt where review_html passes the
  // contract text.
  return review::render_review(report_json, evidence_json, std::nullopt, label, column_names);
}

}  // namespace cw::api
