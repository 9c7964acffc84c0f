#include "distinct/encoded_rows.h"

#include <algorithm>
#include <vector>

#include "lib/worker_pool.h"

namespace cw::encoded_rows_detail {

namespace {

// Ranges reserved in the state's buffer and not yet written, with where
// each one's entries and bytes start.
class Pending {
 public:
  Pending(ExactState& state, const Ops& ops, bool parallel) : state_(state), ops_(ops), parallel_(parallel) {}

  // Whether the buffer has room for `r` besides the ranges pending, without
  // a spill; then `r` is pending too.
  bool add(const Range& r) {
    if (!state_.reserve_bytes_block(count_ + r.kept, bytes_ + r.bytes, std::max(longest_, r.longest))) return false;
    ranges_.push_back(Piece{r.begin, r.end, count_, bytes_});
    count_ += r.kept;
    bytes_ += r.bytes;
    longest_ = std::max(longest_, r.longest);
    return true;
  }

  // Writes the pending ranges into the buffer (on the pool), so that the
  // state may be used otherwise.
  void flush() {
    if (ranges_.empty()) return;
    const ExactState::BytesBlock block = state_.append_bytes_block(count_, bytes_);
    std::uint8_t* const arena = block.bytes - block.offset;
    auto write = [&](std::size_t k) {
      const Piece& p = ranges_[k];
      ops_.write(ops_.context, p.begin, p.end, block.entries + p.entry, arena, block.offset + p.byte);
    };
    if (parallel_ && ranges_.size() > 1) {
      parallel_for(ranges_.size(), write);
    } else {
      for (std::size_t k = 0; k < ranges_.size(); ++k) write(k);
    }
    ranges_.clear();
    count_ = bytes_ = longest_ = 0;
  }

 private:
  struct Piece {
    std::int64_t begin, end;
    std::uint64_t entry, byte;  // of its first row, from the block's start
  };

  ExactState& state_;
  const Ops& ops_;
  bool parallel_;
  std::vector<Piece> ranges_;
  std::uint64_t count_ = 0, bytes_ = 0, longest_ = 0;
};

}  // namespace

void run(ExactState& state, std::int64_t count, const EncodedRowShape& shape, const Ops& ops) {
  if (count <= 0) return;
  const bool parallel = count >= shape.parallel_rows;
  const std::int64_t range_rows = std::max<std::int64_t>(shape.range_rows, 1);
  const auto round_ranges = static_cast<std::size_t>(std::max<std::int64_t>(shape.round_ranges, 1));
  std::vector<Range> ranges;
  ranges.reserve(round_ranges);
  Pending pending(state, ops, parallel);

  for (std::int64_t pos = 0; pos < count;) {
    ranges.clear();
    for (; ranges.size() < round_ranges && pos < count; pos += range_rows) {
      Range r;
      r.begin = pos;
      r.end = std::min(count, pos + range_rows);
      ranges.push_back(r);
    }
    auto measure = [&](std::size_t k) { ops.measure(ops.context, ranges[k]); };
    if (parallel && ranges.size() > 1) {
      parallel_for(ranges.size(), measure);
    } else {
      for (std::size_t k = 0; k < ranges.size(); ++k) measure(k);
    }

    for (const Range& r : ranges) {
      // A range with a failing row or rows to report goes row by row, so
      // that what comes before the error, and every report, keeps its
      // place among the inserts.
      const bool whole = !r.error && r.reports == 0;
      if (whole && r.kept == 0) continue;
      if (whole && pending.add(r)) continue;
      pending.flush();
      if (whole && pending.add(r)) continue;
      ops.one_by_one(ops.context, state, r.begin, r.measured_end);
      if (r.error) std::rethrow_exception(r.error);
    }
    pending.flush();
  }
}

}  // namespace cw::encoded_rows_detail
