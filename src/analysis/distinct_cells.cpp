#include "analysis/distinct_cells.h"

#include <algorithm>
#include <string_view>

#include "encoding/array_access.h"
#include "encoding/plan.h"
#include "lib/worker_pool.h"

namespace cw {

namespace {

// Rows encoded at once: enough to encode a column at a time, few enough
// that the encodings stay small.
constexpr std::int64_t kRowRange = 1024;
// Ranges encoded in one round.
constexpr std::int64_t kRoundRanges = 64;
// Columns shorter than this are encoded on the calling thread alone.
constexpr std::int64_t kParallelRows = 16384;

}  // namespace

void DistinctCellFeed::insert_non_null(const arrow::ArrayData& data, std::uint64_t first_row, ExactState& state) {
  const Validity valid(data);
  // Ranges are encoded a round at a time, each into its own buffer: a
  // fixed amount of scratch, whatever the number of threads. A short column
  // is a single round, encoded on the calling thread.
  const std::int64_t round_rows = kRowRange * kRoundRanges;
  ranges_.resize(
      static_cast<std::size_t>(std::min<std::int64_t>(kRoundRanges, (data.length + kRowRange - 1) / kRowRange)));
  for (std::int64_t round = 0; round < data.length; round += round_rows) {
    const std::int64_t rows = std::min(data.length - round, round_rows);
    const auto used = static_cast<std::size_t>((rows + kRowRange - 1) / kRowRange);
    auto encode = [&](std::size_t k) {
      Range& r = ranges_[k];
      const std::int64_t begin = round + static_cast<std::int64_t>(k) * kRowRange;
      const std::int64_t end = std::min(data.length, begin + kRowRange);
      r.cells.clear();
      r.ends.clear();
      r.error = nullptr;
      r.empty = valid.may_null() && valid.count_valid(begin, end - begin) == 0;
      if (r.empty) return;
      try {
        encode_cells_range(data, begin, end, r.cells, r.ends);
      } catch (...) {
        r.error = std::current_exception();
      }
    };
    if (data.length < kParallelRows) {
      for (std::size_t k = 0; k < used; ++k) encode(k);
    } else {
      parallel_for(used, encode);
    }
    // In row order: a range whose encoding failed throws after every range
    // before it went in, and none of its own rows did.
    for (std::size_t k = 0; k < used; ++k) {
      const Range& r = ranges_[k];
      if (r.empty) continue;
      if (r.error) std::rethrow_exception(r.error);
      const std::int64_t begin = round + static_cast<std::int64_t>(k) * kRowRange;
      const std::int64_t end = std::min(data.length, begin + kRowRange);
      kept_.clear();
      for (std::int64_t i = begin; i < end; ++i) {
        if (!valid.null(i)) kept_.push_back(static_cast<std::uint32_t>(i - begin));
      }
      const std::string_view cells(r.cells);
      const auto cell = [&](std::size_t j) {
        const std::uint32_t at = kept_[j];
        const std::uint64_t from = at == 0 ? 0 : r.ends[at - 1];
        return cells.substr(from, r.ends[at] - from);
      };
      const auto row = [&](std::size_t j) { return first_row + static_cast<std::uint64_t>(begin) + kept_[j]; };
      // All at once where the buffer has room for the range; one by one,
      // spilling or growing as any insert would, where it has not.
      if (state.insert_bytes_block(kept_.size(), cell, row)) continue;
      for (std::size_t j = 0; j < kept_.size(); ++j) state.insert_bytes(cell(j), row(j));
    }
  }
}

}  // namespace cw
