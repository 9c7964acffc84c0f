// The analyses of the front door: profile_arrow, suggest_arrow,
// scan_pii_arrow and detect_leakage_arrow.
//
// The caller fills the engine's options; the texts among them (the
// distinct mode, the fingerprint mode and key) are read with the parsers
// below, before any data is read. Every function reads its streams once,
// on the calling thread, and never touches the interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/leakage.h"
#include "analysis/pii_scan.h"
#include "analysis/profile.h"
#include "analysis/suggest.h"
#include "json/value.h"
#include "lib/arrow_util.h"

namespace cw::api {

using cw::parse_distinct_mode;
using cw::resolve_pii_key;

// Per column null counts, minimum and maximum, and the exact distinct count
// when asked.
json::Value profile(RecordBatchReaderPtr source, const ProfileOptions& options);
// A draft version 2 contract inferred from the data.
json::Value suggest(RecordBatchReaderPtr source, const SuggestOptions& options);
// Personal data found in text cells, each finding with a keyed fingerprint
// of the value.
json::Value scan_pii(RecordBatchReaderPtr source, std::uint64_t max_findings, const PiiFingerprintKey& key);
// The exact overlap of a training and a test set, by `keys` or (none given)
// by full row.
json::Value detect_leakage(RecordBatchReaderPtr train, RecordBatchReaderPtr test, std::vector<std::string> keys,
                           const LeakageOptions& options);

}  // namespace cw::api
