// profile_arrow: the distinct mode is checked before the GIL is released,
// so an unknown mode never reads the source.
#include <utility>

#include "analysis/profile.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_profile_arrow(ProfileArgs args) {
  ProfileOptions options;
  options.distinct = parse_distinct_mode(args.distinct);
  options.row_count_hint = args.row_count_hint;
  options.max_memory_bytes = args.max_memory_bytes;
  options.max_temp_bytes = args.max_temp_bytes;
  json::Value result =
      without_gil([&] { return profile_result_to_value(profile_stream(std::move(args.source), options)); });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
