#include "analysis/column_scan.h"

#include "encoding/array_access.h"
#include "lib/error.h"

namespace cw {

void start_exact_states(std::vector<ScannedColumn*> columns, const RunContext& run, ExactLimit limit) {
  const SpillAreaRef area = SpillArea::create();
  std::vector<ExactState*> states;
  for (ScannedColumn* column : columns) {
    states.push_back(&column->exact.emplace(new_run_exact_state(ExactValueKind::Bytes, run, area)));
    if (limit == ExactLimit::Column) states.back()->refuse_small_runs();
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
    // This column's count ends here; its runs and reservations go with its
    // state, and the rest of the scan goes on.
    column.exact.reset();
    column.distinct_limited = true;
  }
}

}  // namespace cw
