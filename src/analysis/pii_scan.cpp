/*
 * Implements the personal-data scan: the fingerprint key, value fingerprints, the single pass over
 * a stream and its JSON form. resolve_pii_key checks the mode options and builds the key; scan_pii
 * then tests each non-null cell in row-major order, counting every finding with saturating adds
 * and fingerprinting only those it keeps; pii_scan_result_to_value renders the result. The key
 * object copies its 32 bytes and wipes them when destroyed, and the temporary key buffers are
 * wiped on every exit, throws included.
 */
#include "analysis/pii_scan.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "analysis/stream.h"
#include "encoding/array_access.h"
#include "encoding/cell_display.h"
#include "evidence/keys.h"
#include "lib/digest.h"
#include "lib/digest_tags.h"
#include "lib/error.h"
#include "lib/os_random.h"
#include "lib/arrow_util.h"
#include "lib/saturating.h"
#include "lib/text.h"
#include "lib/wipe.h"

namespace cw {

namespace {

// A hash of the id tag keyed with the run's own key, cut to 16 hex digits (8 bytes) after "run:".
std::string unlinkable_key_id(const std::uint8_t key[32]) {
  Blake3 h(key);
  h.update_tag(tags::kPiiKeyIdV2);
  return "run:" + to_hex(h.finalize()).substr(0, 16);
}

// One column of the current batch as the scan reads it.
struct ScanColumn {
  // Empty until a batch emplaces it; rebuilt for every batch because it reads that batch's column
  // data.
  std::optional<CellDisplay> display;
  Validity valid;
  bool numeric = false;
};

}  // namespace

const char* pii_fingerprint_mode_name(PiiFingerprintMode mode) {
  return mode == PiiFingerprintMode::Stable ? "stable" : "unlinkable";
}

PiiFingerprintKey::PiiFingerprintKey(PiiFingerprintMode mode, const std::uint8_t bytes[32], std::string key_id)
    : mode_(mode), key_id_(std::move(key_id)) {
  // Copies exactly 32 bytes, so the caller may wipe its own buffer once this returns.
  std::memcpy(bytes_.data(), bytes, 32);
}

PiiFingerprintKey::~PiiFingerprintKey() { wipe_bytes(bytes_.data(), bytes_.size()); }

PiiFingerprintKey resolve_pii_key(std::string_view mode, const std::optional<std::string>& fingerprint_key,
                                  const std::optional<std::string>& key_id) {
  if (mode == "stable") {
    if (!fingerprint_key) throw EngineError::invalid_contract("stable PII mode requires a 32-byte fingerprint_key");
    if (!key_id) throw EngineError::invalid_contract("stable PII mode requires key_id");
    std::vector<std::uint8_t> decoded;
    const WipeOnExit wipe(decoded);
    // The key text rule of receipt keys; its failure is reported in the
    // scan's own words, which never quote the key.
    if (base64_decode_to_vec(*fingerprint_key, decoded) || decoded.size() != 32) {
      throw EngineError::invalid_contract("stable PII fingerprint_key must encode exactly 32 bytes");
    }
    if (text::is_blank(*key_id)) {
      throw EngineError::invalid_contract("stable PII fingerprints require a non-empty key_id");
    }
    // The constructor copies the bytes before the guard above wipes decoded.
    return PiiFingerprintKey(PiiFingerprintMode::Stable, decoded.data(), *key_id);
  }
  if (mode == "unlinkable") {
    if (fingerprint_key || key_id) {
      throw EngineError::invalid_contract("unlinkable PII mode does not accept fingerprint_key or key_id");
    }
    std::uint8_t key[32];
    const WipeOnExit wipe(key, sizeof key);
    const std::string failure = fill_os_random(key, sizeof key);
    // fill_os_random returns an empty text on success, else the failure message.
    if (!failure.empty()) throw EngineError::invalid_contract(failure);
    return PiiFingerprintKey(PiiFingerprintMode::Unlinkable, key, unlinkable_key_id(key));
  }
  // Quotes only the mode text, never a key.
  throw EngineError::invalid_contract("Unsupported PII fingerprint_mode `" + std::string(mode) +
                                      "`; expected stable or unlinkable");
}

std::string pii_value_fingerprint(const PiiFingerprintKey& key, std::string_view text) {
  Blake3 h(key.bytes());
  h.update_tag(tags::kPrivacyV2);
  h.update(text);
  return std::string(tags::kPiiFingerprintV2Prefix) + to_hex(h.finalize());
}

PiiScanResult scan_pii(RecordBatchReaderPtr reader, std::uint64_t max_findings, const PiiFingerprintKey& key) {
  PiiSearchers searchers(builtin_pii_regexes());
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  // Findings name their column.
  require_utf8_field_names(*schema);
  const auto width = static_cast<std::size_t>(schema->num_fields());
  // Worked out once, since every batch is checked below against this schema.
  std::vector<bool> numeric(width);
  for (std::size_t j = 0; j < width; ++j)
    numeric[j] = is_numeric_pii_column(*schema->field(static_cast<int>(j))->type());

  PiiScanResult result;
  result.fingerprint_mode = key.mode();
  result.key_id = key.key_id();
  const BatchChecks checks{*schema, "record batch schema changed during PII scanning"};
  std::vector<ScanColumn> columns(width);
  // Reused across cells; the view that text() returns may point into it, so each view is used
  // before the next text() call.
  std::string scratch;
  while (auto batch = next_checked_batch(*reader, checks)) {
    for (std::size_t j = 0; j < width; ++j) {
      const auto& data = batch->column_data(static_cast<int>(j));
      columns[j].display.emplace(data);
      columns[j].valid = Validity(*data);
      columns[j].numeric = numeric[j];
    }
    const std::int64_t n = batch->num_rows();
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::size_t j = 0; j < width; ++j) {
        const ScanColumn& c = columns[j];
        if (c.valid.null(r)) continue;
        const std::string_view text = c.display->text(r, scratch);
        const auto found = detect_pii_value(searchers, text, c.numeric);
        if (!found) continue;
        auto& count = result.counts_by_kind[static_cast<std::size_t>(found->kind)];
        count = saturating_add(count, 1);
        result.finding_count = saturating_add(result.finding_count, 1);
        // Counted but not kept or fingerprinted; with max_findings 0 no finding is kept.
        if (result.findings.size() >= max_findings) continue;
        // The row over the whole stream is the rows of earlier batches plus r; e.g. after batches
        // of 100 and 50 rows, row 3 of the third batch is 153.
        result.findings.push_back(PiiFinding{found->kind, found->confidence, schema->field(static_cast<int>(j))->name(),
                                             saturating_add(result.scanned_rows, static_cast<std::uint64_t>(r)),
                                             pii_value_fingerprint(key, text)});
      }
    }
    // Added only after the batch, so the offsets above see only earlier batches.
    result.scanned_rows = saturating_add(result.scanned_rows, static_cast<std::uint64_t>(n));
  }
  reader.reset();
  result.detected = result.finding_count > 0;
  // True only when some counted finding was not kept.
  result.truncated = result.findings.size() < result.finding_count;
  return result;
}

json::Value pii_scan_result_to_value(const PiiScanResult& result) {
  json::Value counts = json::Value::object();
  for (int k = 0; k < kPiiKindCount; ++k) {
    const std::uint64_t count = result.counts_by_kind[static_cast<std::size_t>(k)];
    // Kinds with no finding are left out; the rest are visited in PiiKind order.
    if (count > 0) counts.set(pii_kind_name(static_cast<PiiKind>(k)), json::Value::number(count));
  }
  json::Value findings = json::Value::array();
  for (const PiiFinding& f : result.findings) {
    json::Value finding = json::Value::object();
    finding.set("kind", json::Value::string(pii_kind_name(f.kind)));
    finding.set("confidence", json::Value::string(pii_confidence_name(f.confidence)));
    finding.set("column", json::Value::string(f.column));
    finding.set("row", json::Value::number(f.row));
    finding.set("value_fingerprint", json::Value::string(f.value_fingerprint));
    findings.push(std::move(finding));
  }
  json::Value out = json::Value::object();
  out.set("detected", json::Value::boolean(result.detected));
  out.set("scanned_rows", json::Value::number(result.scanned_rows));
  out.set("finding_count", json::Value::number(result.finding_count));
  out.set("counts_by_kind", std::move(counts));
  out.set("truncated", json::Value::boolean(result.truncated));
  out.set("findings", std::move(findings));
  out.set("fingerprint_mode", json::Value::string(pii_fingerprint_mode_name(result.fingerprint_mode)));
  out.set("key_id", json::Value::string(result.key_id));
  return out;
}

}  // namespace cw
