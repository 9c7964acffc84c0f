#include "diff/compare.h"

#include <algorithm>
#include <cstring>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "diff/partition_file.h"
#include "lib/error.h"

namespace cw {

using diff_detail::ByteArena;
using diff_detail::hash_key_bytes;
using diff_detail::KeyTable;

namespace {

// A kept row of the side that is looked up: its row number, then its key
// bytes and its canonical cells (null as the byte 0x00) back to back.
struct KeptRow {
  std::uint64_t row;
  std::uint64_t key_len;
  std::uint64_t cells_len;
  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key_view() const { return std::string_view(key(), key_len); }
  std::string_view cells() const { return std::string_view(key() + key_len, cells_len); }
};

// The canonical cells of one row back to back; a null cell is 0x00. The
// encodings are self-delimiting, so two rows of one schema have equal
// cells exactly when their byte strings are equal. Returns the number of
// null cells.
std::uint64_t append_row_cells(const DiffBatch& batch, std::int64_t row, std::string& out) {
  std::uint64_t nulls = 0;
  for (std::size_t c = 0; c < batch.num_columns(); ++c) {
    const DiffColumn& col = batch.column(c);
    if (col.null(row)) {
      out.push_back('\0');
      ++nulls;
    } else {
      col.append(row, out);
    }
  }
  return nulls;
}

// The next batch of a side's stream, checked before any cell is read.
std::shared_ptr<arrow::RecordBatch> next_checked_batch(arrow::RecordBatchReader& reader, const arrow::Schema& schema,
                                                       const CancelFlag& cancel, const char* mismatch) {
  std::shared_ptr<arrow::RecordBatch> batch;
  const arrow::Status status = reader.ReadNext(&batch);
  if (!status.ok() || batch) cancel.check();
  arrow_ok(status);
  if (!batch) return nullptr;
  if (batch->schema().get() != &schema && !batch->schema()->Equals(schema, /*check_metadata=*/true)) {
    throw EngineError::schema_mismatch(mismatch);
  }
  // Batches come from outside: offsets, views and buffer sizes are checked
  // here, before the encoders read any cell in place.
  check_batch_structure(*batch);
  for (const auto& column : batch->column_data()) check_cell_layout(*column);
  return batch;
}

// Names of the columns whose cells differ between two rows.
std::vector<std::string> changed_columns_of(const DiffBatch& a, std::int64_t ra, const DiffBatch& b, std::int64_t rb,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::string sa, sb;
  const std::size_t n = std::min({a.num_columns(), b.num_columns(), names.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (!DiffColumn::equal(a.column(i), ra, b.column(i), rb, sa, sb)) out.push_back(names[i]);
  }
  return out;
}

}  // namespace

std::pair<std::size_t, std::int64_t> LoadedDiffSide::locate(std::uint64_t row) const {
  const auto it = std::upper_bound(batch_starts.begin(), batch_starts.end(), row);
  const auto b = static_cast<std::size_t>(it - batch_starts.begin()) - 1;
  return {b, static_cast<std::int64_t>(row - batch_starts[b])};
}

// ---------------------------------------------------------------------------
// In memory

LoadedDiffSide load_diff_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys,
                              const AccountChain& root, const CancelFlag& cancel, bool keep_rows,
                              std::optional<std::uint64_t> row_count_hint) {
  if (!reader) internal_fault("diff side without a stream");
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  LoadedDiffSide side;
  side.key_columns = resolve_diff_key_columns(*schema, keys);
  side.summary = summarize_schema_fields(*schema);
  side.account = new_child_account(root, root.limits.max_memory_bytes, 0);
  side.memory.emplace(side.account);
  side.keeps_rows = keep_rows;
  side.table = std::make_unique<KeyTable>(row_count_hint.value_or(0));
  if (keep_rows) side.arena = std::make_unique<ByteArena>();
  const std::vector<DiffColumn> plan = plan_diff_columns(*schema);
  const std::uint64_t column_count = plan.size();

  std::string key, display, cells, scratch, other;
  while (auto batch = next_checked_batch(*reader, *schema, cancel, "record batch schema changed during in-memory diff")) {
    if (batch->num_rows() == 0) continue;
    side.batch_starts.push_back(side.rows);
    side.batches.emplace_back(std::move(batch), plan);
    const DiffBatch& db = side.batches.back();
    for (std::int64_t r = 0; r < db.num_rows(); ++r) {
      db.encode_key(side.key_columns, r, key, display);
      std::uint64_t value_bytes = 0;
      if (keep_rows) {
        cells.clear();
        const std::uint64_t nulls = append_row_cells(db, r, cells);
        value_bytes = cells.size() - nulls;
      } else {
        value_bytes = db.values_length(r, scratch);
      }
      side.memory->reserve_diff_partition_memory(
          diff_row_accounted_size(value_bytes, column_count, display.size(), key.size()));
      const std::uint64_t hash = hash_key_bytes(key);
      const std::uint64_t row = side.rows;
      std::uint64_t present = 0;
      if (keep_rows) {
        char* p = side.arena->allocate(sizeof(KeptRow) + key.size() + cells.size());
        auto* kept = reinterpret_cast<KeptRow*>(p);
        kept->row = row;
        kept->key_len = key.size();
        kept->cells_len = cells.size();
        std::memcpy(p + sizeof(KeptRow), key.data(), key.size());
        std::memcpy(p + sizeof(KeptRow) + key.size(), cells.data(), cells.size());
        present = side.table->insert(hash, reinterpret_cast<std::uint64_t>(kept), [&](std::uint64_t ref) {
          return reinterpret_cast<const KeptRow*>(ref)->key_view() == key;
        });
      } else {
        present = side.table->insert(hash, row + 1, [&](std::uint64_t ref) {
          const auto [b, rr] = side.locate(ref - 1);
          other.clear();
          side.batches[b].append_key(side.key_columns, rr, other);
          return other == key;
        });
      }
      if (present != 0) throw EngineError::duplicate_key(display);
      if (side.rows == UINT64_MAX) throw err_diff_row_count_overflow();
      ++side.rows;
    }
  }
  return side;
}

void compare_loaded_sides(const LoadedDiffSide& before, const LoadedDiffSide& after,
                          const std::vector<std::string>& column_names, DiffSink& sink, ChunkedReservation& temp,
                          const CancelFlag& cancel) {
  if (!before.keeps_rows) internal_fault("in-memory diff without the before rows");
  // Found first, emitted in key order: added and changed keys carry their
  // after row number and, when changed, the before row number + 1.
  struct Found {
    std::string_view key;
    std::uint64_t after_row;
    std::uint64_t before_row;  // 0: added
  };
  ByteArena found_keys;
  std::vector<Found> found;
  std::vector<std::uint64_t> matched((before.rows + 63) / 64, 0);
  std::string key, cells;
  for (std::size_t b = 0; b < after.batches.size(); ++b) {
    cancel.check();
    const DiffBatch& db = after.batches[b];
    const std::uint64_t start = after.batch_starts[b];
    for (std::int64_t r = 0; r < db.num_rows(); ++r) {
      key.clear();
      db.append_key(after.key_columns, r, key);
      const std::uint64_t ref = before.table->find(hash_key_bytes(key), [&](std::uint64_t ref) {
        return reinterpret_cast<const KeptRow*>(ref)->key_view() == key;
      });
      std::uint64_t before_row = 0;
      if (ref != 0) {
        const auto* kept = reinterpret_cast<const KeptRow*>(ref);
        matched[kept->row / 64] |= UINT64_C(1) << (kept->row % 64);
        cells.clear();
        append_row_cells(db, r, cells);
        if (kept->cells() == cells) continue;
        before_row = kept->row + 1;
      }
      char* p = found_keys.allocate(key.size());
      std::memcpy(p, key.data(), key.size());
      found.push_back(Found{std::string_view(p, key.size()), start + static_cast<std::uint64_t>(r), before_row});
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });

  const bool visible = sink.columns_visible();
  std::string display;
  for (const Found& f : found) {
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

  // Removed: the before rows that no after key met, in key order.
  struct Gone {
    std::string_view key;
    std::uint64_t row;
  };
  ByteArena gone_keys;
  std::vector<Gone> gone;
  for (std::uint64_t row = 0; row < before.rows; ++row) {
    if (matched[row / 64] & (UINT64_C(1) << (row % 64))) continue;
    const auto [bb, br] = before.locate(row);
    key.clear();
    before.batches[bb].append_key(before.key_columns, br, key);
    char* p = gone_keys.allocate(key.size());
    std::memcpy(p, key.data(), key.size());
    gone.push_back(Gone{std::string_view(p, key.size()), row});
  }
  std::sort(gone.begin(), gone.end(), [](const Gone& a, const Gone& b) { return a.key < b.key; });
  for (const Gone& g : gone) {
    cancel.check();
    const auto [bb, br] = before.locate(g.row);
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
                         const std::vector<std::string>& column_names, const AccountChain& root,
                         ChunkedReservation& temp, DiffSink& sink, const CancelFlag& cancel) {
  const AccountChain pair = new_child_account(root, root.limits.max_memory_bytes, 0);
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
      const std::uint64_t present =
          before_map.insert(hash_key_bytes(key), reinterpret_cast<std::uint64_t>(rec), [&](std::uint64_t ref) {
            return reinterpret_cast<const PairRecord*>(ref)->key() == key;
          });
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
      const std::uint64_t again = seen.insert(hash, reinterpret_cast<std::uint64_t>(p), [&](std::uint64_t ref) {
        const char* q = reinterpret_cast<const char*>(ref);
        std::uint64_t len;
        std::memcpy(&len, q, 8);
        return std::string_view(q + 8, len) == key;
      });
      if (again != 0) throw EngineError::duplicate_key(std::string(display));
      const std::uint64_t ref = before_map.find(hash, [&](std::uint64_t ref) {
        return reinterpret_cast<const PairRecord*>(ref)->key() == key;
      });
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
