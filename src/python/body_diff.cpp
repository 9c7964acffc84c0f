// diff_arrow. The spill policy and, with an output path, the output format
// are checked before the GIL is released, in that order; the diff itself
// runs without the GIL and its summary becomes the result dictionary.
#include <utility>

#include "diff/diff.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_diff_arrow(DiffArgs args) {
  DiffOptions options;
  options.spill = parse_spill_policy(args.spill);
  if (args.output_path) {
    options.output = DiffOutput{parse_diff_output_format(args.output_format), *args.output_path};
  }
  if (args.before_row_count_hint && args.after_row_count_hint) {
    options.row_count_hints = std::pair(*args.before_row_count_hint, *args.after_row_count_hint);
  }
  options.input_bytes_hint = args.input_bytes_hint;
  options.limits = args.limits;
  json::Value result = without_gil([&] {
    return diff_summary_to_value(
        run_diff(std::move(args.before), std::move(args.after), std::move(args.keys), options));
  });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
