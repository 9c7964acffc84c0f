#include "diff/partition.h"

#include <algorithm>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "diff/partition_file.h"
#include "lib/error.h"

namespace cw {

std::uint64_t diff_max_record_bytes(const ResourceLimits& limits) {
  return std::min(limits.max_memory_bytes, kDiffMaxRecordBytes);
}

SidePartitions partition_diff_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys,
                                   const SpillArea& area, const AccountChain& account, ChunkedReservation& temp,
                                   const CancelFlag& cancel) {
  if (!reader) internal_fault("diff side without a stream");
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  const std::vector<int> key_columns = resolve_diff_key_columns(*schema, keys);
  SidePartitions out;
  out.summary = summarize_schema_fields(*schema);
  out.schema_digest = diff_schema_digest(out.summary);

  // The 64 headers on disk, and the 64 write buffers with their record
  // buffers in memory for as long as the side is written.
  temp.reserve_temp_storage_chunked(kDiffPartitions * kDiffPartitionHeaderLen);
  const ResourceReservation buffers = reserve_resource(
      account.accounts, kDiffPartitions * (kDiffPartitionBuffer + 1024), ResourceKind::Memory);

  std::vector<DiffPartitionWriter> writers;
  writers.reserve(kDiffPartitions);
  for (std::size_t k = 0; k < kDiffPartitions; ++k) {
    writers.emplace_back(area, out.schema_digest);
    out.paths.push_back(writers.back().path());
  }
  const std::uint64_t max_record_bytes = diff_max_record_bytes(account.limits);
  const std::vector<DiffColumn> plan = plan_diff_columns(*schema);

  DiffRow row;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status status = reader->ReadNext(&batch);
    if (status.ok() && !batch) break;
    cancel.check();
    arrow_ok(status);
    if (batch->schema().get() != schema.get() && !batch->schema()->Equals(*schema, /*check_metadata=*/true)) {
      throw EngineError::schema_mismatch("record batch schema changed during diff partitioning");
    }
    if (batch->num_rows() == 0) continue;
    // Checked before the encoders read any cell in place.
    check_batch_structure(*batch);
    for (const auto& column : batch->column_data()) check_cell_layout(*column);
    const DiffBatch db(std::move(batch), plan);
    for (std::int64_t r = 0; r < db.num_rows(); ++r) {
      db.encode_key(key_columns, r, row.key, row.display_key);
      db.encode_values(r, row.values);
      row.digest = diff_row_digest(row.values);
      writers[diff_partition_of(row.key)].append(row, max_record_bytes, account, temp);
      if (out.rows == UINT64_MAX) throw err_diff_row_count_overflow();
      ++out.rows;
    }
  }
  reader.reset();
  for (DiffPartitionWriter& w : writers) w.finish();
  return out;
}

}  // namespace cw
