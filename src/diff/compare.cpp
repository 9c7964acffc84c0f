#include "diff/compare.h"

#include <algorithm>
#include <cstring>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "diff/partition_file.h"
#include "encoding/checked_batches.h"
#include "lib/arrow_util.h"
#include "lib/error.h"

namespace cw {

using diff_detail::ByteArena;
using diff_detail::hash_key_bytes;
using diff_detail::KeyTable;

namespace {

// A kept row of the before side: its row number, the after row that met
// its key (+ 1; 0 while none did), then its key bytes and its canonical
// cells back to back, padded to 8 bytes.
struct KeptRow {
  std::uint64_t row;
  std::uint64_t matched;
  std::uint64_t key_len;
  std::uint64_t cells_len;
  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key_view() const { return std::string_view(key(), key_len); }
  std::string_view cells() const { return std::string_view(key() + key_len, cells_len); }
  std::size_t footprint() const { return (sizeof(KeptRow) + key_len + cells_len + 7) & ~std::size_t{7}; }
};

// How a side's stream is read: every column is checked before the encoders
// read any cell in place, and a stream that ends cleanly ends the side
// whatever the flag.
BatchChecks side_checks(const arrow::Schema& schema, const RunContext& run) {
  return BatchChecks{schema, "record batch schema changed during in-memory diff", nullptr, &run.cancel,
                     CancelPoll::BatchOrError};
}

// A side's or a partition pair's memory account: the call's memory limit,
// no temporary storage of its own.
AccountChain memory_child_account(const RunContext& run) {
  return new_child_account(run.chain, run.limits().max_memory_bytes, 0);
}

// Names of the columns whose cells differ between two rows.
std::vector<std::string> changed_columns_of(const DiffBatch& a, std::int64_t ra, const DiffBatch& b, std::int64_t rb,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::string sa, sb;
  const std::size_t n = std::min({a.num_columns(), b.num_columns(), names.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (!CellWriter::same_cell(a.column(i), ra, b.column(i), rb, sa, sb)) out.push_back(names[i]);
  }
  return out;
}

// What both sides set up before their first batch.
void start_side(LoadedDiffSide& side, const arrow::Schema& schema, const std::vector<std::string>& keys,
                const RunContext& run) {
  side.key_columns = resolve_key_columns(schema, keys);
  side.summary = summarize_schema_fields(schema);
  side.account = memory_child_account(run);
  side.memory.emplace(side.account);
}

void count_row(LoadedDiffSide& side) {
  if (side.rows == UINT64_MAX) throw err_diff_row_count_overflow();
  ++side.rows;
}

// A reference in the before side's key map: a kept row (8-byte aligned, so
// its low bit is 0) or an after row met by no before row ((row + 1) << 1 | 1).
constexpr std::uint64_t after_ref(std::uint64_t row) { return ((row + 1) << 1) | 1; }

// The key bytes and hashes of a block of rows, computed ahead of the rows'
// own processing so that the key map's slots (and the records they point
// to) can be fetched while earlier rows are handled: a lookup in a large
// map is a cache miss, and misses overlap only when issued together. Key
// columns that only the encoder can read may fail on a cell; their keys
// are encoded row by row instead, in the order that decides which error
// wins, and nothing is fetched ahead.
class KeyBlock {
 public:
  static constexpr std::int64_t kRows = 64;

  KeyBlock(const std::vector<CellLayout>& plan, const std::vector<int>& key_columns) : key_columns_(key_columns) {
    ahead_ = std::all_of(key_columns.begin(), key_columns.end(),
                         [&](int k) { return plan[static_cast<std::size_t>(k)].direct(); });
  }

  void prepare(const DiffBatch& db, std::int64_t r0, std::int64_t r1) {
    r0_ = r0;
    r1_ = r1;
    if (!ahead_) return;
    keys_.clear();
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::size_t at = keys_.size();
      db.append_key(key_columns_, r, keys_);
      ends_[r - r0] = keys_.size();
      hashes_[r - r0] = hash_key_bytes(std::string_view(keys_).substr(at));
    }
  }

  // Fetches, while row r is handled, the slot of a row a little further on
  // and the record that the slot of a nearer row points to (`kept`: the
  // slots point to records worth fetching).
  void fetch_ahead(std::int64_t r, const KeyTable& table, bool kept) const {
    if (!ahead_) return;
    if (r == r0_) {
      for (std::int64_t k = r; k < std::min(r1_, r + kSlotDistance); ++k) table.prefetch(hashes_[k - r0_]);
      return;
    }
    if (r + kSlotDistance < r1_) table.prefetch(hashes_[r + kSlotDistance - r0_]);
    if (kept && r + kRecordDistance < r1_) {
      const std::uint64_t ref = table.first_ref(hashes_[r + kRecordDistance - r0_]);
      if (ref != 0 && (ref & 1) == 0) diff_detail::prefetch_line(reinterpret_cast<const void*>(ref));
    }
  }

  // The key bytes of row r (valid until the next call) and its display key.
  std::string_view key(const DiffBatch& db, std::int64_t r, std::string& display) {
    if (!ahead_) {
      db.encode_key(key_columns_, r, key_, display);
      hashes_[0] = hash_key_bytes(key_);
      return key_;
    }
    display.clear();
    db.append_display_key(key_columns_, r, display);
    const std::size_t k = static_cast<std::size_t>(r - r0_);
    const std::size_t from = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(keys_).substr(from, ends_[k] - from);
  }

  std::uint64_t hash(std::int64_t r) const { return ahead_ ? hashes_[r - r0_] : hashes_[0]; }

 private:
  static constexpr std::int64_t kSlotDistance = 12;
  static constexpr std::int64_t kRecordDistance = 4;
  const std::vector<int>& key_columns_;
  bool ahead_ = false;
  std::int64_t r0_ = 0, r1_ = 0;
  std::string keys_, key_;
  std::size_t ends_[kRows] = {};
  std::uint64_t hashes_[kRows] = {};
};

}  // namespace

std::pair<std::size_t, std::int64_t> LoadedDiffSide::locate(std::uint64_t row) const {
  const auto it = std::upper_bound(batch_starts.begin(), batch_starts.end(), row);
  const auto b = static_cast<std::size_t>(it - batch_starts.begin()) - 1;
  return {b, static_cast<std::int64_t>(row - batch_starts[b])};
}

// ---------------------------------------------------------------------------
// In memory

LoadedDiffSide load_before_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys,
                                const RunContext& run) {
  if (!reader) internal_fault("diff side without a stream");
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  LoadedDiffSide side;
  start_side(side, *schema, keys, run);
  side.arena = std::make_unique<ByteArena>();
  side.table = std::make_unique<KeyTable>();
  const std::vector<CellLayout> plan = plan_diff_columns(*schema);
  KeyBlock block(plan, side.key_columns);
  std::string display;
  const BatchChecks checks = side_checks(*schema, run);
  while (auto batch = next_checked_batch(*reader, checks)) {
    if (batch->num_rows() == 0) continue;
    side.batch_starts.push_back(side.rows);
    side.batches.emplace_back(std::move(batch), plan);
    const DiffBatch& db = side.batches.back();
    for (std::int64_t r0 = 0; r0 < db.num_rows(); r0 += KeyBlock::kRows) {
      const std::int64_t r1 = std::min(db.num_rows(), r0 + KeyBlock::kRows);
      block.prepare(db, r0, r1);
      for (std::int64_t r = r0; r < r1; ++r) {
        block.fetch_ahead(r, *side.table, false);
        const std::string_view key = block.key(db, r, display);
        require_utf8(display, DataText::DiffDisplayKey);
        std::uint64_t nulls = 0;
        const std::uint64_t cells_len = db.measure_cells(r, nulls);
        side.memory->reserve_diff_partition_memory(
            diff_row_accounted_size(cells_len - nulls, plan.size(), display.size(), key.size()));
        char* p = side.arena->allocate(sizeof(KeptRow) + key.size() + cells_len);
        auto* kept = reinterpret_cast<KeptRow*>(p);
        *kept = KeptRow{side.rows, 0, key.size(), cells_len};
        std::memcpy(p + sizeof(KeptRow), key.data(), key.size());
        db.write_cells(r, p + sizeof(KeptRow) + key.size());
        const std::uint64_t present = side.table->insert(
            block.hash(r), reinterpret_cast<std::uint64_t>(kept),
            [&](std::uint64_t ref) { return reinterpret_cast<const KeptRow*>(ref)->key_view() == key; }, *side.memory);
        if (present != 0) throw EngineError::duplicate_key(display);
        count_row(side);
      }
    }
  }
  return side;
}

LoadedDiffSide load_after_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys, const RunContext& run,
                               LoadedDiffSide& before) {
  if (!reader) internal_fault("diff side without a stream");
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  LoadedDiffSide side;
  start_side(side, *schema, keys, run);
  side.found_keys = std::make_unique<ByteArena>();
  const std::vector<CellLayout> plan = plan_diff_columns(*schema);
  KeyBlock block(plan, side.key_columns);
  std::string display, row_cells, other;
  std::string_view key;
  KeyTable& table = *before.table;
  auto same = [&](std::uint64_t ref) {
    if ((ref & 1) == 0) return reinterpret_cast<const KeptRow*>(ref)->key_view() == key;
    const auto [b, r] = side.locate((ref >> 1) - 1);
    other.clear();
    side.batches[b].append_key(side.key_columns, r, other);
    return other == key;
  };
  const BatchChecks checks = side_checks(*schema, run);
  while (auto batch = next_checked_batch(*reader, checks)) {
    if (batch->num_rows() == 0) continue;
    side.batch_starts.push_back(side.rows);
    side.batches.emplace_back(std::move(batch), plan);
    const DiffBatch& db = side.batches.back();
    for (std::int64_t r0 = 0; r0 < db.num_rows(); r0 += KeyBlock::kRows) {
      const std::int64_t r1 = std::min(db.num_rows(), r0 + KeyBlock::kRows);
      block.prepare(db, r0, r1);
      for (std::int64_t r = r0; r < r1; ++r) {
        block.fetch_ahead(r, table, true);
        key = block.key(db, r, display);
        require_utf8(display, DataText::DiffDisplayKey);
        std::uint64_t nulls = 0;
        const std::uint64_t cells_len = db.measure_cells(r, nulls);
        side.memory->reserve_diff_partition_memory(
            diff_row_accounted_size(cells_len - nulls, plan.size(), display.size(), key.size()));
        const std::uint64_t row = side.rows;
        // The before side's table pays for its own growth.
        const std::uint64_t ref = table.insert(block.hash(r), after_ref(row), same, *before.memory);
        std::uint64_t before_row = 0;
        if (ref != 0) {
          if ((ref & 1) != 0) throw EngineError::duplicate_key(display);
          auto* kept = reinterpret_cast<KeptRow*>(ref);
          if (kept->matched != 0) throw EngineError::duplicate_key(display);
          kept->matched = row + 1;
          row_cells.resize(cells_len);
          db.write_cells(r, row_cells.data());
          if (kept->cells() == row_cells) {
            count_row(side);
            continue;
          }
          before_row = kept->row + 1;
        }
        char* p = side.found_keys->allocate(key.size());
        std::memcpy(p, key.data(), key.size());
        side.found.push_back(LoadedDiffSide::Found{std::string_view(p, key.size()), row, before_row});
        count_row(side);
      }
    }
  }
  return side;
}

void emit_loaded_diff(const LoadedDiffSide& before, const LoadedDiffSide& after,
                      const std::vector<std::string>& column_names, DiffSink& sink, ChunkedReservation& temp,
                      const RunContext& run) {
  const CancelFlag& cancel = run.cancel;
  using Found = LoadedDiffSide::Found;
  std::vector<const Found*> found;
  found.reserve(after.found.size());
  for (const Found& f : after.found) found.push_back(&f);
  std::sort(found.begin(), found.end(), [](const Found* a, const Found* b) { return a->key < b->key; });
  const bool visible = sink.columns_visible();
  std::string display;
  for (const Found* fp : found) {
    const Found& f = *fp;
    cancel.check();
    const auto [ab, ar] = after.locate(f.after_row);
    display.clear();
    after.batches[ab].append_display_key(after.key_columns, ar, display);
    if (f.before_row == 0) {
      emit_added(sink, display, temp);
      continue;
    }
    std::vector<std::string> columns;
    if (visible) {
      const auto [bb, br] = before.locate(f.before_row - 1);
      columns = changed_columns_of(before.batches[bb], br, after.batches[ab], ar, column_names);
    }
    emit_changed(sink, display, std::move(columns), temp);
  }
  found.clear();

  // Removed: the kept rows that no after key met, in key order.
  std::vector<const KeptRow*> gone;
  before.arena->for_each_block([&](const char* begin, std::size_t used) {
    for (std::size_t at = 0; at < used;) {
      const auto* kept = reinterpret_cast<const KeptRow*>(begin + at);
      if (kept->matched == 0) gone.push_back(kept);
      at += kept->footprint();
    }
  });
  std::sort(gone.begin(), gone.end(), [](const KeptRow* a, const KeptRow* b) { return a->key_view() < b->key_view(); });
  for (const KeptRow* kept : gone) {
    cancel.check();
    const auto [bb, br] = before.locate(kept->row);
    display.clear();
    before.batches[bb].append_display_key(before.key_columns, br, display);
    emit_removed(sink, display, temp);
  }
}

// ---------------------------------------------------------------------------
// One pair of partition files

namespace {

// A before record kept for the pair: where its fields lie, whether an after
// key met it, then the record body.
struct PairRecord {
  DiffRecordFields fields;
  std::uint64_t body_len;
  std::uint64_t matched;
  const char* body() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view body_view() const { return std::string_view(body(), body_len); }
  std::string_view key() const { return body_view().substr(fields.key_at, fields.key_len); }
  std::string_view display() const { return body_view().substr(fields.display_at, fields.display_len); }
  std::string_view digest() const { return body_view().substr(fields.digest_at, 32); }
};

std::vector<std::string> changed_record_columns(std::string_view before_body, const DiffRecordFields& bf,
                                                std::string_view after_body, const DiffRecordFields& af,
                                                const std::vector<std::string>& names) {
  std::vector<std::string> out;
  DiffValueCursor bc(before_body, bf), ac(after_body, af);
  const std::size_t n = std::min<std::size_t>({bf.value_count, af.value_count, names.size()});
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view bv, av;
    const bool bp = bc.next(bv), ap = ac.next(av);
    if (bp != ap || (bp && bv != av)) out.push_back(names[i]);
  }
  return out;
}

}  // namespace

void diff_partition_pair(const std::filesystem::path& before_path, const std::filesystem::path& after_path,
                         const Digest32& schema_digest, std::uint64_t max_record_bytes, std::uint32_t column_count,
                         const std::vector<std::string>& column_names, const RunContext& run, ChunkedReservation& temp,
                         DiffSink& sink) {
  const CancelFlag& cancel = run.cancel;
  const AccountChain pair = memory_child_account(run);
  ChunkedReservation memory(pair);
  ByteArena arena;
  KeyTable before_map;
  std::vector<PairRecord*> before_records;
  std::string body;
  DiffRecordFields f;
  {
    DiffPartitionReader reader = open_diff_partition(before_path, schema_digest, max_record_bytes, column_count);
    while (reader.next(body, f)) {
      memory.reserve_diff_partition_memory(
          diff_row_accounted_size(f.value_bytes, f.value_count, f.display_len, f.key_len));
      char* p = arena.allocate(sizeof(PairRecord) + body.size());
      auto* rec = reinterpret_cast<PairRecord*>(p);
      rec->fields = f;
      rec->body_len = body.size();
      rec->matched = 0;
      std::memcpy(p + sizeof(PairRecord), body.data(), body.size());
      const std::string_view key = rec->key();
      const std::uint64_t present = before_map.insert(
          hash_key_bytes(key), reinterpret_cast<std::uint64_t>(rec),
          [&](std::uint64_t ref) { return reinterpret_cast<const PairRecord*>(ref)->key() == key; }, memory);
      if (present != 0) throw EngineError::duplicate_key(std::string(rec->display()));
      before_records.push_back(rec);
    }
  }

  const bool visible = sink.columns_visible();
  KeyTable seen;
  {
    DiffPartitionReader reader = open_diff_partition(after_path, schema_digest, max_record_bytes, column_count);
    while (reader.next(body, f)) {
      const std::string_view key(body.data() + f.key_at, f.key_len);
      const std::string_view display(body.data() + f.display_at, f.display_len);
      memory.reserve_diff_partition_memory(f.key_len + 64);
      const std::uint64_t hash = hash_key_bytes(key);
      char* p = arena.allocate(8 + key.size());
      std::memcpy(p, &f.key_len, 8);
      std::memcpy(p + 8, key.data(), key.size());
      const std::uint64_t again = seen.insert(
          hash, reinterpret_cast<std::uint64_t>(p),
          [&](std::uint64_t ref) {
            const char* q = reinterpret_cast<const char*>(ref);
            std::uint64_t len;
            std::memcpy(&len, q, 8);
            return std::string_view(q + 8, len) == key;
          },
          memory);
      if (again != 0) throw EngineError::duplicate_key(std::string(display));
      const std::uint64_t ref = before_map.find(
          hash, [&](std::uint64_t stored) { return reinterpret_cast<const PairRecord*>(stored)->key() == key; });
      if (ref == 0) {
        emit_added(sink, display, temp);
        continue;
      }
      auto* rec = reinterpret_cast<PairRecord*>(ref);
      rec->matched = 1;
      if (rec->digest() == std::string_view(body.data() + f.digest_at, 32)) continue;
      std::vector<std::string> columns;
      if (visible) columns = changed_record_columns(rec->body_view(), rec->fields, body, f, column_names);
      emit_changed(sink, display, std::move(columns), temp);
    }
  }

  // Removed: the before records that no after key met, in key order.
  std::vector<const PairRecord*> gone;
  for (const PairRecord* rec : before_records) {
    if (rec->matched == 0) gone.push_back(rec);
  }
  std::sort(gone.begin(), gone.end(), [](const PairRecord* a, const PairRecord* b) { return a->key() < b->key(); });
  for (const PairRecord* rec : gone) {
    cancel.check();
    emit_removed(sink, rec->display(), temp);
  }
}

}  // namespace cw
