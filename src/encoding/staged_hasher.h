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
// cut, and the cuts depend on the data alone, never on the number of
// threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arrow/array/data.h>

#include "encoding/array_access.h"
#include "encoding/cell_writer.h"
#include "lib/blake3_many.h"
#include "lib/digest.h"
#include "lib/worker_pool.h"

namespace cw::detail {

// The staged bytes of one task: one buffer that grows as needed, and long
// values referred to where they lie in the batch's buffers.
class StagedBytes {
 public:
  // reserve() and window() hand out at least this much.
  static constexpr std::size_t kSlack = 4096;
  // put_in_place() refers to values at least this long instead of copying.
  static constexpr std::size_t kInPlace = 64 * 1024;
  // Room made ahead of a task at most; beyond it the buffer grows as needed.
  static constexpr std::size_t kMostExpected = 1024 * 1024;

  // Empties the buffer, with room for about `expected` bytes, so that a
  // task seldom grows it.
  void clear(std::size_t expected = 0) {
    len_ = 0;
    in_place_.clear();
    expected += expected / 8 + kSlack;
    if (cap_ < expected && expected <= kMostExpected) {
      buf_.reset(new std::uint8_t[expected]);
      cap_ = expected;
    }
  }

  // Room for n bytes (and at least kSlack); commit() what was written.
  std::uint8_t* reserve(std::size_t n) {
    n = std::max(n, kSlack);
    if (cap_ - len_ < n) grow(n);
    return buf_.get() + len_;
  }
  void commit(std::size_t n) { len_ += n; }

  // Bulk writers: the free space, at least max(need, kSlack) bytes.
  std::uint8_t* window(std::size_t& room, std::size_t need = kSlack) {
    need = std::max(need, kSlack);
    if (cap_ - len_ < need) grow(need);
    room = cap_ - len_;
    return buf_.get() + len_;
  }

  void put(const void* data, std::size_t n) {
    if (n == 0) return;
    if (cap_ - len_ < n) grow(n);
    std::memcpy(buf_.get() + len_, data, n);
    len_ += n;
  }
  // Bytes of the batch itself, which outlives the hashing of the task.
  void put_in_place(const void* data, std::size_t n) {
    if (n < kInPlace) return put(data, n);
    in_place_.push_back(InPlace{len_, static_cast<const std::uint8_t*>(data), n});
  }
  void put_byte(std::uint8_t b) { *reserve(1) = b, commit(1); }

  // The staged bytes in stream order.
  void append_runs(std::vector<ByteRun>& out) const {
    std::size_t from = 0;
    for (const InPlace& v : in_place_) {
      if (v.at > from) out.push_back(ByteRun{buf_.get() + from, v.at - from});
      out.push_back(ByteRun{v.data, v.size});
      from = v.at;
    }
    if (len_ > from) out.push_back(ByteRun{buf_.get() + from, len_ - from});
  }

 private:
  void grow(std::size_t need) {
    const std::size_t cap = std::max({cap_ * 2, len_ + need, std::size_t{64 * 1024}});
    std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[cap]);
    if (len_ > 0) std::memcpy(next.get(), buf_.get(), len_);
    buf_ = std::move(next);
    cap_ = cap;
  }

  // A value referred to in place, staged before the buffer's byte `at`.
  struct InPlace {
    std::size_t at;
    const std::uint8_t* data;
    std::size_t size;
  };

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  std::vector<InPlace> in_place_;
};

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
// encodings of nested cells.
struct StageSlot {
  struct Scratch {
    std::string cells;
    std::vector<std::uint64_t> ends;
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
  std::size_t estimate = 0;        // bytes the task is expected to stage
};

// About how many bytes a task stages: enough that the pool's overhead is
// small beside it, little enough that the tasks of a batch spread over the
// threads.
inline constexpr std::size_t kTaskBytes = 128 * 1024;

// About how many bytes the version 2 cells of rows [begin, end) of `data`
// stage, from their offsets and widths (a cell's framing taken as 9 bytes,
// a string view as 16 bytes). It only decides where tasks are cut.
inline std::size_t staged_bytes_estimate(const arrow::ArrayData& data, std::int64_t begin, std::int64_t end) {
  if (end <= begin) return 0;
  const auto rows = static_cast<std::size_t>(end - begin);
  const arrow::DataType& type = storage_type(*data.type);
  auto span = [&](auto offset) -> std::size_t {
    using Offset = decltype(offset);
    const Offset* o = fixed_values<Offset>(data);
    return o ? static_cast<std::size_t>(o[end] - o[begin]) : 0;
  };
  auto items = [&](const arrow::ArrayData& child) -> std::size_t {
    const ItemRange first = list_items(data, begin);
    const ItemRange last = list_items(data, end - 1);
    return staged_bytes_estimate(child, first.first, last.first + last.count);
  };
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY: return 9 * rows + span(std::int32_t{});
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY: return 9 * rows + span(std::int64_t{});
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW: return 25 * rows;
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::MAP:
    case arrow::Type::FIXED_SIZE_LIST: return 18 * rows + items(*data.child_data[0]);
    case arrow::Type::STRUCT: {
      std::size_t sum = 18 * rows;
      for (const auto& child : data.child_data) {
        sum += staged_bytes_estimate(*child, data.offset + begin, data.offset + end);
      }
      return sum;
    }
    default: break;
  }
  const CellLayout layout = cell_layout_of(type);
  if (layout.access == CellLayout::Access::Fixed) return rows * (1 + layout.width);
  return 2 * rows;
}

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

// The rows of held batches are cut into tasks of about kTaskBytes per
// stream, a task taking rows from as many batches as it needs; when the
// held batches add up to a window or more, the caller flushes them. The
// tasks then run a window at a time, each task on the pool when the window
// is large enough: encode(task, slot) stages the task's bytes into its slot,
// and the whole chunks among them are hashed there and then, while they are
// still in the cache (lib/blake3_many.h), if the lengths of the tasks
// before it in its stream already tell where they stand (else in a second
// step). The stretches are then merged into hashers[task.stream] in task
// order; the tasks of one stream come in the stream's order. When an
// encode throws, the error of the first task in task order is raised (for
// one stream, the one its sequential order would meet first) and the
// hashers are left part way: the caller drops them.
class StagePipeline {
 public:
  // At most this many bytes (by the tasks' estimates) and tasks in one
  // window: the staged bytes of a state stay within a few megabytes.
  static constexpr std::size_t kWindowBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kWindowTasks = 64;
  // Windows smaller than this are staged on the calling thread.
  static constexpr std::size_t kPoolBytes = 256 * 1024;

  StagePipeline() : ends_(new std::atomic<std::uint64_t>[kWindowTasks]) {}

  // Adds rows [0, rows) of held batch `batch` to stream `stream`: about
  // `bytes` bytes to stage. The batches of a stream come in its order.
  void add(std::size_t stream, std::size_t batch, std::int64_t rows, std::size_t bytes) {
    if (rows <= 0) return;
    if (open_.size() <= stream) open_.resize(stream + 1);
    const std::size_t per_row = std::max<std::size_t>(1, bytes / static_cast<std::size_t>(rows));
    for (std::int64_t begin = 0; begin < rows;) {
      StageTask& t = open_[stream];
      t.stream = stream;
      const std::size_t room = kTaskBytes - std::min(kTaskBytes, t.estimate);
      const std::int64_t take = std::clamp<std::int64_t>(static_cast<std::int64_t>(room / per_row), 1, rows - begin);
      t.pieces.push_back(StagePiece{batch, begin, begin + take});
      t.estimate += per_row * static_cast<std::size_t>(take);
      begin += take;
      if (t.estimate >= kTaskBytes) {
        tasks_.push_back(std::move(t));
        t = StageTask{};
      }
    }
    held_ += bytes;
  }

  // Bytes to stage for what was added since the last flush.
  std::size_t held() const { return held_; }

  // Stages and hashes everything added, then forgets it. measure(task,
  // bytes) gives the exact length of what encode(task, slot) will stage
  // when that is cheap to know, and false otherwise: a task whose place in
  // its stream is known before it is staged is hashed right after.
  template <class Encode, class Measure>
  void flush(Blake3* const* hashers, Encode&& encode, Measure&& measure) {
    for (StageTask& t : open_) {
      if (!t.pieces.empty()) tasks_.push_back(std::move(t));
      t = StageTask{};
    }
    run(tasks_, hashers, encode, measure);
    tasks_.clear();
    held_ = 0;
  }

 private:
  template <class Encode, class Measure>
  void run(const std::vector<StageTask>& tasks, Blake3* const* hashers, Encode&& encode, Measure&& measure) {
    for (std::size_t first = 0; first < tasks.size();) {
      std::size_t last = first;
      std::size_t bytes = 0;
      while (last < tasks.size() && last - first < kWindowTasks && (last == first || bytes < kWindowBytes)) {
        bytes += tasks[last].estimate;
        ++last;
      }
      const std::size_t n = last - first;
      if (slots_.size() < n) slots_.resize(n);
      prepare(tasks, first, last, hashers, measure);
      const bool pool = n > 1 && bytes >= kPoolBytes;
      auto hash = [&](std::size_t k) {
        const StageSlot& slot = slots_[k];
        blake3_hash_stretch(*hashers[tasks[first + k].stream], slot.runs.data(), slot.runs.size(), start_[k],
                            slots_[k].stretch);
      };
      auto body = [&](std::size_t k) {
        StageSlot& slot = slots_[k];
        slot.bytes.clear(known_[k] ? sizes_[k] : tasks[first + k].estimate);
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
      if (pool) {
        parallel_for(n, body);
      } else {
        for (std::size_t k = 0; k < n; ++k) body(k);
      }
      // Tasks that staged their bytes before the task ahead of them in
      // their stream had: their places are known now.
      std::vector<std::size_t> late;
      for (std::size_t k = 0; k < n; ++k) {
        if (!deferred_[k]) continue;
        start_[k] = ends_[prev_[k]].load(std::memory_order_relaxed);
        ends_[k].store(start_[k] + sizes_[k], std::memory_order_relaxed);
        late.push_back(k);
      }
      if (pool && late.size() > 1) {
        parallel_for(late.size(), [&](std::size_t i) { hash(late[i]); });
      } else {
        for (const std::size_t k : late) hash(k);
      }
      merge(tasks, first, last, hashers);
      first = last;
    }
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

  std::vector<StageTask> tasks_;  // closed, in order within each stream
  std::vector<StageTask> open_;   // one being filled per stream
  std::size_t held_ = 0;
  std::vector<StageSlot> slots_;
  std::vector<std::size_t> prev_;
  std::vector<std::uint64_t> start_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::uint8_t> known_;     // measured before it was staged
  std::vector<std::uint8_t> deferred_;  // staged but not hashed yet
  std::unique_ptr<std::atomic<std::uint64_t>[]> ends_;
};

}  // namespace cw::detail
