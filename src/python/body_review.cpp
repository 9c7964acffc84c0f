// review_html_json and review_markdown_json. The renderers work on JSON text
// alone and are quick, so the GIL stays held for the whole call.
#include "python/bodies.h"
#include "review/render.h"

namespace cw::py {

PyObject* body_review_html_json(ReviewHtmlArgs args) {
  const std::string page =
      review::render_review(args.report_json, args.evidence_json, args.contract_json, args.label, args.column_names);
  return text_to_python(page);
}

PyObject* body_review_markdown_json(ReviewMarkdownArgs args) {
  const std::string summary =
      review::render_review(args.report_json, args.evidence_json, std::nullopt, args.label, args.column_names);
  return text_to_python(summary);
}

}  // namespace cw::py
