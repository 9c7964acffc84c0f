// diff_arrow: a key-based comparison of two datasets.
//
// Each key found only in `after` is "added", only in `before` "removed",
// and in both with different cells "changed" (with the names of the
// differing columns). Both sides are held in memory when the caller's
// hints show that they fit in three quarters of max_memory_bytes, else
// (or without hints) each side is split by key into 64 partition files in
// a spill directory and the files are compared pair by pair. Events go to
// an optional JSON-lines or Arrow IPC file; the result counts them and
// keeps bounded samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diff/sink.h"
#include "json/value.h"
#include "lib/arrow_util.h"
#include "lib/cancel.h"
#include "lib/resource.h"

namespace cw {

enum class SpillPolicy : std::uint8_t { Auto, Never };

struct DiffOptions {
  // Present only when both row-count hints are given.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> row_count_hints;
  std::optional<std::uint64_t> input_bytes_hint;
  std::optional<DiffOutput> output;
  CancelFlag cancel;
  ResourceLimits limits;
  SpillPolicy spill = SpillPolicy::Auto;
};

// "auto" or "never", byte for byte; else EngineError::InvalidContract.
SpillPolicy parse_spill_policy(std::string_view text);
// "jsonl", "arrow" or "ipc", byte for byte; else EngineError::InvalidContract.
DiffOutputFormat parse_diff_output_format(std::string_view text);

// Whether the diff runs in memory: always under Never; under Auto only when
// all three hints are given and twice the input bytes plus (32 per column +
// 256) per row fits in three quarters of max_memory_bytes (all saturating).
bool diff_runs_in_memory(const DiffOptions& options, std::uint64_t columns);

// Runs the whole diff; both readers are consumed.
DiffSummary run_diff(RecordBatchReaderPtr before, RecordBatchReaderPtr after, std::vector<std::string> keys,
                     const DiffOptions& options);

// The result object: counts, samples, keys, metrics and "truncated".
json::Value diff_summary_to_value(const DiffSummary& summary);

}  // namespace cw
