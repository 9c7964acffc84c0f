// suggest_arrow: the option checks, the scan and the draft are built
// without the GIL; the document comes back as a dictionary.
#include <utility>

#include "analysis/suggest.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_suggest_arrow(SuggestArgs args) {
  SuggestOptions options;
  options.max_memory_bytes = args.max_memory_bytes;
  options.max_temp_bytes = args.max_temp_bytes;
  options.max_categories = args.max_categories;
  options.range_tolerance = args.range_tolerance;
  options.infer_uniqueness = args.infer_uniqueness;
  options.infer_categories = args.infer_categories;
  options.infer_required = args.infer_required;
  options.infer_ranges = args.infer_ranges;
  options.infer_row_count = args.infer_row_count;
  options.row_count_hint = args.row_count_hint;
  json::Value document = without_gil([&] { return suggest_contract(std::move(args.source), options); });
  return json_value_to_python(std::move(document));
}

}  // namespace cw::py
