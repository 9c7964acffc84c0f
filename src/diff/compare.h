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
#include "lib/cancel.h"
#include "lib/resource.h"

namespace cw {

// One side read whole. Its batches stay referenced, so cells are read in
// place; the key map holds, per row, a reference to its batch row and (on
// the side that is looked up) its key and canonical cells in one record.
struct LoadedDiffSide {
  std::vector<SchemaFieldSummary> summary;
  std::uint64_t rows = 0;
  std::vector<int> key_columns;
  std::vector<DiffBatch> batches;
  std::vector<std::uint64_t> batch_starts;  // first row number of each batch
  std::unique_ptr<diff_detail::ByteArena> arena;
  std::unique_ptr<diff_detail::KeyTable> table;
  AccountChain account;
  std::optional<ChunkedReservation> memory;
  bool keeps_rows = false;

  // (batch index, row in batch) of a row number.
  std::pair<std::size_t, std::int64_t> locate(std::uint64_t row) const;
};

// Reads every batch of `reader` (consumed) and builds the side's key map,
// charging each row's accounted size to a child account of `root`. With
// `keep_rows`, each row's key and cells are kept for lookups from the
// other side. Throws MissingColumn, Cancelled, Arrow, SchemaMismatch,
// DuplicateKey (the later row's display key), the encoder's errors,
// ResourceLimit.
LoadedDiffSide load_diff_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys,
                              const AccountChain& root, const CancelFlag& cancel, bool keep_rows,
                              std::optional<std::uint64_t> row_count_hint);

// The in-memory walk; `before` must have been loaded with keep_rows.
void compare_loaded_sides(const LoadedDiffSide& before, const LoadedDiffSide& after,
                          const std::vector<std::string>& column_names, DiffSink& sink, ChunkedReservation& temp,
                          const CancelFlag& cancel);

// Compares the partition files of one partition number.
void diff_partition_pair(const std::filesystem::path& before_path, const std::filesystem::path& after_path,
                         const Digest32& schema_digest, std::uint64_t max_record_bytes, std::uint32_t column_count,
                         const std::vector<std::string>& column_names, const AccountChain& root,
                         ChunkedReservation& temp, DiffSink& sink, const CancelFlag& cancel);

}  // namespace cw
