#include "diff/partition.h"

#include <algorithm>
#include <exception>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "diff/partition_file.h"
#include "encoding/checked_batches.h"
#include "lib/arrow_util.h"
#include "lib/blake3_many.h"
#include "lib/error.h"

namespace cw {
namespace {

// Encoded rows of one group of a batch, with their digests and partitions.
struct RowGroup {
  static constexpr std::int64_t kRows = 64;
  DiffRow rows[kRows];
  std::uint8_t partitions[kRows] = {};
  std::string frames;
  std::size_t frame_ends[kRows] = {};
  const std::uint8_t* inputs[kRows] = {};
  std::size_t lengths[kRows] = {};
  Digest32 hashes[kRows];

  // Encodes rows [r0, r1) until one fails (its error is left in `failed`);
  // returns how many were encoded, digested and given a partition.
  std::size_t encode(const DiffBatch& db, const std::vector<int>& key_columns, std::int64_t r0, std::int64_t r1,
                     std::exception_ptr& failed) {
    std::size_t n = 0;
    frames.clear();
    try {
      for (std::int64_t r = r0; r < r1; ++r, ++n) {
        DiffRow& row = rows[n];
        db.encode_key(key_columns, r, row.key, row.display_key);
        db.encode_values(r, row.values);
        append_diff_row_frame(row.values, frames);
        frame_ends[n] = frames.size();
      }
    } catch (const EngineError&) {
      failed = std::current_exception();
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t from = i == 0 ? 0 : frame_ends[i - 1];
      inputs[i] = reinterpret_cast<const std::uint8_t*>(frames.data()) + from;
      lengths[i] = frame_ends[i] - from;
    }
    blake3_hash_many_short(inputs, lengths, n, hashes);
    for (std::size_t i = 0; i < n; ++i) {
      rows[i].digest = hashes[i];
      inputs[i] = reinterpret_cast<const std::uint8_t*>(rows[i].key.data());
      lengths[i] = rows[i].key.size();
    }
    blake3_hash_many_short(inputs, lengths, n, hashes);
    for (std::size_t i = 0; i < n; ++i) partitions[i] = static_cast<std::uint8_t>(hashes[i][0] & 63);
    return n;
  }
};

}  // namespace

std::uint64_t diff_max_record_bytes(const ResourceLimits& limits) {
  return std::min(limits.max_memory_bytes, kDiffMaxRecordBytes);
}

SidePartitions partition_diff_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys,
                                   const SpillArea& area, const RunContext& run, ChunkedReservation& temp) {
  const AccountChain& account = run.chain;
  if (!reader) internal_fault("diff side without a stream");
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  const std::vector<int> key_columns = resolve_key_columns(*schema, keys);
  SidePartitions out;
  out.summary = summarize_schema_fields(*schema);
  out.schema_digest = diff_schema_digest(out.summary);

  // The 64 headers on disk, and the 64 write buffers with their record
  // buffers in memory for as long as the side is written.
  temp.reserve_temp_storage_chunked(kDiffPartitions * kDiffPartitionHeaderLen);
  const ResourceReservation buffers =
      reserve_resource(account.accounts, kDiffPartitions * (kDiffPartitionBuffer + 1024), ResourceKind::Memory);

  std::vector<DiffPartitionWriter> writers;
  writers.reserve(kDiffPartitions);
  for (std::size_t k = 0; k < kDiffPartitions; ++k) {
    writers.emplace_back(area, out.schema_digest);
    out.paths.push_back(writers.back().path());
  }
  const std::uint64_t max_record_bytes = diff_max_record_bytes(account.limits);
  const std::vector<CellLayout> plan = plan_diff_columns(*schema);

  // Rows are encoded a group at a time so that their digests and partition
  // hashes (two short BLAKE3 inputs per row) are computed side by side.
  RowGroup group;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch = pull_batch(*reader, &run.cancel, CancelPoll::BatchOrError);
    if (!batch) break;
    if (batch->schema().get() != schema.get() && !batch->schema()->Equals(*schema, /*check_metadata=*/true)) {
      throw EngineError::schema_mismatch("record batch schema changed during diff partitioning");
    }
    if (batch->num_rows() == 0) continue;
    // Checked before the encoders read any cell in place.
    check_batch_structure(*batch);
    for (const auto& column : batch->column_data()) check_cell_layout(*column);
    const DiffBatch db(std::move(batch), plan);
    for (std::int64_t r0 = 0; r0 < db.num_rows(); r0 += RowGroup::kRows) {
      const std::int64_t r1 = std::min(db.num_rows(), r0 + RowGroup::kRows);
      // An encoding error ends the call, but only after the rows before the
      // failing one were appended: their own errors come first.
      std::exception_ptr failed;
      const std::size_t ready = group.encode(db, key_columns, r0, r1, failed);
      for (std::size_t i = 0; i < ready; ++i) {
        const DiffRow& row = group.rows[i];
        writers[group.partitions[i]].append(row, max_record_bytes, account, temp);
        if (out.rows == UINT64_MAX) throw err_diff_row_count_overflow();
        ++out.rows;
      }
      if (failed) std::rethrow_exception(failed);
    }
  }
  reader.reset();
  for (DiffPartitionWriter& w : writers) w.finish();
  return out;
}

}  // namespace cw
