#include "analysis/distinct_cells.h"

#include <algorithm>
#include <string_view>

#include "encoding/array_access.h"
#include "encoding/plan.h"

namespace cw {

namespace {

// Rows encoded at once: enough to encode a column at a time, few enough
// that the encodings stay small.
constexpr std::int64_t kRowRange = 1024;

}  // namespace

std::optional<std::uint64_t> shared_buffer_hint(std::optional<std::uint64_t> hint, std::uint64_t max_memory_bytes,
                                                std::size_t columns) {
  if (!hint) return std::nullopt;
  constexpr std::uint64_t kEntryBytes = 48;
  constexpr std::uint64_t kFloor = 16384;
  const std::uint64_t share = max_memory_bytes / 4 / kEntryBytes / std::max<std::uint64_t>(columns, 1);
  return std::min(*hint, std::max(share, kFloor));
}

void DistinctCellFeed::insert_non_null(const arrow::ArrayData& data, std::uint64_t first_row, ExactState& state) {
  const Validity valid(data);
  for (std::int64_t begin = 0; begin < data.length; begin += kRowRange) {
    const std::int64_t end = std::min(data.length, begin + kRowRange);
    if (valid.may_null() && valid.count_valid(begin, end - begin) == 0) continue;
    cells_.clear();
    ends_.clear();
    encode_cells_range(data, begin, end, cells_, ends_);
    for (std::int64_t r = begin; r < end; ++r) {
      if (valid.null(r)) continue;
      const auto k = static_cast<std::size_t>(r - begin);
      const std::uint64_t from = k == 0 ? 0 : ends_[k - 1];
      state.insert_bytes(std::string_view(cells_).substr(from, ends_[k] - from),
                         first_row + static_cast<std::uint64_t>(r));
    }
  }
}

}  // namespace cw
