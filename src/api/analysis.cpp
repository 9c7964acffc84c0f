/*
 * These are thin wrappers that run each engine analysis on the moved-in readers and turn its
 * result into a JSON value. suggest already returns one, so it passes it through unchanged.
 */
#include "api/analysis.h"

#include <utility>

namespace cw::api {

json::Value profile(RecordBatchReaderPtr source, const ProfileOptions& options) {
  return profile_result_to_value(profile_stream(std::move(source), options));
}

json::Value suggest(RecordBatchReaderPtr source, const SuggestOptions& options) {
  return suggest_contract(std::move(source), options);
}

// Qualifying cw::scan_pii makes the call reach the engine function rather than this wrapper of the
// same name.
json::Value scan_pii(RecordBatchReaderPtr source, std::uint64_t max_findings, const PiiFingerprintKey& key) {
  return pii_scan_result_to_value(cw::scan_pii(std::move(source), max_findings, key));
}

json::Value detect_leakage(RecordBatchReaderPtr train, RecordBatchReaderPtr test, std::vector<std::string> keys,
                           const LeakageOptions& options) {
  return leakage_result_to_value(cw::detect_leakage(std::move(train), std::move(test), std::move(keys), options));
}

}  // namespace cw::api
