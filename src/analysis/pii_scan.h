// The personal-data scan: reads a stream once and reports which cells look
// like personal data (analysis/pii_detect.h), without ever returning a
// detected value. Each kept finding carries a value fingerprint instead:
// "cw-pii-v2:" + the hex of a keyed BLAKE3 hash of the domain tag
// "corbelwick:privacy:v2" (with its zero byte) and the untrimmed cell text,
// under a 32-byte key that the caller supplies (stable mode, fingerprints
// comparable across calls) or that the call draws at random and forgets
// (unlinkable mode). The key lives for the call only and is wiped with it.
//
// Every finding is counted; at most max_findings are kept, the first in
// row-major order (rows in stream order, columns in schema order within a
// row). A finding past that bound costs no fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/pii_detect.h"
#include "json/value.h"
#include "lib/arrow_util.h"

namespace cw {

enum class PiiFingerprintMode : std::uint8_t { Unlinkable = 0, Stable = 1 };
const char* pii_fingerprint_mode_name(PiiFingerprintMode mode);  // "unlinkable", "stable"

// The key of one scan and the id returned with its fingerprints.
class PiiFingerprintKey {
 public:
  PiiFingerprintKey(PiiFingerprintMode mode, const std::uint8_t bytes[32], std::string key_id);
  PiiFingerprintKey(const PiiFingerprintKey&) = delete;
  PiiFingerprintKey& operator=(const PiiFingerprintKey&) = delete;
  ~PiiFingerprintKey();

  PiiFingerprintMode mode() const { return mode_; }
  const std::uint8_t* bytes() const { return bytes_.data(); }
  const std::string& key_id() const { return key_id_; }

 private:
  PiiFingerprintMode mode_;
  std::array<std::uint8_t, 32> bytes_{};
  std::string key_id_;
};

// Checks the options and makes the key (EngineError::InvalidContract with
// the option's message). Stable mode needs a key text of exactly 32 bytes
// and a key id that is not blank, returned unchanged; unlinkable mode takes
// neither, draws the key from the operating system and derives the id
// "run:" + 16 hex digits of a keyed hash of "corbelwick:pii-key-id:v2".
// Messages never quote the key text.
PiiFingerprintKey resolve_pii_key(std::string_view mode, const std::optional<std::string>& fingerprint_key,
                                  const std::optional<std::string>& key_id);

struct PiiFinding {
  PiiKind kind;
  PiiConfidence confidence;
  std::string column;
  std::uint64_t row;  // over the whole stream
  std::string value_fingerprint;
};

struct PiiScanResult {
  bool detected = false;
  std::uint64_t scanned_rows = 0;
  std::uint64_t finding_count = 0;
  std::array<std::uint64_t, kPiiKindCount> counts_by_kind{};  // by PiiKind
  bool truncated = false;
  std::vector<PiiFinding> findings;
  PiiFingerprintMode fingerprint_mode = PiiFingerprintMode::Unlinkable;
  std::string key_id;
};

// Reads the stream once (released whatever the outcome).
PiiScanResult scan_pii(RecordBatchReaderPtr reader, std::uint64_t max_findings, const PiiFingerprintKey& key);

// "cw-pii-v2:" + 64 hex digits of the text under the key.
std::string pii_value_fingerprint(const PiiFingerprintKey& key, std::string_view text);

// {"counts_by_kind" (kinds with a finding only), "detected", "finding_count",
// "findings": [{"column", "confidence", "kind", "row", "value_fingerprint"}],
// "fingerprint_mode", "key_id", "scanned_rows", "truncated"}.
json::Value pii_scan_result_to_value(const PiiScanResult& result);

}  // namespace cw
