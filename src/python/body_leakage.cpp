// detect_leakage_arrow: everything after the argument conversion runs
// without the GIL.
#include <utility>

#include "analysis/leakage.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_detect_leakage_arrow(LeakageArgs args) {
  json::Value result = without_gil([&] {
    LeakageOptions options;
    options.max_samples = args.max_samples;
    options.max_memory_bytes = args.max_memory_bytes;
    options.max_temp_bytes = args.max_temp_bytes;
    return leakage_result_to_value(
        detect_leakage(std::move(args.train), std::move(args.test), std::move(args.keys), options));
  });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
