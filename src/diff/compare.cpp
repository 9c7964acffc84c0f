#include "diff/compare.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <unordered_map>
#include <utility>

#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/table_builder.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>

#include "diff/partition_file.h"
#include "encoding/array_access.h"
#include "encoding/checked_batches.h"
#include "lib/arrow_util.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/worker_pool.h"

namespace cw {

using diff_detail::ByteArena;
using diff_detail::hash_key_bytes;
using diff_detail::KeyTable;

namespace {

// A kept row of the before side: its row number, the after row that met
// its key (+ 1; 0 while none did), then its key bytes, padded to 8 bytes.
// Its cells are read in place in the side's batches.
struct KeptRow {
  std::uint64_t row;
  std::uint64_t matched;
  std::uint64_t key_len;
  const char* key() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key_view() const { return std::string_view(key(), key_len); }
  std::size_t footprint() const { return (sizeof(KeptRow) + key_len + 7) & ~std::size_t{7}; }
};

// Bytes of a record of `n` bytes in a ByteArena (8-byte aligned).
inline std::uint64_t arena_bytes(std::uint64_t n) { return saturating_add(n, 7) & ~std::uint64_t{7}; }

// What a before row costs beyond its cells, which are read in place in the
// side's batches (charged with them): its kept row in the arena, and a
// pointer to it among the removed keys when they are sorted. Its slot in the
// key map is charged as the map grows.
std::uint64_t kept_row_charge(std::uint64_t key_len) {
  return saturating_add(arena_bytes(saturating_add(sizeof(KeptRow), key_len)), sizeof(void*));
}

// What an added or changed after key costs besides its entry in the list of
// keys found (charged as the list grows, make_room_for_found): its key bytes
// copied into an arena, and a pointer to its entry when the entries are
// sorted.
std::uint64_t found_key_charge(std::uint64_t key_len) { return saturating_add(arena_bytes(key_len), sizeof(void*)); }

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

// Whether two rows have equal canonical bytes in every column (of those
// both have). The scratch strings serve cells compared as bytes.
bool same_cells(const DiffBatch& a, std::int64_t ra, const DiffBatch& b, std::int64_t rb, std::string& sa,
                std::string& sb) {
  const std::size_t n = std::min(a.num_columns(), b.num_columns());
  for (std::size_t i = 0; i < n; ++i) {
    if (!CellWriter::same_cell(a.column(i), ra, b.column(i), rb, sa, sb)) return false;
  }
  return true;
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

// Room for one more entry in the after side's list of keys found. The list
// doubles as it fills, each new array charged before it is allocated; the
// array it outgrows stays charged, which covers the moment when both exist.
void make_room_for_found(LoadedDiffSide& side) {
  std::vector<LoadedDiffSide::Found>& found = side.found;
  if (found.size() < found.capacity()) return;
  const std::size_t capacity = found.capacity() < 64 ? 64 : found.capacity() * 2;
  side.memory->reserve_diff_partition_memory(saturating_mul(capacity, sizeof(LoadedDiffSide::Found)));
  found.reserve(capacity);
}

// A reference in the before side's key map: a kept row (8-byte aligned, so
// its low bit is 0) or an after row met by no before row ((row + 1) << 1 | 1).
constexpr std::uint64_t after_ref(std::uint64_t row) { return ((row + 1) << 1) | 1; }

// The duplicate-key error of row r, named by its display key.
EngineError duplicate_key_of(const DiffBatch& db, const std::vector<int>& key_columns, std::int64_t r) {
  std::string display;
  db.append_display_key(key_columns, r, display);
  return EngineError::duplicate_key(display);
}

// Rows of a batch that are encoded on the pool before they are charged and
// put into the key map in row order, and the rows of one task among them.
constexpr std::int64_t kWindowRows = 16384;
constexpr std::int64_t kRangeRows = 1024;

// The first failure of a window's rows, in row order.
struct WindowFailure {
  std::int64_t row = 0;  // the window's end when nothing failed
  std::exception_ptr error;
};

// Runs step(begin, end, scratch, at) on the pool for the rows [w0, w1), a
// range of kRangeRows rows per task with a Scratch of its own; a step sets
// `at` to the row it works on, and stops at its first failure. Gives the
// failure that comes first in row order.
template <typename Scratch, typename Step>
WindowFailure run_window(std::int64_t w0, std::int64_t w1, Step&& step) {
  const auto ranges = static_cast<std::size_t>((w1 - w0 + kRangeRows - 1) / kRangeRows);
  std::vector<WindowFailure> failures(ranges);
  parallel_for(ranges, [&](std::size_t k) {
    const std::int64_t begin = w0 + static_cast<std::int64_t>(k) * kRangeRows;
    const std::int64_t end = std::min(w1, begin + kRangeRows);
    Scratch scratch;
    std::int64_t at = begin;
    try {
      step(begin, end, scratch, at);
    } catch (...) {
      failures[k] = WindowFailure{at, std::current_exception()};
    }
  });
  for (WindowFailure& f : failures) {
    if (f.error) return std::move(f);
  }
  return WindowFailure{w1, nullptr};
}

// Task scratch of the window steps: a row's display key, key bytes and
// cells, and the key bytes of a block of rows.
struct RowScratch {
  static constexpr std::int64_t kBlockRows = 32;
  static constexpr std::size_t kBlockKeyBytes = 16 << 10;
  // What a scratch kept from one use to the next may hold; a larger one,
  // left by a long value, is let go.
  static constexpr std::size_t kKeepBytes = 64 << 10;
  static void trim(std::string& scratch) {
    if (scratch.capacity() > kKeepBytes) std::string().swap(scratch);
  }
  std::string display, key, cells, other, keys;
  std::size_t ends[kBlockRows] = {};
};

// Per-row results of a window, kept for one window at a time and charged to
// the side's memory as the largest window so far.
template <typename Row>
class WindowRows {
 public:
  Row* rows(std::size_t n, ChunkedReservation& memory) {
    if (n > rows_.size()) {
      memory.reserve_diff_partition_memory((n - rows_.size()) * sizeof(Row));
      rows_.resize(n);
    }
    return rows_.data();
  }

 private:
  std::vector<Row> rows_;
};

// A before row of a window: the length of its key, where it is kept, the
// hash of its key.
struct BeforeRow {
  std::uint64_t key_len;
  KeptRow* kept;
  std::uint64_t hash;
};

// An after row of a window: the length and the hash of its key, what the
// key map held for it when the window began, and whether its cells equal
// those of the kept row found.
struct AfterRow {
  std::uint64_t key_len;
  std::uint64_t hash;
  std::uint64_t ref;
  bool same_cells;
};

// Fetches, while row i of a window is put into the key map, the slot of a
// row a little further on and the record that the slot of a nearer row
// points to (`kept`: the slots point to records worth fetching): a lookup
// in a large map is a cache miss, and misses overlap only when issued
// together.
template <typename Row>
void fetch_ahead(const Row* rows, std::size_t i, std::size_t n, const KeyTable& table, bool kept) {
  constexpr std::size_t kSlotDistance = 12, kRecordDistance = 4;
  if (i == 0) {
    for (std::size_t k = 0; k < std::min(n, kSlotDistance); ++k) table.prefetch(rows[k].hash);
    return;
  }
  if (i + kSlotDistance < n) table.prefetch(rows[i + kSlotDistance].hash);
  if (kept && i + kRecordDistance < n) {
    const std::uint64_t ref = table.first_ref(rows[i + kRecordDistance].hash);
    if (ref != 0 && (ref & 1) == 0) diff_detail::prefetch_line(reinterpret_cast<const void*>(ref));
  }
}

}  // namespace

std::pair<std::size_t, std::int64_t> LoadedDiffSide::locate(std::uint64_t row) const {
  const auto it = std::upper_bound(batch_starts.begin(), batch_starts.end(), row);
  const auto b = static_cast<std::size_t>(it - batch_starts.begin()) - 1;
  return {b, static_cast<std::int64_t>(row - batch_starts[b])};
}

// ---------------------------------------------------------------------------
// In memory

// The rows of a window by the region of slots where their keys start.
struct KeyRegions {
  std::vector<std::uint32_t> rows;               // row indices, region after region, each in row order
  std::vector<std::size_t> starts;               // where each region's rows begin in `rows`, and the end
  std::vector<std::uint64_t> duplicate;          // per region, the first row found present
  std::vector<std::vector<std::uint32_t>> past;  // per region, the rows whose probe left it
};

constexpr std::uint64_t kNoDuplicate = ~std::uint64_t{0};

// Inserts the kept rows [0, n) of a window into the key map, which has room
// for them; gives the first row, in row order, whose key was present.
std::uint64_t insert_kept_rows(KeyTable& table, const BeforeRow* rows, std::size_t n, KeyRegions& r) {
  auto same = [](const KeptRow* kept) {
    return [kept](std::uint64_t ref) { return reinterpret_cast<const KeptRow*>(ref)->key_view() == kept->key_view(); };
  };
  const std::uint64_t regions = table.region_count();
  if (regions == 1 || n < static_cast<std::size_t>(kRangeRows)) {
    for (std::size_t i = 0; i < n; ++i) {
      fetch_ahead(rows, i, n, table, false);
      const KeptRow* kept = rows[i].kept;
      if (table.insert_with_room(rows[i].hash, reinterpret_cast<std::uint64_t>(kept), same(kept)) != 0) return i;
    }
    return kNoDuplicate;
  }
  // A counting sort of the rows by region.
  r.starts.assign(regions + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++r.starts[table.region_of(rows[i].hash, regions) + 1];
  for (std::uint64_t k = 0; k < regions; ++k) r.starts[k + 1] += r.starts[k];
  r.rows.resize(n);
  {
    std::vector<std::size_t> at(r.starts.begin(), r.starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      r.rows[at[table.region_of(rows[i].hash, regions)]++] = static_cast<std::uint32_t>(i);
  }
  r.duplicate.assign(regions, kNoDuplicate);
  r.past.resize(regions);
  std::vector<std::uint64_t> inserted(regions, 0);
  parallel_for(regions, [&](std::size_t k) {
    r.past[k].clear();
    for (std::size_t j = r.starts[k]; j < r.starts[k + 1]; ++j) {
      const std::uint32_t i = r.rows[j];
      const KeptRow* kept = rows[i].kept;
      const std::uint64_t present =
          table.insert_in_region(rows[i].hash, reinterpret_cast<std::uint64_t>(kept), regions, same(kept));
      if (present == 0) {
        ++inserted[k];
      } else if (present == KeyTable::kPastRegion) {
        r.past[k].push_back(i);
      } else {
        r.duplicate[k] = i;
        return;
      }
    }
  });
  std::uint64_t duplicate = kNoDuplicate;
  for (std::uint64_t k = 0; k < regions; ++k) {
    table.count_inserted(inserted[k]);
    duplicate = std::min(duplicate, r.duplicate[k]);
  }
  std::vector<std::uint32_t> past;
  for (std::uint64_t k = 0; k < regions; ++k) past.insert(past.end(), r.past[k].begin(), r.past[k].end());
  std::sort(past.begin(), past.end());
  for (const std::uint32_t i : past) {
    if (i >= duplicate) break;
    const KeptRow* kept = rows[i].kept;
    if (table.insert_with_room(rows[i].hash, reinterpret_cast<std::uint64_t>(kept), same(kept)) != 0) return i;
  }
  return duplicate;
}

// What a kept batch holds besides the bytes of its buffers: the Arrow
// objects of the batch and of every array in it, children and dictionaries
// included (for an imported batch also the producer's export records, which
// live as long as it does), and the diff's view of it. Imported one-row
// batches were measured at about 1.3 KB for the batch and as much again
// per array.
constexpr std::uint64_t kBatchObjectBytes = 1536;
constexpr std::uint64_t kArrayObjectBytes = 1536;

std::uint64_t array_objects(const arrow::ArrayData& data) {
  std::uint64_t n = kArrayObjectBytes;
  for (const auto& child : data.child_data) n = saturating_add(n, array_objects(*child));
  if (data.dictionary) n = saturating_add(n, array_objects(*data.dictionary));
  return n;
}

// Every buffer of `d` and of its children and dictionary, whole.
std::uint64_t whole_bytes(const arrow::ArrayData& d) {
  std::uint64_t n = 0;
  for (const auto& b : d.buffers) {
    if (b) n = saturating_add(n, static_cast<std::uint64_t>(b->size()));
  }
  for (const auto& child : d.child_data) n = saturating_add(n, whole_bytes(*child));
  if (d.dictionary) n = saturating_add(n, whole_bytes(*d.dictionary));
  return n;
}

// The data bytes that the views of rows [first, first + count) of a view
// array point at: the lengths of their values kept out of line, but never
// more than the distinct data buffers hold (views may share bytes, and an
// array may list a buffer more than once).
std::uint64_t view_data_bytes(const arrow::ArrayData& d, std::int64_t first, std::int64_t count) {
  const auto* views = reinterpret_cast<const arrow::BinaryViewType::c_type*>(buffer_data(d, 1)) + d.offset;
  const Validity valid(d);
  std::uint64_t pointed = 0;
  for (std::int64_t r = first; r < first + count; ++r) {
    if (!valid.null(r) && !views[r].is_inline()) pointed += static_cast<std::uint64_t>(views[r].size());
  }
  std::vector<std::pair<const std::uint8_t*, std::int64_t>> buffers;
  for (std::size_t k = 2; k < d.buffers.size(); ++k) {
    if (d.buffers[k]) buffers.emplace_back(d.buffers[k]->data(), d.buffers[k]->size());
  }
  std::sort(buffers.begin(), buffers.end());
  buffers.erase(std::unique(buffers.begin(), buffers.end()), buffers.end());
  std::uint64_t held = 0;
  for (const auto& [data, size] : buffers) held = saturating_add(held, static_cast<std::uint64_t>(size));
  return std::min(pointed, held);
}

// The bytes of its buffers that rows [first, first + count) of `d` reach,
// so that a slice of a larger buffer counts its own range: validity in
// whole bytes, values, offsets and what they index, the bytes that views
// point at. Dictionaries count whole, and so do the layouts whose offsets
// are not checked on entry (unions, run-end encoded, list views). Offsets
// and views are read only where check_cell_layout found them to stay
// inside.
std::uint64_t reached_bytes(const arrow::ArrayData& d, std::int64_t first, std::int64_t count) {
  using T = arrow::Type;
  if (count <= 0) return 0;
  const arrow::DataType& type = storage_type(*d.type);
  const auto rows = static_cast<std::uint64_t>(count);
  const std::uint64_t validity = buffer_data(d, 0) != nullptr ? (rows + 7) / 8 : 0;
  // Validity and offsets (of 4 or 8 bytes); [from, to) is what they index.
  std::int64_t from = 0, to = 0;
  auto offsets = [&](const auto* o) {
    from = static_cast<std::int64_t>(o[first]);
    to = static_cast<std::int64_t>(o[first + count]);
    return validity + (rows + 1) * sizeof(*o);
  };
  std::uint64_t n = 0;
  switch (type.id()) {
    case T::NA: return 0;
    case T::STRING:
    case T::BINARY: n = offsets(fixed_values<std::int32_t>(d)); return n + static_cast<std::uint64_t>(to - from);
    case T::LARGE_STRING:
    case T::LARGE_BINARY: n = offsets(fixed_values<std::int64_t>(d)); return n + static_cast<std::uint64_t>(to - from);
    case T::STRING_VIEW:
    case T::BINARY_VIEW:
      n = validity + rows * sizeof(arrow::BinaryViewType::c_type);
      return saturating_add(n, view_data_bytes(d, first, count));
    case T::LIST:
    case T::MAP:
      n = offsets(fixed_values<std::int32_t>(d));
      return saturating_add(n, reached_bytes(*d.child_data[0], from, to - from));
    case T::LARGE_LIST:
      n = offsets(fixed_values<std::int64_t>(d));
      return saturating_add(n, reached_bytes(*d.child_data[0], from, to - from));
    case T::FIXED_SIZE_LIST: {
      const std::int64_t size = static_cast<const arrow::FixedSizeListType&>(type).list_size();
      return saturating_add(validity, reached_bytes(*d.child_data[0], (d.offset + first) * size, count * size));
    }
    case T::STRUCT:
      n = validity;
      for (const auto& child : d.child_data) n = saturating_add(n, reached_bytes(*child, d.offset + first, count));
      return n;
    default: break;
  }
  if (!arrow::is_fixed_width(type.id())) return whole_bytes(d);
  // Fixed-width values, dictionary indices among them.
  const auto bits = static_cast<std::uint64_t>(static_cast<const arrow::FixedWidthType&>(type).bit_width());
  n = validity + (rows * bits + 7) / 8;
  if (d.dictionary) n = saturating_add(n, whole_bytes(*d.dictionary));
  return n;
}

// The objects of `batch` and of the diff's view of it.
std::uint64_t batch_objects(const arrow::RecordBatch& batch) {
  std::uint64_t n = kBatchObjectBytes + sizeof(DiffBatch) + sizeof(std::uint64_t);
  for (const auto& column : batch.column_data()) n = saturating_add(n, array_objects(*column) + sizeof(CellWriter));
  return n;
}

// The bytes of the buffers of `batch` that its rows reach.
std::uint64_t batch_reached_bytes(const arrow::RecordBatch& batch) {
  std::uint64_t n = 0;
  for (const auto& column : batch.column_data()) n = saturating_add(n, reached_bytes(*column, 0, column->length));
  return n;
}

// The buffers that the kept batches of a side hold, by the address where
// each starts, with the most bytes from there that one of them spans
// (children and dictionaries included): what keeping one more batch adds
// to what the side holds. Batches cut from one larger batch share its
// buffers, each spanning a little further, and together hold it once; a
// dictionary or the data of views shared by many batches is held once.
// Only what a batch shows is seen: a batch imported from another library
// spans from the start of its buffers to the end of its rows, and whatever
// else its producer keeps alive with it cannot be seen.
class HeldBuffers {
 public:
  // What keeping `batch` would add to what is held.
  std::uint64_t added_by(const arrow::RecordBatch& batch) {
    spans_.clear();
    for (const auto& column : batch.column_data()) list(*column);
    // The widest span of each start last among those of that start. The
    // starts are unrelated pointers, which only std::less orders.
    std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) {
      if (a.first != b.first) return std::less<const std::uint8_t*>()(a.first, b.first);
      return a.second < b.second;
    });
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      if (i + 1 < spans_.size() && spans_[i + 1].first == spans_[i].first) continue;
      const auto at = held_.find(spans_[i].first);
      const std::uint64_t had = at == held_.end() ? 0 : at->second;
      if (spans_[i].second > had) n = saturating_add(n, spans_[i].second - had);
    }
    return n;
  }
  // Holds the buffers of the batch last measured.
  void hold() {
    for (const auto& [data, size] : spans_) {
      std::uint64_t& held = held_[data];
      held = std::max(held, size);
    }
    spans_.clear();
  }

 private:
  void list(const arrow::ArrayData& d) {
    for (const auto& b : d.buffers) {
      if (b && b->size() > 0) spans_.emplace_back(b->data(), static_cast<std::uint64_t>(b->size()));
    }
    for (const auto& child : d.child_data) list(*child);
    if (d.dictionary) list(*d.dictionary);
  }

  using Span = std::pair<const std::uint8_t*, std::uint64_t>;
  std::vector<Span> spans_;
  std::unordered_map<const std::uint8_t*, std::uint64_t> held_;
};

// `batches` (one or more, of one schema) copied into one batch whose
// buffers hold their rows alone; null when Arrow cannot copy their type
// (whose cells are then all null, or unreadable to the diff anyway). A
// copy that finds no memory is refused as the error it is.
std::shared_ptr<arrow::RecordBatch> copied(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> one = arrow::ConcatenateRecordBatches(batches);
  if (one.ok()) return std::move(one).ValueUnsafe();
  if (one.status().IsOutOfMemory()) throw_arrow(one.status());
  return nullptr;
}

// Whether a batch that would add `added` bytes to what its side holds,
// whose rows reach `reached` of them, is worth copying: what it spans is
// more than twice what its rows reach, and over kLooseBytes more. (What it
// adds is charged either way; a copy saves holding the rest.)
constexpr std::uint64_t kLooseBytes = 1 << 20;
bool loose(std::uint64_t added, std::uint64_t reached) {
  return added > reached && added - reached > reached && added - reached > kLooseBytes;
}

// Whether `type` is or holds a type of which `is` holds.
bool holds_type(const arrow::DataType& type, bool (*is)(arrow::Type::type)) {
  if (is(type.id())) return true;
  for (const auto& field : type.fields()) {
    if (holds_type(*field->type(), is)) return true;
  }
  return false;
}

// Whether an Arrow builder of `type` copies a slice of an array of it
// value for value into an array of the same type: not a dictionary (its
// builder encodes the values anew), nor an extension, union, run-end
// encoded or list-view type, nor anything holding one.
bool appended_as_is(const arrow::DataType& type) {
  using T = arrow::Type;
  return !holds_type(type, [](T::type id) {
    return id == T::DICTIONARY || id == T::EXTENSION || id == T::SPARSE_UNION || id == T::DENSE_UNION ||
           id == T::RUN_END_ENCODED || id == T::LIST_VIEW || id == T::LARGE_LIST_VIEW;
  });
}

// Whether a large batch of `schema` is copied by concatenation rather than
// appended to Arrow's builders: where a column holds lists, maps or
// fixed-size lists, whose builders append the items row by row, so that
// their buffers grow by doubling and the copy passes through several times
// its size on its way (and the allocator keeps much of that), while a
// concatenation sizes each buffer once, at what the rows reach. Not where a
// column holds views, whose data buffers a concatenation shares whole
// instead of copying the bytes that the rows use.
bool concatenated_alone(const arrow::Schema& schema) {
  using T = arrow::Type;
  bool items = false;
  for (const auto& field : schema.fields()) {
    const arrow::DataType& type = *field->type();
    if (holds_type(type, [](T::type id) { return id == T::STRING_VIEW || id == T::BINARY_VIEW; })) return false;
    items = items || holds_type(type, [](T::type id) {
              return id == T::LIST || id == T::LARGE_LIST || id == T::MAP || id == T::FIXED_SIZE_LIST;
            });
  }
  return items;
}

// Batches that do not fill a window, copied as they are read and gathered
// until together they do. A batch keeps alive whatever its producer's
// buffers do, which for a slice of a larger batch is all of that batch,
// and a batch imported from another library need not show it: copied and
// let go at once, no batch read keeps more than itself alive past its
// reading. Gathered, a stream of small batches is kept as few (a kept
// batch costs its objects, so a stream of one-row batches kept as it came
// would hold several kilobytes a row) and read a window at a time (each
// batch read alone costs its own windows on the pool).
//
// Where Arrow's builders copy every column of the schema as it is, each
// batch is appended to them, which costs little per batch; otherwise it is
// copied into a batch of its own, and the copies into one when the window
// is taken. So is a batch of kPieceBytes or more that holds lists, which
// the builders would take row by row (see concatenated_alone). A batch of
// kGatherBytes or more is not gathered, and the rows gathered are held
// uncharged, but never more than kGatherBytes of them (and one batch).
class GatheredBatches {
 public:
  static constexpr std::int64_t kGatherRows = kWindowRows;
  static constexpr std::uint64_t kGatherBytes = 4 << 20;
  // A batch of at least this many bytes whose schema is concatenated_alone
  // is copied by itself as it is gathered, not appended to the builders.
  static constexpr std::uint64_t kPieceBytes = 256 << 10;

  explicit GatheredBatches(const std::shared_ptr<arrow::Schema>& schema)
      : schema_(schema), concatenated_alone_(concatenated_alone(*schema)) {
    for (const auto& field : schema->fields()) {
      if (!appended_as_is(*field->type())) return;
    }
    auto made = arrow::RecordBatchBuilder::Make(schema, arrow::default_memory_pool());
    if (!made.ok()) {
      if (made.status().IsOutOfMemory()) throw_arrow(made.status());
      return;
    }
    // Builders that would give another type (or other nested fields) than
    // the schema's are not used.
    for (int i = 0; i < schema->num_fields(); ++i) {
      if (!(*made)->GetField(i)->type()->Equals(*schema->field(i)->type())) return;
    }
    builder_ = std::move(made).ValueUnsafe();
  }

  // Whether a batch of `rows` rows that holds `bytes` bytes is gathered.
  static bool gathers(std::int64_t rows, std::uint64_t bytes) { return rows < kGatherRows && bytes < kGatherBytes; }
  void add(std::shared_ptr<arrow::RecordBatch> batch, std::uint64_t bytes) {
    const std::int64_t rows = batch->num_rows();
    if (builder_ && !(concatenated_alone_ && bytes >= kPieceBytes)) {
      // A failure part of the way leaves some columns longer than the rows
      // counted; take() cuts them back.
      for (int i = 0; i < batch->num_columns(); ++i) {
        const arrow::ArraySpan column(*batch->column_data(i));
        arrow_ok(builder_->GetField(i)->AppendArraySlice(column, 0, rows));
      }
      built_ += rows;
    } else {
      // The rows in the builders go first, in the order they came.
      finish_built();
      std::shared_ptr<arrow::RecordBatch> copy = copied({batch});
      batches_.push_back(copy ? std::move(copy) : std::move(batch));
    }
    rows_ += rows;
    bytes_ += bytes;
  }
  bool full() const { return rows_ >= kGatherRows || bytes_ >= kGatherBytes; }
  // The gathered rows in one batch (none when nothing is gathered; the
  // copies as they are when Arrow cannot concatenate their type). None is
  // left.
  std::vector<std::shared_ptr<arrow::RecordBatch>> take() {
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    rows_ = 0;
    bytes_ = 0;
    finish_built();
    if (batches_.size() > 1) {
      if (std::shared_ptr<arrow::RecordBatch> one = copied(batches_)) out.push_back(std::move(one));
    }
    if (out.empty()) out.swap(batches_);
    batches_.clear();
    return out;
  }
  // `batch` copied by itself, as gathered batches are (or concatenated, see
  // concatenated_alone); as it is when Arrow cannot copy its type. Nothing
  // is gathered meanwhile.
  std::shared_ptr<arrow::RecordBatch> copied_alone(std::shared_ptr<arrow::RecordBatch> batch) {
    if (concatenated_alone_) {
      std::shared_ptr<arrow::RecordBatch> copy = copied({batch});
      return copy ? std::move(copy) : std::move(batch);
    }
    add(std::move(batch), 0);
    std::vector<std::shared_ptr<arrow::RecordBatch>> one = take();
    return std::move(one.front());
  }

 private:
  // The builders' columns as one batch of `rows` rows; the builders are
  // left empty, whether or not this succeeds.
  std::shared_ptr<arrow::RecordBatch> finish(std::int64_t rows) {
    std::vector<std::shared_ptr<arrow::Array>> columns(static_cast<std::size_t>(schema_->num_fields()));
    arrow::Status status;
    for (int i = 0; i < schema_->num_fields(); ++i) {
      std::shared_ptr<arrow::Array> column;
      if (status.ok()) status = builder_->GetField(i)->Finish(&column);
      if (!status.ok()) {
        builder_->GetField(i)->Reset();
        continue;
      }
      columns[static_cast<std::size_t>(i)] = column->length() > rows ? column->Slice(0, rows) : std::move(column);
    }
    arrow_ok(status);
    return arrow::RecordBatch::Make(schema_, rows, std::move(columns));
  }

  // The rows in the builders as one more gathered batch.
  void finish_built() {
    if (built_ == 0) return;
    const std::int64_t rows = built_;
    built_ = 0;
    batches_.push_back(finish(rows));
  }

  std::shared_ptr<arrow::Schema> schema_;
  bool concatenated_alone_;
  // Null when the builders cannot copy the schema's columns.
  std::unique_ptr<arrow::RecordBatchBuilder> builder_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::int64_t rows_ = 0, built_ = 0;
  std::uint64_t bytes_ = 0;
};

// Charges to `side`'s memory, before a batch that holds `bytes` is copied
// by itself, what of them the side has not reserved already, so that a copy
// that the budget cannot hold is refused before it is made, as its rows
// would be. The charge is let go once the copy is made: the copy is then
// charged as any kept batch is, for its objects and buffers.
ResourceReservation charge_copy(const LoadedDiffSide& side, std::uint64_t bytes) {
  const ChunkedReservation& memory = *side.memory;
  const std::uint64_t room = memory.reserved() > memory.used() ? memory.reserved() - memory.used() : 0;
  if (bytes <= room) return {};
  const std::uint64_t limit = side.account.limits.max_memory_bytes;
  if (bytes > limit || memory.used() > limit - bytes) {
    throw EngineError::resource_limit(resource_names::kDiffPartitionMemory, bytes, memory.used(), limit);
  }
  return reserve_resource(side.account.accounts, bytes - room, ResourceKind::Memory);
}

// Reads a side's batches in stream order, keeps each one that has rows (the
// ones that do not fill a window copied and gathered, see GatheredBatches)
// and hands its rows on a window at a time: on_window(batch, w0, w1). A
// batch that fills a window is kept as it comes, its buffers shared with
// the producer's, unless what they span is mostly not its rows; it is
// copied then. A kept batch is charged, before its rows are read, what it
// adds to what the side holds: its cells are read where they lie, so this is
// all that they cost. One copied by itself is charged its bytes before it
// is copied (charge_copy).
//
// The rows come in stream order whatever is gathered: the rows of
// gathered batches go through before a later batch's error is raised.
template <typename OnWindow>
void read_windows(arrow::RecordBatchReader& reader, LoadedDiffSide& side, const std::vector<CellLayout>& plan,
                  const RunContext& run, OnWindow&& on_window) {
  const BatchChecks checks = side_checks(*reader.schema(), run);
  HeldBuffers held;
  auto keep = [&](std::shared_ptr<arrow::RecordBatch> batch) {
    const std::uint64_t bytes = saturating_add(batch_objects(*batch), held.added_by(*batch));
    held.hold();
    side.batch_starts.push_back(side.rows);
    side.batches.emplace_back(std::move(batch), plan);
    side.memory->reserve_diff_partition_memory(bytes);
    const DiffBatch& db = side.batches.back();
    for (std::int64_t w0 = 0; w0 < db.num_rows(); w0 += kWindowRows) {
      on_window(db, w0, std::min(db.num_rows(), w0 + kWindowRows));
    }
  };
  GatheredBatches gathered(reader.schema());
  auto keep_gathered = [&] {
    for (std::shared_ptr<arrow::RecordBatch>& batch : gathered.take()) keep(std::move(batch));
  };
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    try {
      batch = next_checked_batch(reader, checks);
      if (batch && batch->num_rows() > 0) {
        const std::uint64_t reached = batch_reached_bytes(*batch);
        const std::uint64_t bytes = saturating_add(batch_objects(*batch), reached);
        if (GatheredBatches::gathers(batch->num_rows(), bytes)) {
          gathered.add(std::move(batch), bytes);
          if (gathered.full()) keep_gathered();
          continue;
        }
        // Kept by itself; copied all the same when it does not fill a
        // window, or when what it spans is mostly not its rows.
        if (batch->num_rows() < kWindowRows || loose(held.added_by(*batch), reached)) {
          keep_gathered();
          const ResourceReservation copy = charge_copy(side, bytes);
          batch = gathered.copied_alone(std::move(batch));
        }
      }
    } catch (...) {
      // A batch pulled from Python may end the thread at interpreter exit
      // (a forced unwind): it passes untouched, since keeping the rows
      // gathered could raise in its place.
      if (!handling_foreign_exception()) keep_gathered();
      throw;
    }
    if (!batch) break;
    if (batch->num_rows() == 0) continue;
    keep_gathered();
    keep(std::move(batch));
  }
  keep_gathered();
}

LoadedDiffSide load_before_side(RecordBatchReaderPtr reader, const std::vector<std::string>& keys,
                                const RunContext& run) {
  if (!reader) internal_fault("diff side without a stream");
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  LoadedDiffSide side;
  start_side(side, *schema, keys, run);
  side.arena = std::make_unique<ByteArena>();
  side.table = std::make_unique<KeyTable>();
  KeyTable& table = *side.table;
  ChunkedReservation& memory = *side.memory;
  const std::vector<CellLayout> plan = plan_diff_columns(*schema);
  const std::vector<int>& key_columns = side.key_columns;
  WindowRows<BeforeRow> window;
  KeyRegions regions;
  read_windows(*reader, side, plan, run, [&](const DiffBatch& db, std::int64_t w0, std::int64_t w1) {
    BeforeRow* rows = window.rows(static_cast<std::size_t>(w1 - w0), memory);
    // Row by row, a row is encoded, charged, kept and put into the key
    // map before the next. Here each step runs for the rows of the window
    // before the next step does, and stops at its first failure, which is
    // raised once the rows before it went through every step.
    //
    // Encoding: key and display key (in the order of their errors), the
    // display key's text, the cells (measured for their errors alone: they
    // are read in place).
    WindowFailure failure =
        run_window<RowScratch>(w0, w1, [&](std::int64_t begin, std::int64_t end, RowScratch& s, std::int64_t& r) {
          for (r = begin; r < end; ++r) {
            BeforeRow& row = rows[r - w0];
            row.key_len = db.measure_key(key_columns, r, s.display);
            require_utf8(s.display, DataText::DiffDisplayKey);
            std::uint64_t nulls = 0;
            db.measure_cells(r, nulls);
          }
        });
    // The charges, the key map's growth where each insert would grow it,
    // and room in the arena.
    std::int64_t charged = w0;
    try {
      for (; charged < failure.row; ++charged) {
        BeforeRow& row = rows[charged - w0];
        memory.reserve_diff_partition_memory(kept_row_charge(row.key_len));
        table.grow_before_insert(table.size() + static_cast<std::uint64_t>(charged - w0), memory);
        row.kept = reinterpret_cast<KeptRow*>(side.arena->allocate(sizeof(KeptRow) + row.key_len));
      }
    } catch (...) {
      failure = WindowFailure{charged, std::current_exception()};
    }
    // Each kept row written in place, and the hash of its key.
    const std::uint64_t first_row = side.rows;
    parallel_ranges(static_cast<std::size_t>(failure.row - w0), kRangeRows, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        BeforeRow& row = rows[i];
        const std::int64_t r = w0 + static_cast<std::int64_t>(i);
        KeptRow* kept = row.kept;
        *kept = KeptRow{first_row + i, 0, row.key_len};
        db.write_key(key_columns, r, reinterpret_cast<char*>(kept + 1));
        row.hash = hash_key_bytes(kept->key_view());
      }
    });
    // Into the key map: the rows of each region of slots on the pool, in
    // row order; a row whose probe leaves its region, after them in row
    // order. Equal keys start in one region, so the later of two is the
    // one found present.
    const auto ready = static_cast<std::size_t>(failure.row - w0);
    const std::uint64_t duplicate = insert_kept_rows(table, rows, ready, regions);
    if (duplicate != kNoDuplicate) throw duplicate_key_of(db, key_columns, w0 + static_cast<std::int64_t>(duplicate));
    for (std::size_t i = 0; i < ready; ++i) count_row(side);
    if (failure.error) std::rethrow_exception(failure.error);
  });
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
  const std::vector<int>& key_columns = side.key_columns;
  KeyTable& table = *before.table;
  // Whether the key behind a reference of the key map is `key`: a kept row,
  // or an after row met earlier (read again from its batch into `other`).
  auto same_key = [&](std::uint64_t ref, std::string_view key, std::string& other) {
    if ((ref & 1) == 0) return reinterpret_cast<const KeptRow*>(ref)->key_view() == key;
    const auto [b, r] = side.locate((ref >> 1) - 1);
    other.clear();
    side.batches[b].append_key(key_columns, r, other);
    return other == key;
  };
  WindowRows<AfterRow> window;
  RowScratch serial;
  read_windows(*reader, side, plan, run, [&](const DiffBatch& db, std::int64_t w0, std::int64_t w1) {
    AfterRow* rows = window.rows(static_cast<std::size_t>(w1 - w0), *side.memory);
    // Encoding as on the before side, then the row's key looked up in the
    // key map as it stands before the window, and its cells compared with
    // those of the kept row found. The map changes only below, in row
    // order, where the lookups of earlier rows of the window are taken
    // into account.
    WindowFailure failure =
        run_window<RowScratch>(w0, w1, [&](std::int64_t begin, std::int64_t end, RowScratch& s, std::int64_t& r) {
          for (std::int64_t b0 = begin, b1 = begin; b0 < end; b0 = b1) {
            b1 = std::min(end, b0 + RowScratch::kBlockRows);
            // The rows of a block are encoded and their slots of the key
            // map fetched before any is looked up, so that the misses of
            // their lookups overlap.
            std::exception_ptr error;
            s.keys.clear();
            try {
              for (r = b0; r < b1; ++r) {
                AfterRow& row = rows[r - w0];
                const std::uint64_t key_len = db.measure_key(key_columns, r, s.display);
                require_utf8(s.display, DataText::DiffDisplayKey);
                std::uint64_t nulls = 0;
                db.measure_cells(r, nulls);
                row.key_len = key_len;
                const std::size_t at = s.keys.size();
                s.keys.resize(at + key_len);
                db.write_key(key_columns, r, s.keys.data() + at);
                s.ends[r - b0] = s.keys.size();
                row.hash = hash_key_bytes(std::string_view(s.keys).substr(at));
                table.prefetch(row.hash);
                // Long keys end the block early: it holds kBlockKeyBytes
                // of them and the last one.
                if (s.keys.size() >= RowScratch::kBlockKeyBytes) b1 = r + 1;
              }
            } catch (...) {
              error = std::current_exception();
            }
            const std::int64_t ok = r;
            for (r = b0; r < ok; ++r) {
              const std::uint64_t ref = table.first_ref(rows[r - w0].hash);
              if (ref != 0 && (ref & 1) == 0) diff_detail::prefetch_line(reinterpret_cast<const void*>(ref));
            }
            for (r = b0; r < ok; ++r) {
              AfterRow& row = rows[r - w0];
              const std::size_t from = r == b0 ? 0 : s.ends[r - b0 - 1];
              const std::string_view key = std::string_view(s.keys).substr(from, s.ends[r - b0] - from);
              row.ref = table.find(row.hash, [&](std::uint64_t ref) { return same_key(ref, key, s.other); });
              row.same_cells = false;
              if (row.ref != 0 && (row.ref & 1) == 0) {
                const auto [bb, br] = before.locate(reinterpret_cast<const KeptRow*>(row.ref)->row);
                row.same_cells = same_cells(before.batches[bb], br, db, r, s.cells, s.other);
              }
            }
            if (error) {
              r = ok;
              std::rethrow_exception(error);
            }
          }
        });
    const auto ready = static_cast<std::size_t>(failure.row - w0);
    for (std::size_t i = 0; i < ready; ++i) {
      const AfterRow& row = rows[i];
      const std::int64_t r = w0 + static_cast<std::int64_t>(i);
      // The kept row that a row a little further on marks as met.
      constexpr std::size_t kKeptDistance = 8;
      if (i + kKeptDistance < ready && (rows[i + kKeptDistance].ref & 1) == 0) {
        diff_detail::prefetch_line(reinterpret_cast<const void*>(rows[i + kKeptDistance].ref));
      }
      const std::uint64_t number = side.rows;
      std::string_view key;
      std::uint64_t before_row = 0;
      if (row.ref == 0) {
        // A key the before side lacks, unless an earlier row of the
        // window brought it. The before side's table pays for its own
        // growth.
        serial.key.clear();
        db.append_key(key_columns, r, serial.key);
        key = serial.key;
        const std::uint64_t present = table.insert(
            row.hash, after_ref(number), [&](std::uint64_t ref) { return same_key(ref, key, serial.other); },
            *before.memory);
        if (present != 0) throw duplicate_key_of(db, key_columns, r);
      } else {
        if ((row.ref & 1) != 0) throw duplicate_key_of(db, key_columns, r);
        auto* kept = reinterpret_cast<KeptRow*>(row.ref);
        if (kept->matched != 0) throw duplicate_key_of(db, key_columns, r);
        kept->matched = number + 1;
        if (row.same_cells) {
          count_row(side);
          continue;
        }
        key = kept->key_view();
        before_row = kept->row + 1;
      }
      // An added or changed key: its bytes copied, an entry in the list.
      side.memory->reserve_diff_partition_memory(found_key_charge(row.key_len));
      make_room_for_found(side);
      char* p = side.found_keys->allocate(key.size());
      std::memcpy(p, key.data(), key.size());
      side.found.push_back(LoadedDiffSide::Found{std::string_view(p, key.size()), number, before_row});
      count_row(side);
    }
    RowScratch::trim(serial.key);
    RowScratch::trim(serial.other);
    if (failure.error) std::rethrow_exception(failure.error);
  });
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
      RowScratch::trim(display);
      continue;
    }
    std::vector<std::string> columns;
    if (visible) {
      const auto [bb, br] = before.locate(f.before_row - 1);
      columns = changed_columns_of(before.batches[bb], br, after.batches[ab], ar, column_names);
    }
    emit_changed(sink, display, std::move(columns), temp);
    RowScratch::trim(display);
  }
  found.clear();

  // Removed: the kept rows that no after key met, in key order. Each block
  // of the arena is walked on the pool, once to count them and once to
  // list them at their block's place, so that the list (charged with the
  // kept rows) is made once at its size.
  std::vector<std::pair<const char*, std::size_t>> blocks;
  before.arena->for_each_block([&](const char* begin, std::size_t used) { blocks.emplace_back(begin, used); });
  auto walk = [&](std::size_t b, auto&& met) {
    const auto [begin, used] = blocks[b];
    for (std::size_t at = 0; at < used;) {
      const auto* kept = reinterpret_cast<const KeptRow*>(begin + at);
      if (kept->matched == 0) met(kept);
      at += kept->footprint();
    }
  };
  std::vector<std::size_t> starts(blocks.size() + 1, 0);
  parallel_for(blocks.size(), [&](std::size_t b) { walk(b, [&](const KeptRow*) { ++starts[b + 1]; }); });
  for (std::size_t b = 0; b < blocks.size(); ++b) starts[b + 1] += starts[b];
  std::vector<const KeptRow*> gone(starts.back());
  parallel_for(blocks.size(), [&](std::size_t b) {
    std::size_t at = starts[b];
    walk(b, [&](const KeptRow* kept) { gone[at++] = kept; });
  });
  std::sort(gone.begin(), gone.end(), [](const KeptRow* a, const KeptRow* b) { return a->key_view() < b->key_view(); });
  for (const KeptRow* kept : gone) {
    cancel.check();
    const auto [bb, br] = before.locate(kept->row);
    display.clear();
    before.batches[bb].append_display_key(before.key_columns, br, display);
    emit_removed(sink, display, temp);
    RowScratch::trim(display);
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
    while (reader.next(body, f, &memory)) {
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
    while (reader.next(body, f, &memory)) {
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
