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
#include "lib/saturating.h"
#include "lib/worker_pool.h"

namespace cw {
namespace {

// Encoded rows of one group of a batch, with their digests and partitions.
// A group holds up to kRows rows, and stops taking rows once their
// encodings reach kBytes, so that what it holds is bounded by bytes as well
// as rows: kBytes and the last row taken.
struct RowGroup {
  static constexpr std::int64_t kRows = 64;
  static constexpr std::uint64_t kBytes = 8 << 10;
  // What the group may keep of its buffers from one group of rows to the
  // next; larger buffers (left by long rows) are let go.
  static constexpr std::uint64_t kKeepBytes = 64 << 10;
  DiffRow rows[kRows];
  std::uint8_t partitions[kRows] = {};
  std::string frames;
  std::size_t frame_ends[kRows] = {};
  const std::uint8_t* inputs[kRows] = {};
  std::size_t lengths[kRows] = {};
  Digest32 hashes[kRows];

  // Encodes rows from r0 on, at most up to r1, until one fails (its error
  // is left in `failed`), `admit(row, n)` declines a row before it is
  // encoded (n rows are encoded before it), `take(row)` declines an encoded
  // row, or the rows taken reach kBytes; returns how many were encoded,
  // taken, digested and given a partition.
  template <typename Admit, typename Take>
  std::size_t encode(const DiffBatch& db, const std::vector<int>& key_columns, std::int64_t r0, std::int64_t r1,
                     std::exception_ptr& failed, Admit&& admit, Take&& take) {
    std::size_t n = 0;
    std::uint64_t held = 0;
    frames.clear();
    try {
      for (std::int64_t r = r0; r < r1 && held < kBytes; ++r, ++n) {
        if (!admit(r, n)) break;
        DiffRow& row = rows[n];
        db.encode_key(key_columns, r, row.key, row.display_key);
        db.encode_values(r, row.values);
        if (!take(row)) break;
        const std::size_t framed = frames.size();
        append_diff_row_frame(row.values, frames);
        frame_ends[n] = frames.size();
        held += row.key.size() + row.display_key.size() + row.values.bytes.size() + (frames.size() - framed);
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

  // The bytes that the group's buffers hold.
  std::uint64_t capacity() const {
    std::uint64_t n = frames.capacity();
    for (const DiffRow& row : rows) {
      n += row.key.capacity() + row.display_key.capacity() + row.values.bytes.capacity();
    }
    return n;
  }
  // Lets go of the buffers when they hold more than kKeepBytes; whether
  // it did.
  bool trim() {
    if (capacity() <= kKeepBytes) return false;
    std::string().swap(frames);
    for (DiffRow& row : rows) {
      std::string().swap(row.key);
      std::string().swap(row.display_key);
      std::string().swap(row.values.bytes);
    }
    return true;
  }
};

// Memory that a group's buffers hold, charged as it grows and given back
// when the group lets them go.
class HeldCharge {
 public:
  void cover(std::uint64_t bytes, const AccountChain& chain) {
    if (bytes <= charged_) return;
    parts_.push_back(reserve_resource(chain.accounts, bytes - charged_, ResourceKind::Memory));
    charged_ = bytes;
  }
  // Charges what `group` holds.
  void cover(const RowGroup& group, const AccountChain& chain) { cover(group.capacity(), chain); }
  // Lets go of the group's large buffers, once their rows are appended,
  // and of their charge.
  void trim(RowGroup& group) {
    if (charged_ <= RowGroup::kKeepBytes || !group.trim()) return;
    parts_.clear();
    charged_ = 0;
  }

 private:
  std::vector<ResourceReservation> parts_;
  std::uint64_t charged_ = 0;
};

// Rows whose records are written on the pool before they are appended in
// row order: kWindowRanges ranges of rows at a time, each writing its
// records into a buffer of kRangeBytes. A range stops at the first row
// whose record does not fit (or fails); the rest of it is encoded and
// appended row by row, as is a record larger than the buffer. Where a
// row's record is known not to fit before it is encoded, it is not encoded
// there at all. The rows of a range follow from the records of the window
// before (so that they mostly fill the buffer), starting at
// kFirstRangeRows; a batch shorter than two such ranges goes row by row.
constexpr std::size_t kWindowRanges = 16;
constexpr std::size_t kRangeBytes = 32 << 10;
constexpr std::int64_t kFirstRangeRows = 64;
constexpr std::int64_t kMinRangeRows = 16;
constexpr std::int64_t kMaxRangeRows = 1024;

// The rows of a range after a window whose ranges wrote `bytes` of
// records for `rows` rows: seven eighths of a buffer at that average.
std::int64_t next_range_rows(std::uint64_t bytes, std::uint64_t rows, std::int64_t current) {
  if (rows == 0) return current;
  const std::uint64_t average = std::max<std::uint64_t>(1, bytes / rows);
  const auto fit = static_cast<std::int64_t>(std::min<std::uint64_t>(kRangeBytes / 8 * 7 / average, kMaxRangeRows));
  return std::max(kMinRangeRows, fit);
}

// The records of one range of rows, written by one task.
struct RangeRecords {
  RowGroup group;
  HeldCharge group_charge;
  std::vector<std::uint8_t> bytes;  // the records back to back, at most kRangeBytes
  std::vector<std::uint64_t> lengths;
  std::vector<std::uint8_t> partitions;
  std::int64_t end = 0;      // of the range
  std::int64_t done = 0;     // rows [begin, done) are written
  std::exception_ptr error;  // the failure of row `done`

  void write(const DiffBatch& db, const std::vector<int>& key_columns, std::int64_t begin, std::int64_t range_end,
             std::uint64_t max_record_bytes) {
    bytes.reserve(kRangeBytes);
    bytes.clear();
    lengths.clear();
    partitions.clear();
    end = range_end;
    done = begin;
    error = nullptr;
    std::uint64_t rec_len = 0;
    std::size_t room = kRangeBytes;
    bool full = false;
    const bool fixed = db.fixed_cells();
    auto admit = [&](std::int64_t r, std::size_t) {
      if (fixed || db.record_floor(key_columns, r) + 8 <= room) return true;
      full = true;
      return false;
    };
    auto take = [&](const DiffRow& row) {
      rec_len = diff_record_length(row, max_record_bytes);
      if (rec_len + 8 > room) {
        full = true;
        return false;
      }
      room -= static_cast<std::size_t>(rec_len + 8);
      lengths.push_back(rec_len);
      return true;
    };
    for (std::int64_t r0 = begin; r0 < end && !full;) {
      const std::int64_t r1 = std::min(end, r0 + RowGroup::kRows);
      const std::size_t first = lengths.size();
      const std::size_t n = group.encode(db, key_columns, r0, r1, error, admit, take);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t len = lengths[first + i];
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(len + 8));
        write_diff_record(group.rows[i], len, bytes.data() + at);
        partitions.push_back(group.partitions[i]);
      }
      done += static_cast<std::int64_t>(n);
      r0 += static_cast<std::int64_t>(n);
      if (error) return;
      // A group stopped by its bytes takes the next rows in another.
      if (n == 0) break;
    }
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

  // The records of a window of ranges, written on the pool, then appended
  // in row order. Their buffers are charged when first needed.
  ResourceReservation record_buffers;
  std::vector<RangeRecords> ranges;
  std::int64_t range_rows = kFirstRangeRows;
  RowGroup group;
  HeldCharge group_charge;
  std::string display;
  auto append = [&](std::uint8_t partition, const std::uint8_t* record, std::uint64_t rec_len) {
    writers[partition].append_record(record, rec_len, account, temp);
    if (out.rows == UINT64_MAX) throw err_diff_row_count_overflow();
    ++out.rows;
  };
  // Rows [r0, r1) row by row, a group of rows at a time: an encoding error
  // ends the call, but only after the rows before the failing one were
  // appended, as their own errors come first. A row whose record may be
  // long goes in a group of its own, charged before it is encoded, and one
  // whose record is known to be too long is refused before it is.
  auto append_rows = [&](const DiffBatch& db, std::int64_t r0, std::int64_t r1) {
    const bool fixed = db.fixed_cells();
    auto admit = [&](std::int64_t r, std::size_t n) {
      if (fixed) return true;
      const std::uint64_t floor = db.record_floor(key_columns, r);
      if (floor <= RowGroup::kBytes) return true;
      if (n > 0) return false;
      if (floor > max_record_bytes) {
        // Measured as the encoding would fail, in the same order, for the
        // same error; the key, the display key and the values are not
        // written.
        const std::uint64_t key_len = db.measure_key(key_columns, r, display);
        std::uint64_t nulls = 0;
        const std::uint64_t present = db.measure_cells(r, nulls) - nulls;
        const std::uint64_t display_len = display.size();
        std::string().swap(display);
        diff_record_length_of(key_len, display_len, db.num_columns(), present, max_record_bytes);
      }
      // Its key, values and their frame.
      group_charge.cover(saturating_add(group.capacity(), saturating_mul(floor, 3)), account);
      return true;
    };
    for (std::int64_t g0 = r0; g0 < r1;) {
      const std::int64_t g1 = std::min(r1, g0 + RowGroup::kRows);
      std::exception_ptr failed;
      const std::size_t ready =
          group.encode(db, key_columns, g0, g1, failed, admit, [](const DiffRow&) { return true; });
      group_charge.cover(group, account);
      for (std::size_t i = 0; i < ready; ++i) {
        writers[group.partitions[i]].append(group.rows[i], max_record_bytes, account, temp);
        if (out.rows == UINT64_MAX) throw err_diff_row_count_overflow();
        ++out.rows;
      }
      group_charge.trim(group);
      if (failed) std::rethrow_exception(failed);
      g0 += static_cast<std::int64_t>(ready);
    }
  };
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
    const std::int64_t n = db.num_rows();
    if (n < 2 * range_rows) {
      append_rows(db, 0, n);
      continue;
    }
    if (ranges.empty()) {
      record_buffers = reserve_resource(account.accounts, kWindowRanges * kRangeBytes, ResourceKind::Memory);
      ranges.resize(kWindowRanges);
    }
    for (std::int64_t w0 = 0; w0 < n;) {
      const std::int64_t w1 = std::min(n, w0 + range_rows * static_cast<std::int64_t>(kWindowRanges));
      const auto count = static_cast<std::size_t>((w1 - w0 + range_rows - 1) / range_rows);
      parallel_for(count, [&](std::size_t k) {
        const std::int64_t begin = w0 + static_cast<std::int64_t>(k) * range_rows;
        ranges[k].write(db, key_columns, begin, std::min(w1, begin + range_rows), max_record_bytes);
      });
      // What the ranges' groups held is charged in range order, so that a
      // refusal does not depend on the order the tasks ran in.
      for (std::size_t k = 0; k < count; ++k) {
        ranges[k].group_charge.cover(ranges[k].group, account);
        ranges[k].group_charge.trim(ranges[k].group);
      }
      std::uint64_t bytes = 0, rows = 0;
      for (std::size_t k = 0; k < count; ++k) {
        const RangeRecords& range = ranges[k];
        const std::uint8_t* record = range.bytes.data();
        for (std::size_t i = 0; i < range.lengths.size(); ++i) {
          append(range.partitions[i], record, range.lengths[i]);
          record += range.lengths[i] + 8;
        }
        if (range.error) std::rethrow_exception(range.error);
        append_rows(db, range.done, range.end);
        bytes += range.bytes.size();
        rows += range.lengths.size();
      }
      w0 = w1;
      range_rows = next_range_rows(bytes, rows, range_rows);
    }
  }
  reader.reset();
  for (DiffPartitionWriter& w : writers) w.finish();
  return out;
}

}  // namespace cw
