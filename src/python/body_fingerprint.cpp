// fingerprint_arrow and benchmark_fingerprint_arrow. The version is checked
// before the GIL is released, so a bad version never reads the source.
#include <utility>

#include "encoding/fingerprint.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_fingerprint_arrow(FingerprintArgs args) {
  const std::uint8_t version = parse_fingerprint_version(args.version);
  std::string text = without_gil([&] { return fingerprint_text(std::move(args.source), version); });
  return text_to_python(text);
}

PyObject* body_benchmark_fingerprint_arrow(FingerprintArgs args) {
  const std::uint8_t version = parse_fingerprint_version(args.version);
  json::Value result = without_gil([&] { return benchmark_fingerprint(std::move(args.source), version); });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
