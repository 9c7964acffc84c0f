// Spilled partitioning: one side of a diff read once and written, row by
// row, into 64 partition files chosen by the BLAKE3 hash of each row's key
// bytes, so that equal keys of both sides meet in files of the same number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "diff/row.h"
#include "lib/arrow_util.h"
#include "lib/resource.h"
#include "lib/run_context.h"
#include "lib/spill_area.h"

namespace cw {

inline constexpr std::size_t kDiffPartitions = 64;
// A partition record is never larger than this, whatever the memory limit.
inline constexpr std::uint64_t kDiffMaxRecordBytes = 67108864;

struct SidePartitions {
  std::vector<SchemaFieldSummary> summary;
  std::vector<std::filesystem::path> paths;  // file k holds partition k
  Digest32 schema_digest{};
  std::uint64_t rows = 0;
};

// min(max_memory_bytes, 64 MiB).
std::uint64_t diff_max_record_bytes(const ResourceLimits& limits);

// Partitions one side (`reader` is consumed) into 64 new files of `area`.
// Temporary storage goes to `temp` (shared by both sides and the output),
// memory to the run's chain. The run's flag is polled after every read
// that gives a batch or an error.
SidePartitions partition_diff_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys,
                                   const SpillArea& area, const RunContext& run, ChunkedReservation& temp);

}  // namespace cw
