#include "analysis/column_scan.h"

#include "encoding/array_access.h"
#include "lib/error.h"

namespace cw {

namespace {

// A resource limit met by a column's exact state ends that column's count:
// its runs and reservations go with its state, and the rest of the scan
// goes on.
void limit_column(ScannedColumn& column) {
  column.exact.reset();
  column.distinct_limited = true;
}

// Room for a column short of memory with less than a run worth writing:
// the largest buffer among the other columns' that is worth one becomes a
// run, and that column goes on counting exactly. A column whose spill meets
// a resource limit is limited, which frees its memory all the same. False
// where no other column holds such a buffer.
bool spill_largest_other(const std::vector<ScannedColumn*>& columns, const ExactState& short_of_memory) {
  ScannedColumn* largest = nullptr;
  std::uint64_t most = 0;
  for (ScannedColumn* column : columns) {
    if (!column->exact || &*column->exact == &short_of_memory) continue;
    const std::uint64_t held = column->exact->buffered_bytes();
    if (held >= ExactState::kSmallestRunBytes && held > most) {
      largest = column;
      most = held;
    }
  }
  if (largest == nullptr) return false;
  try {
    spill_exact_run(*largest->exact);
    compact_exact_runs(*largest->exact);
  } catch (const EngineError& e) {
    if (e.code() != ErrorCode::ResourceLimit) throw;
    limit_column(*largest);
  }
  return true;
}

}  // namespace

void start_exact_states(std::vector<ScannedColumn*> columns, const RunContext& run, ExactLimit limit) {
  const SpillAreaRef area = SpillArea::create();
  // The columns are fed one after the other on the calling thread, so a
  // column's insert may spill another's buffer.
  const auto shared = std::make_shared<const std::vector<ScannedColumn*>>(columns);
  std::vector<ExactState*> states;
  for (ScannedColumn* column : columns) {
    states.push_back(&column->exact.emplace(new_run_exact_state(ExactValueKind::Bytes, run, area)));
    if (limit == ExactLimit::Column) {
      states.back()->refuse_small_runs(
          [shared](const ExactState& state) { return spill_largest_other(*shared, state); });
    }
  }
  share_hinted_buffers(states, run.row_count_hint, 0);
}

void count_column(ScannedColumn& column, const arrow::ArrayData& data) {
  const auto valid = static_cast<std::uint64_t>(Validity(data).count_valid(0, data.length));
  column.non_null_count = saturating_add(column.non_null_count, valid);
  column.null_count = saturating_add(column.null_count, static_cast<std::uint64_t>(data.length) - valid);
}

void feed_exact_state(ScannedColumn& column, const arrow::ArrayData& data, std::uint64_t first_row, ExactLimit limit,
                      DistinctCellFeed& feed) {
  if (!column.exact) return;
  if (limit == ExactLimit::Call) return feed.insert_non_null(data, first_row, *column.exact);
  try {
    feed.insert_non_null(data, first_row, *column.exact);
  } catch (const EngineError& e) {
    if (e.code() != ErrorCode::ResourceLimit) throw;
    limit_column(column);
  }
}

}  // namespace cw
