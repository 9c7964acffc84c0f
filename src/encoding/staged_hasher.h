// Cells on their way into the fingerprint hashers.
//
// BLAKE3 runs an order of magnitude slower when fed a few bytes per update
// than when fed long runs, which it hashes in parallel lanes, and a long
// stream splits into subtrees that the worker pool hashes side by side
// (lib/blake3_many.h). The cells of a batch are therefore cut into tasks of
// rows (of one column, or of every column), each task's cells are written
// into a buffer of their own, on the pool when there are enough of them, and
// the buffers are then fed to the hashers in stream order. The digest does
// not depend on how the stream is cut, and the cuts depend on the batch's
// data alone, never on the number of threads.
#pragma once

#include <algorithm>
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
  // The most that reserve() hands out at once.
  static constexpr std::size_t kSlack = 4096;
  // put_in_place() refers to values at least this long instead of copying.
  static constexpr std::size_t kInPlace = 64 * 1024;

  void clear() {
    len_ = 0;
    in_place_.clear();
  }

  // Room for n <= kSlack bytes; commit() what was written.
  std::uint8_t* reserve(std::size_t /*n*/) {
    if (cap_ - len_ < kSlack) grow(kSlack);
    return buf_.get() + len_;
  }
  void commit(std::size_t n) { len_ += n; }

  // Bulk writers: the free space, at least kSlack bytes.
  std::uint8_t* window(std::size_t& room) {
    if (cap_ - len_ < kSlack) grow(kSlack);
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

// Reused room of one task: its staged bytes and per-column scratch for the
// encodings of nested cells.
struct StageSlot {
  struct Scratch {
    std::string cells;
    std::vector<std::uint64_t> ends;
  };
  StagedBytes bytes;
  std::vector<Scratch> scratch;
};

// Rows [begin, end) of the batch for the hasher `stream`.
struct StageTask {
  std::size_t stream = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::size_t estimate = 0;  // bytes the task is expected to stage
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

// Rows per task for `rows` rows that stage about `bytes` bytes together.
inline std::int64_t rows_per_task(std::int64_t rows, std::size_t bytes) {
  const std::size_t per_row = std::max<std::size_t>(1, bytes / static_cast<std::size_t>(std::max<std::int64_t>(rows, 1)));
  return static_cast<std::int64_t>(std::max<std::size_t>(1, kTaskBytes / per_row));
}

// Runs the tasks of one batch, a window of them at a time: encode(task,
// slot) stages a task's bytes into its slot, on the pool when the window is
// large enough; then every slot's bytes go to hashers[task.stream], in task
// order. Tasks of one stream come in row order. When an encode throws, the
// error of the first task in order is raised (the one the sequential order
// would meet first) and the hashers are left part way: the caller drops
// them.
class StagePipeline {
 public:
  // At most this many bytes (by the tasks' estimates) and tasks in one
  // window: the staged bytes of a state stay within a few megabytes.
  static constexpr std::size_t kWindowBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kWindowTasks = 64;
  // Windows smaller than this are encoded on the calling thread.
  static constexpr std::size_t kPoolBytes = 256 * 1024;

  template <class Encode>
  void run(const std::vector<StageTask>& tasks, Blake3* const* hashers, Encode&& encode) {
    for (std::size_t first = 0; first < tasks.size();) {
      std::size_t last = first;
      std::size_t bytes = 0;
      while (last < tasks.size() && last - first < kWindowTasks && (last == first || bytes < kWindowBytes)) {
        bytes += tasks[last].estimate;
        ++last;
      }
      const std::size_t n = last - first;
      if (slots_.size() < n) slots_.resize(n);
      auto body = [&](std::size_t k) {
        slots_[k].bytes.clear();
        encode(tasks[first + k], slots_[k]);
      };
      if (n > 1 && bytes >= kPoolBytes) {
        parallel_for(n, body);
      } else {
        for (std::size_t k = 0; k < n; ++k) body(k);
      }
      feed(tasks, first, last, hashers);
      first = last;
    }
  }

 private:
  void feed(const std::vector<StageTask>& tasks, std::size_t first, std::size_t last, Blake3* const* hashers) {
    runs_.clear();
    feeds_.clear();
    std::vector<std::size_t> starts;
    for (std::size_t t = first; t < last; ++t) {
      if (t == first || tasks[t].stream != tasks[t - 1].stream) {
        starts.push_back(runs_.size());
        feeds_.push_back(Blake3Feed{hashers[tasks[t].stream], nullptr, 0});
      }
      slots_[t - first].bytes.append_runs(runs_);
    }
    for (std::size_t f = 0; f < feeds_.size(); ++f) {
      const std::size_t end = f + 1 < feeds_.size() ? starts[f + 1] : runs_.size();
      feeds_[f].runs = runs_.data() + starts[f];
      feeds_[f].count = end - starts[f];
    }
    blake3_update_feeds(feeds_.data(), feeds_.size());
  }

  std::vector<StageSlot> slots_;
  std::vector<ByteRun> runs_;
  std::vector<Blake3Feed> feeds_;
};

}  // namespace cw::detail
