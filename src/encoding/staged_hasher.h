// Cells on their way into the fingerprint hashers.
//
// BLAKE3 runs an order of magnitude slower when fed a few bytes per update
// than when fed long runs, which it hashes in parallel lanes, and a long
// stream splits into subtrees that can be hashed apart (lib/blake3_many.h).
// The rows of the batches are therefore cut into tasks (for one column's
// hasher, or for the one row-major hasher), each task writes its cells into
// a buffer of its own and hashes the whole chunks among them, on the worker
// pool when there are enough of them, and the results are merged into the
// hashers in stream order. The digest does not depend on how the stream is
// cut, and the cuts depend on the rows' bytes (and on the budget of the
// call whose accounts are charged), never on the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <arrow/array/data.h>

#include "encoding/array_access.h"
#include "encoding/cell_writer.h"
#include "lib/blake3_many.h"
#include "lib/digest.h"
#include "lib/growable_buffer.h"
#include "lib/resource.h"
#include "lib/worker_pool.h"

namespace cw::detail {

class StageArena;

// The staged bytes of one task. The pipeline hands each task its room: a
// region of its arena sized by the task's bound (the task never needs
// more; if it did, it would move to a block of its own), or, for a task
// staged on the calling thread, the arena itself in drain mode, where the
// bytes go to the stream's hasher whenever the buffer fills and long
// strings and binaries go to it directly, so that the buffer holds a few
// kilobytes whatever the task weighs, unless one cell written whole (a
// nested value, a list) needs more: the arena then grows to what that
// cell writes, charged first.
class StagedBytes {
 public:
  // reserve() and window() hand out at least this much.
  static constexpr std::size_t kSlack = 4096;
  // put_in_place() refers to values at least this long instead of copying.
  static constexpr std::size_t kInPlace = 64 * 1024;

  // Region mode: bytes [region, region + size) of the arena.
  void start_region(std::uint8_t* region, std::size_t size) {
    start(region, size);
    drain_ = nullptr;
    arena_ = nullptr;
  }
  // Drain mode: the arena's whole block, its bytes fed to `hasher`.
  inline void start_drain(StageArena& arena, Blake3& hasher);
  // Drain mode: feeds what is left; the task's bytes are all in the hasher.
  void finish_drain() { drain(); }

  std::size_t capacity() const { return cap_; }
  // Whether room for n bytes takes more than the whole buffer: in drain
  // mode the arena then grows to it, charged. (A region is sized by its
  // task's bound, which holds every cell's.) Writers measure such a cell
  // exactly before they ask for its room.
  bool outgrown_by(std::uint64_t n) const { return n > cap_; }
  // What the task made this hold beyond its region (a bound that fell
  // short), and letting it go.
  std::size_t own_capacity() const { return own_ ? cap_ : 0; }
  void release_own() {
    own_.reset();
    buf_ = nullptr;
    cap_ = len_ = 0;
  }

  // Room for n bytes (and at least kSlack); commit() what was written.
  std::uint8_t* reserve(std::size_t n) {
    n = std::max(n, kSlack);
    if (cap_ - len_ < n) make_room(n);
    return buf_ + len_;
  }
  void commit(std::size_t n) { len_ += n; }

  // Bulk writers: the free space, at least max(need, kSlack) bytes.
  std::uint8_t* window(std::size_t& room, std::size_t need = kSlack) {
    need = std::max(need, kSlack);
    if (cap_ - len_ < need) make_room(need);
    room = cap_ - len_;
    return buf_ + len_;
  }

  void put(const void* data, std::size_t n) {
    if (n == 0) return;
    if (cap_ - len_ < n) {
      if (drain_ != nullptr) {
        drain();
        if (n > cap_) return feed(data, n);
      } else {
        make_room(n);
      }
    }
    std::memcpy(buf_ + len_, data, n);
    len_ += n;
  }
  // Bytes of the batch itself, which outlives the hashing of the task.
  void put_in_place(const void* data, std::size_t n) {
    if (n < kInPlace) return put(data, n);
    if (drain_ != nullptr) {
      drain();
      return feed(data, n);
    }
    in_place_.push_back(InPlace{len_, static_cast<const std::uint8_t*>(data), n});
  }
  void put_byte(std::uint8_t b) { *reserve(1) = b, commit(1); }

  // Region mode: the staged bytes in stream order.
  void append_runs(std::vector<ByteRun>& out) const {
    std::size_t from = 0;
    for (const InPlace& v : in_place_) {
      if (v.at > from) out.push_back(ByteRun{buf_ + from, v.at - from});
      out.push_back(ByteRun{v.data, v.size});
      from = v.at;
    }
    if (len_ > from) out.push_back(ByteRun{buf_ + from, len_ - from});
  }

 private:
  void start(std::uint8_t* buf, std::size_t cap) {
    own_.reset();
    buf_ = buf;
    cap_ = cap;
    len_ = 0;
    drained_ = 0;
    in_place_.clear();
  }
  void feed(const void* data, std::size_t n) {
    drain_->update(data, n);
    drained_ += n;
  }
  void drain() {
    if (drain_ == nullptr || len_ == 0) return;
    feed(buf_, len_);
    len_ = 0;
  }
  // Free room for `need` bytes: in drain mode by feeding the held bytes to
  // the hasher, and by a larger arena when one write needs more than all of
  // it (charged first); in region mode by a block of its own.
  inline void make_room(std::size_t need);

  std::uint8_t* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  std::uint64_t drained_ = 0;
  Blake3* drain_ = nullptr;
  StageArena* arena_ = nullptr;
  std::unique_ptr<std::uint8_t[]> own_;

  // A value referred to in place, staged before the buffer's byte `at`.
  struct InPlace {
    std::size_t at;
    const std::uint8_t* data;
    std::size_t size;
  };
  std::vector<InPlace> in_place_;
};

// The one block a pipeline stages into, and the charge of its capacity
// (with the scratch its tasks hold) to the accounts of the call the
// fingerprint runs in, if it runs in one: one reservation that follows the
// capacity, growing (absorb) before the block is allocated and giving back
// (shrink_to) once it is freed. The block grows by doubling within the
// drain sizes, then at once to the most a window of ordinary rows needs,
// and what one long row made it hold beyond that is given back right after
// its window.
//
// The first `uncharged` bytes of what it holds are the fingerprint's fixed
// footprint, what its windows of ordinary rows hold with their scratch:
// like the call's other fixed structures they are not charged, so that a
// fingerprint of short values costs a budget nothing and changes no
// result; what long values make it hold beyond them is.
class StageArena {
 public:
  StageArena() = default;
  StageArena(AccountList accounts, std::uint64_t uncharged) : accounts_(std::move(accounts)), uncharged_(uncharged) {}

  // The most a drain buffer and a window of ordinary rows need.
  void shape(std::size_t drain, std::size_t ordinary) {
    drain_ = drain;
    ordinary_ = ordinary;
  }

  std::uint64_t uncharged() const { return uncharged_; }

  std::uint8_t* data() { return data_; }
  std::size_t capacity() const { return capacity_; }

  // A block of at least `bytes` (its contents need not survive), held to
  // `limit` when ordinary windows need no more.
  void prepare(std::size_t bytes, std::size_t limit) {
    const std::size_t have = capacity_;
    std::size_t want = have;
    if (have < bytes) {
      want = std::max(bytes, std::min(2 * have, limit));
    } else if (have > std::max(bytes, limit)) {
      want = bytes;
    }
    // Past the drain sizes the block takes the most that ordinary windows
    // need at once, so that a block of a window's size is never freed for a
    // larger one: a heap whose free pages are not resident keeps the pages
    // of the block freed and faults in those of the next, and the process
    // grows by both.
    if (want > drain_ && want < ordinary_) want = ordinary_;
    if (want < have) release();
    if (want <= capacity_) return;
    charge_to(want + others_);
    try {
      if (want > ordinary_) {
        // A long value's: a mapping of its own that grows where it lies
        // and goes back to the system when it is freed (lib/growable_buffer.h).
        if (heap_) {
          heap_.reset();
          data_ = nullptr;
          capacity_ = 0;
        }
        mapped_.reserve(want + 63);
        place(mapped_.data(), want);
      } else {
        // On the heap, which keeps what a fingerprint gave back for the
        // next one, whose pages are then already mapped.
        release();
        heap_.reset(new std::uint8_t[want + 63]);
        place(heap_.get(), want);
      }
    } catch (const std::bad_alloc&) {
      charge_to(capacity_ + others_);
      throw;
    }
  }

  // Gives the block back when it is larger than `limit`.
  void trim(std::size_t limit) {
    if (capacity_ > limit) release();
  }

  // The charge follows the block and `others` bytes the tasks hold beside
  // it: more is charged (and may be refused with the resource error), less
  // is given back.
  void settle(std::uint64_t others) {
    others_ = others;
    charge_to(capacity_ + others_);
  }

 private:
  void place(std::uint8_t* block, std::size_t capacity) {
    capacity_ = capacity;
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    data_ = block + ((64 - at % 64) % 64);  // on a cache line, as the regions are
  }

  void release() {
    heap_.reset();
    GrowableBuffer<std::uint8_t>().swap(mapped_);
    data_ = nullptr;
    capacity_ = 0;
    charge_to(others_);
  }

  void charge_to(std::uint64_t held) {
    if (!accounts_) return;
    const std::uint64_t total = held - std::min(held, uncharged_);
    if (total > charge_.amount()) {
      charge_.absorb(reserve_resource(accounts_, total - charge_.amount(), ResourceKind::Memory));
    } else {
      charge_.shrink_to(total);
    }
  }

  // One of the two at a time. The mapping's contents never need to
  // survive a growth: nothing is kept in it (size 0), so none is copied.
  std::unique_ptr<std::uint8_t[]> heap_;
  GrowableBuffer<std::uint8_t> mapped_;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t drain_ = 0;
  std::size_t ordinary_ = 0;
  AccountList accounts_;  // null: charged to nothing
  std::uint64_t uncharged_ = 0;
  ResourceReservation charge_;
  std::uint64_t others_ = 0;
};

void StagedBytes::start_drain(StageArena& arena, Blake3& hasher) {
  start(arena.data(), arena.capacity());
  drain_ = &hasher;
  arena_ = &arena;
}

void StagedBytes::make_room(std::size_t need) {
  if (drain_ != nullptr) {
    drain();
    if (cap_ >= need) return;
    // One write longer than the whole arena.
    arena_->prepare(need, 0);
    buf_ = arena_->data();
    cap_ = arena_->capacity();
    return;
  }
  const std::size_t cap = std::max({cap_ * 2, len_ + need, std::size_t{64 * 1024}});
  std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[cap]);
  if (len_ > 0) std::memcpy(next.get(), buf_, len_);
  own_ = std::move(next);
  buf_ = own_.get();
  cap_ = cap;
}

// Writes into the free space of a StagedBytes through a local pointer, so
// that a cell costs one bounds check: at(n) gives room for n bytes,
// advance(n) keeps them. Between close() and open() the StagedBytes may be
// written directly.
class StageCursor {
 public:
  explicit StageCursor(StagedBytes& stage) : stage_(stage) { open(); }
  ~StageCursor() { close(); }
  StageCursor(const StageCursor&) = delete;
  StageCursor& operator=(const StageCursor&) = delete;

  std::uint8_t* at(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - q_) < n) {
      close();
      open(n);
    }
    return q_;
  }
  void advance(std::size_t n) { q_ += n; }
  void close() {
    if (start_ != nullptr) stage_.commit(static_cast<std::size_t>(q_ - start_));
    start_ = q_ = limit_ = nullptr;
  }
  void open(std::size_t need = 0) {
    std::size_t room = 0;
    start_ = q_ = stage_.window(room, need);
    limit_ = start_ + room;
  }

 private:
  StagedBytes& stage_;
  std::uint8_t* start_ = nullptr;
  std::uint8_t* q_ = nullptr;
  std::uint8_t* limit_ = nullptr;
};

// Reused room of one task: its staged bytes and per-column scratch for the
// cells of a version 1 column whose type has no encoding, which are built
// whole before they are staged (the cells of every other column are
// written straight into the staged bytes).
struct StageSlot {
  struct Scratch {
    std::string cells;
    std::size_t capacity() const { return cells.capacity(); }
  };
  StagedBytes bytes;
  std::vector<Scratch> scratch;
  std::vector<ByteRun> runs;  // the staged bytes, in order
  Blake3Stretch stretch;      // and their subtrees
};

// Rows [begin, end) of one of the batches the caller holds.
struct StagePiece {
  std::size_t batch = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// Consecutive rows of the stream `stream`, staged by one task.
struct StageTask {
  std::size_t stream = 0;
  std::vector<StagePiece> pieces;  // in the stream's order
  std::size_t estimate = 0;        // the most bytes the task stages (its rows' bounds)
};

// About how many bytes a task stages: enough that the pool's overhead is
// small beside it, little enough that the tasks of a batch spread over the
// threads. Only a row longer than this alone makes a longer task. A
// charged pipeline whose window is smaller has smaller tasks, down to
// kMinTaskBytes, so that its windows still spread over the threads.
inline constexpr std::size_t kTaskBytes = 128 * 1024;
inline constexpr std::size_t kMinTaskBytes = 32 * 1024;

// Calls f(first, count) for the runs of non-null rows among rows [begin,
// end) of `data`, in order.
template <typename F>
void for_each_valid_run(const arrow::ArrayData& data, std::int64_t begin, std::int64_t end, F&& f) {
  const std::uint8_t* bits = buffer_data(data, 0);
  if (bits == nullptr) {
    if (end > begin) f(begin, end - begin);
    return;
  }
  arrow::internal::VisitSetBitRunsVoid(bits, data.offset + begin, end - begin,
                                       [&](std::int64_t pos, std::int64_t len) { f(begin + pos, len); });
}

// The most bytes that the canonical encodings (encoding/plan.h) of rows
// [begin, end) of `data` take, from their offsets, item counts and widths
// alone (a null cell counted as if it had a value, with whatever its slot
// spans of the children), except for string views, whose lengths are read
// one by one. A nested cell is its tag and u64 count, then per item or
// field a u64 length and the item's encoding.
inline std::uint64_t cell_bytes_bound(const arrow::ArrayData& data, std::int64_t begin, std::int64_t end) {
  if (end <= begin) return 0;
  const auto rows = static_cast<std::uint64_t>(end - begin);
  const arrow::DataType& type = storage_type(*data.type);
  auto span = [&](auto offset) -> std::uint64_t {
    using Offset = decltype(offset);
    const Offset* o = fixed_values<Offset>(data);
    return o ? static_cast<std::uint64_t>(o[end] - o[begin]) : 0;
  };
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY: return 9 * rows + span(std::int32_t{});
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY: return 9 * rows + span(std::int64_t{});
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW: {
      const auto* views = reinterpret_cast<const arrow::BinaryViewType::c_type*>(buffer_data(data, 1));
      std::uint64_t sum = 9 * rows;
      if (views == nullptr) return sum;
      views += data.offset;
      const std::uint8_t* bits = buffer_data(data, 0);
      auto add = [&](std::int64_t first, std::int64_t count) {
        for (std::int64_t i = first; i < first + count; ++i) sum += static_cast<std::uint32_t>(views[i].size());
      };
      if (bits == nullptr) {
        add(begin, end - begin);
      } else {
        arrow::internal::VisitSetBitRunsVoid(bits, data.offset + begin, end - begin,
                                             [&](std::int64_t pos, std::int64_t len) { add(begin + pos, len); });
      }
      return sum;
    }
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::MAP:
    case arrow::Type::FIXED_SIZE_LIST: {
      const ItemRange first = list_items(data, begin);
      const ItemRange last = list_items(data, end - 1);
      const std::int64_t stop = last.first + last.count;
      const auto items = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stop - first.first));
      return 9 * rows + 8 * items + cell_bytes_bound(*data.child_data[0], first.first, stop);
    }
    case arrow::Type::STRUCT: {
      std::uint64_t sum = 9 * rows;
      for (const auto& child : data.child_data) {
        sum += 8 * rows + cell_bytes_bound(*child, data.offset + begin, data.offset + end);
      }
      return sum;
    }
    default: break;
  }
  const CellLayout layout = cell_layout_of(type);
  if (layout.access == CellLayout::Access::Fixed) return rows * (1 + layout.width);
  if (layout.access == CellLayout::Access::Boolean) return 2 * rows;
  return rows;  // no encoding: only null cells are staged
}

// The exact number of bytes that the canonical encodings of rows [begin,
// end) of `data` take: the bound with each null cell at its one byte. A
// null list, map or struct slot may span child values (Arrow allows it,
// and a producer that nulls a row without clearing its children makes
// such slots): the bound counts them, no cell writes them, and a room
// made for them would be charged for bytes that never come. The rows are
// read by runs of non-null ones at every depth, so this costs about what
// the bound does where nulls are few and a walk of the bitmaps where they
// are many: it is asked for where a bound is larger than the staging
// buffer, before room is made for it.
inline std::uint64_t cell_bytes_exact(const arrow::ArrayData& data, std::int64_t begin, std::int64_t end) {
  if (end <= begin) return 0;
  const auto rows = static_cast<std::uint64_t>(end - begin);
  const arrow::DataType& type = storage_type(*data.type);
  std::uint64_t sum = 0;
  std::uint64_t present = 0;
  auto runs = [&](auto&& f) {
    for_each_valid_run(data, begin, end, [&](std::int64_t p, std::int64_t n) {
      present += static_cast<std::uint64_t>(n);
      f(p, n);
    });
  };
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::MAP:
    case arrow::Type::FIXED_SIZE_LIST:
      runs([&](std::int64_t p, std::int64_t n) {
        const ItemRange first = list_items(data, p);
        const ItemRange last = list_items(data, p + n - 1);
        const std::int64_t stop = last.first + last.count;
        const auto items = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stop - first.first));
        sum += 9 * static_cast<std::uint64_t>(n) + 8 * items + cell_bytes_exact(*data.child_data[0], first.first, stop);
      });
      break;
    case arrow::Type::STRUCT:
      runs([&](std::int64_t p, std::int64_t n) {
        const auto m = static_cast<std::uint64_t>(n);
        sum += 9 * m;
        for (const auto& child : data.child_data) {
          sum += 8 * m + cell_bytes_exact(*child, data.offset + p, data.offset + p + n);
        }
      });
      break;
    default:
      if (cell_layout_of(type).access == CellLayout::Access::Unsupported) return rows;
      // A run of flat cells that are all present is its bound.
      runs([&](std::int64_t p, std::int64_t n) { sum += cell_bytes_bound(data, p, p + n); });
      break;
  }
  return sum + (rows - present);
}

// The most bytes that the version 2 cells of rows [begin, end) of `data`
// stage: their canonical encodings, a nested one behind 0x01 and its u64
// length (a null cell is the one byte 0x00).
inline std::uint64_t staged_bytes_bound(const arrow::ArrayData& data, std::int64_t begin, std::int64_t end) {
  const std::uint64_t cells = cell_bytes_bound(data, begin, end);
  return cell_layout_of(*data.type).flat() ? cells : cells + 9 * static_cast<std::uint64_t>(end - begin);
}

// The nested cells of version 2 written at once, in room made for their
// bounds: rows whose bounds stay within this (a single row when it alone is
// longer), at most kNestedRangeRows.
inline constexpr std::uint64_t kNestedRangeBytes = 16 * 1024;
inline constexpr std::int64_t kNestedRangeRows = 1024;

// How many rows from `begin`, at most `most`, have bound(begin, begin + k)
// within `bytes`: one at least. `taken` is set to their bound.
template <class Bound>
std::int64_t rows_within(std::int64_t begin, std::int64_t most, std::uint64_t bytes, Bound&& bound,
                         std::uint64_t& taken) {
  if (most <= 1) {
    taken = bound(begin, begin + 1);
    return 1;
  }
  taken = bound(begin, begin + most);
  if (taken <= bytes) return most;
  std::int64_t lo = 1, hi = most - 1;  // bound(lo) is taken as fitting; the answer lies in [lo, hi]
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (bound(begin, begin + mid) <= bytes) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  taken = bound(begin, begin + lo);
  return lo;
}

// What a fingerprint holds for a batch that it keeps until its rows are
// staged, besides the bytes of the batch's buffers (which the rows' bounds
// stand for): the array and buffer objects of every column at every depth
// and the batch's own, with what the producer keeps for each array beside
// them when the batch came through the C data interface. A batch of one
// row holds some 0.5 to 1.6 KB a column this way against the few bytes its
// cells stage, so these count toward the window as much as the bytes do.
inline constexpr std::uint64_t kHeldArrayBytes = 640;
inline constexpr std::uint64_t kHeldBufferBytes = 128;

inline std::uint64_t held_array_bytes(const arrow::ArrayData& data) {
  std::uint64_t sum = kHeldArrayBytes + kHeldBufferBytes * data.buffers.size();
  for (const auto& child : data.child_data) sum += held_array_bytes(*child);
  if (data.dictionary) sum += held_array_bytes(*data.dictionary);
  return sum;
}

inline std::uint64_t held_batch_bytes(const arrow::ArrayDataVector& columns) {
  std::uint64_t sum = kHeldArrayBytes + sizeof(arrow::ArrayDataVector) + columns.size() * sizeof(columns[0]);
  for (const auto& column : columns) sum += held_array_bytes(*column);
  return sum;
}

// The exact number of bytes that the version 2 cells of rows [begin, end)
// of `data` stage, and how many of those rows are not null, for the
// layouts whose lengths follow from validity, offsets and item counts;
// false for the others (string views and nested values other than lists of
// fixed-width items).
inline bool exact_v2_bytes(const arrow::ArrayData& data, std::int64_t begin, std::int64_t end, std::uint64_t& bytes,
                           std::uint64_t& present) {
  const auto rows = static_cast<std::uint64_t>(end - begin);
  present = static_cast<std::uint64_t>(Validity(data).count_valid(begin, end - begin));
  const CellLayout layout = cell_layout_of(*data.type);
  auto spans = [&](auto offset) -> std::uint64_t {
    using Offset = decltype(offset);
    const Offset* o = fixed_values<Offset>(data);
    std::uint64_t sum = 0;
    for_each_valid_run(data, begin, end,
                       [&](std::int64_t p, std::int64_t n) { sum += static_cast<std::uint64_t>(o[p + n] - o[p]); });
    return sum;
  };
  switch (layout.access) {
    case CellLayout::Access::Fixed: bytes = rows + present * layout.width; return true;
    case CellLayout::Access::Boolean: bytes = rows + present; return true;
    case CellLayout::Access::Bytes:
      // 0x01, u64 length and the bytes of a present cell; 0x00 of a null one.
      switch (storage_type(*data.type).id()) {
        case arrow::Type::STRING:
        case arrow::Type::BINARY: bytes = rows + 8 * present + spans(std::int32_t{}); return true;
        case arrow::Type::LARGE_STRING:
        case arrow::Type::LARGE_BINARY: bytes = rows + 8 * present + spans(std::int64_t{}); return true;
        default: return false;
      }
    case CellLayout::Access::FixedItemList: {
      // A present cell: 0x01, u64 length, the list's tag and u64 count, then
      // per item u64 length and its tag or 0x00, and the value of a present
      // item.
      const arrow::ArrayData& items = *data.child_data[0];
      const Validity item_valid(items);
      std::uint64_t count = 0;
      std::uint64_t valid_items = 0;
      for_each_valid_run(data, begin, end, [&](std::int64_t p, std::int64_t n) {
        const ItemRange first = list_items(data, p);
        const ItemRange last = list_items(data, p + n - 1);
        const std::int64_t span = last.first + last.count - first.first;
        count += static_cast<std::uint64_t>(span);
        valid_items += static_cast<std::uint64_t>(item_valid.count_valid(first.first, span));
      });
      bytes = rows + 17 * present + 9 * count + layout.width * valid_items;
      return true;
    }
    default: return false;
  }
}

// The rows of held batches are cut into tasks of at most the task size
// (kTaskBytes, less for a small charged window) per stream by their
// bounds, a task taking rows from as many batches as it
// needs (only a row longer than that alone makes a longer task); when the
// held batches' bounds, with what holding them and their tasks costs
// (held_batch_bytes, hold()), add up to a window or more, the caller
// flushes them.
// The tasks then run a window at a time: consecutive tasks whose bounds,
// each with kRegionSlack, add up to at most the window (one task at least),
// or to a quarter more when that takes the rest of the flush, at most
// kWindowTasks of them. The cuts follow from the rows' bytes, from
// when the caller flushes and from the budget of the call that charges the
// pipeline, never from the number of threads.
//
// A window of several tasks and half of a window's bytes or more (at most
// kPoolBytes) runs on the pool, each
// task in its own region of the arena: encode(task, slot) stages the
// task's bytes into its slot, and the whole chunks among them are hashed
// there and then, while they are still in the cache (lib/blake3_many.h), if
// the lengths of the tasks before it in its stream already tell where they
// stand (else in a second step). The stretches are then merged into
// hashers[task.stream] in task order; the tasks of one stream come in the
// stream's order. Any other window (a single task, however long, or a few
// small ones) runs on the calling thread, task after task, each in drain
// mode: its bytes go into its stream's hasher whenever the arena fills,
// and its long values straight from where they lie. When an encode throws,
// the error of the first task in task order is raised (for one stream, the
// one its sequential order would meet first) and the hashers are left part
// way: the caller drops them.
//
// Every cell is written straight into the staged bytes, in room made for
// its bound first (or, where the bound is larger than the whole buffer,
// for its exact length, which leaves out what null slots span), so a long
// cell (a nested value, or a list written whole) is the arena grown to its
// length in drain mode (or its task's region), and is charged before a
// byte of it is written. So the pipeline holds its window (5 MiB at
// most), the held batches and their tasks included, and, beyond it, one
// long value at a time. A pipeline made for a call's accounts has a window
// of a 64th of the call's memory limit, within [kMinWindowBytes,
// kWindowBytes], and charges what it holds beyond that window, a quarter
// more and kKeepScratch to them (StageArena).
class StagePipeline {
 public:
  // About this many bytes (by the tasks' bounds and their slack) and at
  // most that many tasks in one window, a quarter more when that takes the
  // rest of a flush: the staged bytes of a state stay within a few
  // megabytes.
  static constexpr std::size_t kWindowBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMinWindowBytes = 256 * 1024;
  static constexpr std::size_t kWindowTasks = 64;
  // Windows smaller than this (or than half the window) are staged on the
  // calling thread.
  static constexpr std::size_t kPoolBytes = 256 * 1024;
  // A task's region beyond its bound: the most its writers ask for at once
  // beyond the bytes they then write.
  static constexpr std::size_t kRegionSlack = StagedBytes::kSlack + 64;
  // The buffer of a window staged on the calling thread: as much as the
  // window needs, within these.
  static constexpr std::size_t kDrainBytes = 256 * 1024;
  static constexpr std::size_t kMinDrainBytes = kRegionSlack + 256;
  // Scratch the slots keep from one window to the next, together.
  static constexpr std::size_t kKeepScratch = 256 * 1024;

  StagePipeline() : StagePipeline(kWindowBytes, StageArena()) {}
  // Charged to the accounts of `chain`.
  explicit StagePipeline(const AccountChain& chain)
      : StagePipeline(charged_window(chain.limits.max_memory_bytes), chain.accounts) {}

  // Held batches whose bounds (and what holding them costs) add up to this
  // are to be flushed.
  std::size_t flush_bytes() const { return window_bytes_; }

  // What the caller holds for rows it adds until the next flush (the
  // batch's arrays, its own per-batch state): counted toward the window
  // like the bytes the rows stage.
  void hold(std::uint64_t bytes) { held_ += static_cast<std::size_t>(bytes); }

  // Adds rows [0, rows) of held batch `batch` to stream `stream`, where
  // bound(begin, end) gives the most bytes that rows [begin, end) stage (as
  // staged_bytes_bound does). The batches of a stream come in its order.
  // The rows are cut where their bounds reach the task size, found by
  // probes sized by the bytes per row taken so far (two or three a task for
  // rows of even lengths, a few more around a long row), so that a bound
  // that reads every row (string views) reads each about once or twice.
  template <class Bound>
  void add(std::size_t stream, std::size_t batch, std::int64_t rows, Bound&& bound) {
    if (rows <= 0) return;
    if (open_.size() <= stream) {
      open_.resize(stream + 1);
      per_row_.resize(stream + 1, 0);
    }
    std::uint64_t& per_row = per_row_[stream];  // bytes per row taken by the last probes, 0 at first
    for (std::int64_t begin = 0; begin < rows;) {
      StageTask& t = open_[stream];
      t.stream = stream;
      const std::uint64_t room = task_bytes_ - std::min(task_bytes_, t.estimate);
      std::int64_t take = 0;
      std::uint64_t bytes = 0;
      std::int64_t step = per_row == 0 ? rows - begin : probe_rows(room, per_row, rows - begin);
      if (per_row == 0) per_row = 1;
      // Probes stop once what is left of the task is less than a row of
      // the average the task has taken so far.
      while (begin + take < rows && room - bytes >= per_row) {
        const std::int64_t s = std::min(step, rows - begin - take);
        const std::uint64_t b = bound(begin + take, begin + take + s);
        if (b <= room - bytes) {
          take += s;
          bytes += b;
          per_row = (bytes + static_cast<std::uint64_t>(take) - 1) / static_cast<std::uint64_t>(take);  // rounded up
          step = std::min(probe_rows(room - bytes, per_row, rows - begin - take), 2 * s);
        } else if (s == 1) {
          break;
        } else {
          // Fewer rows: as many as fit at this probe's bytes per row.
          const std::uint64_t fit = static_cast<std::uint64_t>(s) * (room - bytes) / b;
          step = std::max<std::int64_t>(1, std::min<std::int64_t>(s - 1, static_cast<std::int64_t>(fit)));
        }
      }
      if (take == 0) {
        if (!t.pieces.empty()) {
          close(stream);
          continue;
        }
        take = 1;  // a row alone, longer than what is left of a task
        bytes = bound(begin, begin + 1);
        per_row = std::max<std::uint64_t>(1, bytes);
      }
      // The pieces are held until the flush too: a stream of one-row
      // batches makes one piece per row and stream.
      const std::size_t pieces = t.pieces.capacity();
      t.pieces.push_back(StagePiece{batch, begin, begin + take});
      t.estimate += bytes;
      held_ += bytes + (t.pieces.capacity() - pieces) * sizeof(StagePiece);
      begin += take;
      if (begin < rows || t.estimate >= task_bytes_) close(stream);
    }
  }

  // Bytes to stage (by their bounds) for what was added since the last
  // flush.
  std::size_t held() const { return held_; }

  // Stages and hashes everything added, then forgets it. measure(task,
  // bytes) gives the exact length of what encode(task, slot) will stage
  // when that is cheap to know, and false otherwise: a task whose place in
  // its stream is known before it is staged is hashed right after.
  template <class Encode, class Measure>
  void flush(Blake3* const* hashers, Encode&& encode, Measure&& measure) {
    for (std::size_t stream = 0; stream < open_.size(); ++stream) {
      if (!open_[stream].pieces.empty()) close(stream);
    }
    run(tasks_, hashers, encode, measure);
    tasks_.clear();
    held_ = 0;
  }

 private:
  StagePipeline(std::size_t window, StageArena arena)
      : window_bytes_(window),
        task_bytes_(std::clamp(window / 32, kMinTaskBytes, kTaskBytes)),
        pool_bytes_(std::min(kPoolBytes, window / 2)),
        drain_bytes_(std::clamp(window, kMinDrainBytes, kDrainBytes)),
        arena_(std::move(arena)),
        ends_(new std::atomic<std::uint64_t>[kWindowTasks]) {
    arena_.shape(drain_bytes_, arena_limit());
  }

  StagePipeline(std::size_t window, const AccountList& accounts)
      : StagePipeline(window, StageArena(accounts, window + window / 4 + kKeepScratch)) {}

  // A charged pipeline's window: a 64th of the call's memory limit.
  static std::size_t charged_window(std::uint64_t max_memory_bytes) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(max_memory_bytes / 64, kMinWindowBytes, kWindowBytes));
  }

  // Rows of about `room` bytes at `per_row` bytes a row, within [1, left].
  static std::int64_t probe_rows(std::uint64_t room, std::uint64_t per_row, std::int64_t left) {
    const std::uint64_t rows = room / per_row;
    return rows >= static_cast<std::uint64_t>(left) ? left : std::max<std::int64_t>(1, static_cast<std::int64_t>(rows));
  }

  void close(std::size_t stream) {
    held_ += sizeof(StageTask);
    tasks_.push_back(std::move(open_[stream]));
    open_[stream] = StageTask{};
  }

  // A task's region: its bound and the slack, to a whole cache line, so
  // that no two tasks write one line.
  static std::size_t region_bytes(const StageTask& task) {
    return (task.estimate + kRegionSlack + 63) & ~std::size_t{63};
  }

  // The most the arena holds for ordinary windows.
  std::size_t arena_limit() const { return std::max(window_bytes_ + window_bytes_ / 4, drain_bytes_); }

  template <class Encode, class Measure>
  void run(const std::vector<StageTask>& tasks, Blake3* const* hashers, Encode&& encode, Measure&& measure) {
    // What is left of the flush from each task on: a window takes the rest
    // when it stages at most a quarter more than a window, rather than
    // leave a tail of a few tasks, which costs the pool a round of its own
    // and measurably slows the fingerprint.
    rest_.assign(tasks.size() + 1, 0);
    for (std::size_t k = tasks.size(); k-- > 0;) rest_[k] = rest_[k + 1] + region_bytes(tasks[k]);
    for (std::size_t first = 0; first < tasks.size();) {
      std::size_t last = first;
      std::size_t need = 0;
      const bool whole = rest_[first] <= window_bytes_ + window_bytes_ / 4 && tasks.size() - first <= kWindowTasks;
      while (last < tasks.size() && last - first < kWindowTasks) {
        const std::size_t region = region_bytes(tasks[last]);
        if (!whole && last > first && need + region > window_bytes_) break;
        need += region;
        ++last;
      }
      if (last - first > 1 && need >= pool_bytes_) {
        stage_on_pool(tasks, first, last, need, hashers, encode, measure);
      } else {
        stage_in_order(tasks, first, last, need, hashers, encode);
      }
      settle();
      first = last;
    }
  }

  // Drain mode, on the calling thread.
  template <class Encode>
  void stage_in_order(const std::vector<StageTask>& tasks, std::size_t first, std::size_t last, std::size_t need,
                      Blake3* const* hashers, Encode& encode) {
    arena_.prepare(std::clamp(need, kMinDrainBytes, drain_bytes_), arena_limit());
    if (slots_.empty()) slots_.resize(1);
    StageSlot& slot = slots_[0];
    for (std::size_t k = first; k < last; ++k) {
      slot.bytes.start_drain(arena_, *hashers[tasks[k].stream]);
      encode(tasks[k], slot);
      slot.bytes.finish_drain();
    }
  }

  template <class Encode, class Measure>
  void stage_on_pool(const std::vector<StageTask>& tasks, std::size_t first, std::size_t last, std::size_t need,
                     Blake3* const* hashers, Encode& encode, Measure& measure) {
    const std::size_t n = last - first;
    if (slots_.size() < n) slots_.resize(n);
    arena_.prepare(need, arena_limit());
    std::uint8_t* region = arena_.data();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t size = region_bytes(tasks[first + k]);
      slots_[k].bytes.start_region(region, size);
      region += size;
    }
    prepare(tasks, first, last, hashers, measure);
    auto hash = [&](std::size_t k) {
      const StageSlot& slot = slots_[k];
      blake3_hash_stretch(*hashers[tasks[first + k].stream], slot.runs.data(), slot.runs.size(), start_[k],
                          slots_[k].stretch);
    };
    auto body = [&](std::size_t k) {
      StageSlot& slot = slots_[k];
      encode(tasks[first + k], slot);
      slot.runs.clear();
      slot.bytes.append_runs(slot.runs);
      std::uint64_t size = 0;
      for (const ByteRun& r : slot.runs) size += r.size;
      if (known_[k]) {
        if (size != sizes_[k]) internal_fault("staged cells differ from their measure");
      } else {
        sizes_[k] = size;
        if (prev_[k] != kNone) {
          const std::uint64_t at = look_back(prev_[k]);
          if (at == kPending) return;  // hashed below, once every task has been staged
          start_[k] = at;
        }
        ends_[k].store(start_[k] + size, std::memory_order_release);
      }
      deferred_[k] = false;
      hash(k);
    };
    parallel_for(n, body);
    // Tasks that staged their bytes before the task ahead of them in
    // their stream had: their places are known now.
    std::vector<std::size_t> late;
    for (std::size_t k = 0; k < n; ++k) {
      if (!deferred_[k]) continue;
      start_[k] = ends_[prev_[k]].load(std::memory_order_relaxed);
      ends_[k].store(start_[k] + sizes_[k], std::memory_order_relaxed);
      late.push_back(k);
    }
    if (late.size() > 1) {
      parallel_for(late.size(), [&](std::size_t i) { hash(late[i]); });
    } else {
      for (const std::size_t k : late) hash(k);
    }
    merge(tasks, first, last, hashers);
  }

  // After a window: the charge follows what the slots hold beside the arena
  // (the scratch of version 1 cells without an encoding, which may be
  // refused here), then what was made for long values is given back.
  void settle() {
    auto others = [&] {
      std::uint64_t sum = 0;
      for (const StageSlot& slot : slots_) {
        sum += slot.bytes.own_capacity();
        for (const StageSlot::Scratch& s : slot.scratch) sum += s.capacity();
      }
      return sum;
    };
    arena_.settle(others());
    std::uint64_t kept = 0;
    for (StageSlot& slot : slots_) {
      slot.bytes.release_own();
      for (StageSlot::Scratch& s : slot.scratch) {
        if (kept + s.capacity() <= kKeepScratch) {
          kept += s.capacity();
          continue;
        }
        std::string().swap(s.cells);
      }
    }
    arena_.trim(arena_limit());
    arena_.settle(others());
  }

  // Merges the stretches of each stream of the window into its hasher.
  void merge(const std::vector<StageTask>& tasks, std::size_t first, std::size_t last, Blake3* const* hashers) {
    const std::size_t n = last - first;
    std::vector<std::uint8_t> done(n, 0);
    std::vector<Blake3StretchRef> refs;
    for (std::size_t k = 0; k < n; ++k) {
      if (done[k]) continue;
      refs.clear();
      for (std::size_t i = k; i < n; ++i) {
        if (tasks[first + i].stream != tasks[first + k].stream) continue;
        done[i] = 1;
        refs.push_back(Blake3StretchRef{slots_[i].runs.data(), slots_[i].runs.size(), &slots_[i].stretch});
      }
      blake3_merge_stretches(*hashers[tasks[first + k].stream], refs.data(), refs.size());
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::uint64_t kPending = static_cast<std::uint64_t>(-1);

  // For each task of the window: the task before it in its stream, and
  // where the task starts when that is known already: its stream's hasher
  // stands there, or every task before it in its stream was measured.
  template <class Measure>
  void prepare(const std::vector<StageTask>& tasks, std::size_t first, std::size_t last, Blake3* const* hashers,
               Measure& measure) {
    const std::size_t n = last - first;
    prev_.assign(n, kNone);
    start_.assign(n, 0);
    sizes_.assign(n, 0);
    known_.assign(n, 0);
    deferred_.assign(n, 1);
    for (std::size_t k = 0; k < n; ++k) {
      const StageTask& task = tasks[first + k];
      ends_[k].store(kPending, std::memory_order_relaxed);
      for (std::size_t i = k; i-- > 0;) {
        if (tasks[first + i].stream == task.stream) {
          prev_[k] = i;
          break;
        }
      }
      const bool placed = prev_[k] == kNone || known_[prev_[k]];
      if (prev_[k] == kNone) start_[k] = blake3_position(*hashers[task.stream]);
      if (prev_[k] != kNone && placed) start_[k] = start_[prev_[k]] + sizes_[prev_[k]];
      std::uint64_t size = 0;
      if (placed && measure(task, size)) {
        known_[k] = 1;
        sizes_[k] = size;
        ends_[k].store(start_[k] + size, std::memory_order_relaxed);
      }
    }
  }

  // The stream offset where task `i` ends, when its bytes are staged
  // within a short while; kPending otherwise. Task i was taken up before
  // the asking task (the pool hands tasks out in order) and is mostly about
  // to end, but its thread may have been descheduled: rather than wait for
  // it, the asking task is then hashed after the others.
  std::uint64_t look_back(std::size_t i) {
    for (int spin = 0; spin < 1024; ++spin) {
      const std::uint64_t end = ends_[i].load(std::memory_order_acquire);
      if (end != kPending) return end;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    return kPending;
  }

  std::size_t window_bytes_;
  std::size_t task_bytes_;
  std::size_t pool_bytes_;  // windows of this many bytes or more run on the pool
  std::size_t drain_bytes_;
  StageArena arena_;
  std::vector<StageTask> tasks_;        // closed, in order within each stream
  std::vector<StageTask> open_;         // one being filled per stream
  std::vector<std::uint64_t> per_row_;  // per stream: bytes a row of its last probe taken
  std::size_t held_ = 0;
  std::vector<StageSlot> slots_;
  std::vector<std::size_t> rest_;  // region bytes from each task of the flush to its end
  std::vector<std::size_t> prev_;
  std::vector<std::uint64_t> start_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::uint8_t> known_;     // measured before it was staged
  std::vector<std::uint8_t> deferred_;  // staged but not hashed yet
  std::unique_ptr<std::atomic<std::uint64_t>[]> ends_;
};

}  // namespace cw::detail
