// Row comparison: which keys were added, removed or changed between the
// two sides, in memory (both sides loaded whole) or one pair of partition
// files at a time. Events go to the sink as they are found; the in-memory
// walk gives added and changed keys in ascending order of the after key
// bytes, then removed keys in ascending order of the before key bytes; a
// partition pair gives added and changed keys in the after file's order,
// then its removed keys in ascending key-byte order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diff/key_table.h"
#include "diff/row.h"
#include "diff/sink.h"
#include "lib/arrow_util.h"
#include "lib/resource.h"
#include "lib/run_context.h"

namespace cw {

// One side read whole. Its batches stay referenced, so cells are read in
// place. A batch that does not fill a window of rows is copied as it is
// read (gathered with the next ones into one), and so is a larger one whose
// buffers reach far past its rows, so that a slice does not keep alive the
// larger batch it was cut from; each kept batch is charged what it adds to
// what the side holds (its objects, the bytes of its buffers not held
// already), and a batch copied by itself is charged before it is copied.
// The before side keeps, per row, its key bytes in one record of a key
// map; the after side is matched against that map while it is read, so
// each after row is looked up once and its cells compared there with those
// of the before row, in place, and only its added and changed keys are
// kept. What a side holds is what it is charged: its batches, its records
// and lists as they grow, the key map's slots.
struct LoadedDiffSide {
  struct Found {
    std::string_view key;      // after key bytes
    std::uint64_t after_row;   // row number on the after side
    std::uint64_t before_row;  // 0 for an added key, else the changed before row + 1
  };

  std::vector<SchemaFieldSummary> summary;
  std::uint64_t rows = 0;
  std::vector<int> key_columns;
  std::vector<DiffBatch> batches;
  std::vector<std::uint64_t> batch_starts;  // first row number of each batch
  AccountChain account;
  std::optional<ChunkedReservation> memory;
  // Before side: the kept rows and the key map over them (which also takes
  // the after keys that no before row has, to find repeated after keys).
  std::unique_ptr<diff_detail::ByteArena> arena;
  std::unique_ptr<diff_detail::KeyTable> table;
  // After side: the added and changed keys, in the order they were met.
  std::unique_ptr<diff_detail::ByteArena> found_keys;
  std::vector<Found> found;

  // (batch index, row in batch) of a row number.
  std::pair<std::size_t, std::int64_t> locate(std::uint64_t row) const;
};

// Reads every batch of `reader` (consumed) into the before side's key map,
// charging each kept batch, each row's record, and the map's slots as it
// grows, to a child account of the run's chain. The run's flag is polled after every
// read that gives a batch or an error. Throws MissingColumn, Cancelled,
// Arrow, SchemaMismatch, DuplicateKey (the later row's display key),
// CorruptData (a display key that is not valid UTF-8), the encoder's
// errors, ResourceLimit.
LoadedDiffSide load_before_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys,
                                const RunContext& run);

// The same for the after side, each row looked up in `before` (whose rows
// it marks as met; its map also takes the after keys it lacks, and charges
// its growth to the before side). Its schema may still differ from the
// before side's: the caller compares the summaries before it uses what was
// found.
LoadedDiffSide load_after_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys, const RunContext& run,
                               LoadedDiffSide& before);

// The in-memory events: added and changed keys in ascending order of the
// after key bytes, then removed keys in ascending order of the before key
// bytes.
void emit_loaded_diff(const LoadedDiffSide& before, const LoadedDiffSide& after,
                      const std::vector<std::string>& column_names, DiffSink& sink, ChunkedReservation& temp,
                      const RunContext& run);

// Compares the partition files of one partition number.
void diff_partition_pair(const std::filesystem::path& before_path, const std::filesystem::path& after_path,
                         const Digest32& schema_digest, std::uint64_t max_record_bytes, std::uint32_t column_count,
                         const std::vector<std::string>& column_names, const RunContext& run, ChunkedReservation& temp,
                         DiffSink& sink);

}  // namespace cw
