// Where diff events go: counted, sampled for the result, and, when an
// output path is given, written to a JSON-lines or Arrow IPC file.
//
// The file is built under a temporary name (".tmp" + 6 letters/digits,
// mode 0600, exclusive) in the target's own directory, synced, and moved
// onto the target by one rename when the diff is complete; the directory
// is then synced so that the rename itself survives a crash. A sink that is
// dropped unfinished deletes its temporary file, so a diff that fails up to
// the rename leaves the target as it was; a failed sync of the directory
// after it leaves the complete output at the target and fails with Io.
// The directory is opened once, when the sink is, and the file is made,
// renamed and deleted through that descriptor: a directory moved or
// replaced during the diff gets the output, or nothing.
//
// JSON lines: {"kind":"changed","key":"7","columns":["a","b"]} and a line
// feed per event ("columns" only for changed events). Arrow IPC: the file
// format (64-byte alignment, metadata V5, no compression) with the fields
// kind (Utf8), key (Utf8) and columns_json (nullable Utf8, the JSON array
// text), one single-row batch per event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "lib/resource.h"

namespace cw {

enum class DiffOutputFormat : std::uint8_t { JsonLines, ArrowIpc };

struct DiffOutput {
  DiffOutputFormat format = DiffOutputFormat::JsonLines;
  std::string path;
};

struct ChangedSample {
  std::string key;
  std::vector<std::string> columns;
};

struct DiffMetrics {
  std::uint64_t partitions = 0;
  std::uint64_t temp_bytes = 0;
  std::uint64_t peak_memory_bytes = 0;
  std::uint64_t peak_temp_bytes = 0;
  std::uint64_t output_records = 0;
};

struct DiffSummary {
  std::vector<std::string> keys;
  std::uint64_t before_rows = 0;
  std::uint64_t after_rows = 0;
  std::uint64_t added_count = 0;
  std::uint64_t removed_count = 0;
  std::uint64_t changed_count = 0;
  std::vector<std::string> added_keys;
  std::vector<std::string> removed_keys;
  std::vector<ChangedSample> changed;
  bool truncated = false;
  DiffMetrics metrics;
};

// The schema of the Arrow IPC output.
std::shared_ptr<arrow::Schema> diff_output_schema();

class DiffOutputFile;

class DiffSink {
 public:
  // Opens the output (when given) and charges its buffers to `account`.
  // Throws EngineError::Io ("Diff output parent directory does not exist",
  // or the OS error), EngineError::Arrow, EngineError::ResourceLimit.
  DiffSink(std::vector<std::string> keys, std::uint64_t before_rows, std::uint64_t after_rows,
           std::uint64_t max_samples, std::optional<DiffOutput> output, AccountChain account);
  DiffSink(DiffSink&&) noexcept;
  DiffSink& operator=(DiffSink&&) noexcept;
  ~DiffSink();

  // Writes one event (kind "added", "changed" or "removed"); `columns` only
  // for changed events. Without an output this does nothing. Refuses the
  // event past max_output_records and charges its bytes to `temp`.
  void append_event(std::string_view kind, std::string_view key, const std::vector<std::string>* columns,
                    ChunkedReservation& temp);

  // Moves the output into place and hands back the summary. Throws
  // EngineError::Io when the output cannot be moved into place (the target
  // is left as it was) or when its directory cannot be synced after the
  // move ("Diff output is in place but its directory could not be synced:
  // ..."; the output stays at the target).
  DiffSummary finish(const DiffMetrics& metrics);

  // Whether a changed event's column list can be seen: by the output file
  // or by the samples.
  bool columns_visible() const;
  std::uint64_t output_records() const { return output_records_; }

  // Counting and sampling (the emit functions).
  friend void emit_added(DiffSink& sink, std::string_view display_key, ChunkedReservation& temp);
  friend void emit_removed(DiffSink& sink, std::string_view display_key, ChunkedReservation& temp);
  friend void emit_changed(DiffSink& sink, std::string_view display_key, std::vector<std::string> columns,
                           ChunkedReservation& temp);

 private:
  std::unique_ptr<DiffOutputFile> output_;
  std::vector<std::string> keys_;
  std::vector<std::string> added_keys_, removed_keys_;
  std::vector<ChangedSample> changed_;
  std::vector<ResourceReservation> added_reservations_, removed_reservations_, changed_reservations_;
  AccountChain account_;
  std::uint64_t before_rows_ = 0, after_rows_ = 0;
  std::uint64_t max_samples_ = 0;
  std::uint64_t added_count_ = 0, removed_count_ = 0, changed_count_ = 0;
  std::uint64_t max_output_records_ = 0;
  std::uint64_t output_records_ = 0;
};

// Count the event, write it, and keep it among the samples when it is one
// of the max_samples smallest display keys (by bytes).
void emit_added(DiffSink& sink, std::string_view display_key, ChunkedReservation& temp);
void emit_removed(DiffSink& sink, std::string_view display_key, ChunkedReservation& temp);
void emit_changed(DiffSink& sink, std::string_view display_key, std::vector<std::string> columns,
                  ChunkedReservation& temp);

// Keeps `list` sorted by bytes and at most `limit` long; `reservations`
// runs parallel to it.
void insert_bounded_sample(std::vector<std::string>& list, std::vector<ResourceReservation>& reservations,
                           std::string key, ResourceReservation reservation, std::uint64_t limit);

}  // namespace cw
