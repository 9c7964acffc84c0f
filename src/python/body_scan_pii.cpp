// scan_pii_arrow: the options are checked and the key is made while the GIL
// is held; the scan runs without it.
#include <utility>

#include "analysis/pii_scan.h"
#include "lib/wipe.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_scan_pii_arrow(ScanPiiArgs args) {
  // The key text is wiped from this copy once it has been read, whatever
  // the outcome.
  const WipeOnExit wipe_key(args.fingerprint_key);
  const PiiFingerprintKey key = resolve_pii_key(args.fingerprint_mode, args.fingerprint_key, args.key_id);
  json::Value result =
      without_gil([&] { return pii_scan_result_to_value(scan_pii(std::move(args.source), args.max_findings, key)); });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
