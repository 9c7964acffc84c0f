// Train/test leakage: how many rows of a test dataset also occur in a
// training dataset. Every row of each side becomes a 32-byte BLAKE3 row
// identity over its key columns (key mode) or over all its columns
// (full-row mode); each side's identities go into an exact distinct state
// that stays within the call's memory budget by spilling sorted runs, and
// the two states are then merged in identity order and intersected.
//
// An identity is the plain BLAKE3 hash of the mode's domain tag and, per
// selected column at position p: p (u64 LE), the field name and the type's
// display text (each u64 LE length + bytes), one nullable byte (1/0), and
// the cell's canonical bytes (u64 LE length + bytes; a null cell is 0x00).
// It depends on nothing but the row, so batch boundaries leave no trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"
#include "lib/arrow_util.h"
#include "lib/digest.h"

namespace cw {

enum class LeakageMode : std::uint8_t { Key = 0, FullRow = 1 };
const char* leakage_mode_name(LeakageMode mode);  // "key", "full_row"

struct LeakageOptions {
  std::uint64_t max_samples = 0;
  std::uint64_t max_memory_bytes = 0;
  std::uint64_t max_temp_bytes = 0;
};

struct LeakageResult {
  bool detected = false;
  LeakageMode mode = LeakageMode::FullRow;
  std::vector<std::string> keys;  // as given; empty in full-row mode
  std::uint64_t train_rows = 0;
  std::uint64_t test_rows = 0;
  std::uint64_t overlap_count = 0;  // distinct identities on both sides
  double train_overlap_rate = 0.0;  // overlap_count / distinct training identities
  double test_overlap_rate = 0.0;
  std::vector<Digest32> samples;  // the smallest common identities, ascending
  bool truncated = false;
};

// Keys empty: full-row mode (the two schemas must be equal); else key mode
// (each key must exist on both sides with equal type and nullability).
// Reads the training stream to its end, then the test stream, each once.
// The spill directory, states and accounts of the call are gone when this
// returns, whatever the outcome.
LeakageResult detect_leakage(RecordBatchReaderPtr train, RecordBatchReaderPtr test, std::vector<std::string> keys,
                             const LeakageOptions& options);

// {"detected", "keys", "mode", "overlap_count", "sample_fingerprints" (64
// hex digits each), "test_overlap_rate", "test_rows", "train_overlap_rate",
// "train_rows", "truncated"}.
json::Value leakage_result_to_value(const LeakageResult& result);

}  // namespace cw
