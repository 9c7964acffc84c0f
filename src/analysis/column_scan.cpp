#include "analysis/column_scan.h"

#include "encoding/array_access.h"
#include "lib/error.h"

namespace cw {

void count_column(ScannedColumn& column, const arrow::ArrayData& data) {
  const auto valid = static_cast<std::uint64_t>(Validity(data).count_valid(0, data.length));
  column.non_null_count = saturating_add(column.non_null_count, valid);
  column.null_count = saturating_add(column.null_count, static_cast<std::uint64_t>(data.length) - valid);
}

void feed_exact_state(ExactStateGroup& group, std::size_t j, const arrow::ArrayData& data, std::uint64_t first_row,
                      ExactLimit limit) {
  ExactState* state = group.state(j);
  if (state == nullptr) return;
  if (limit == ExactLimit::Call) return insert_non_null_cells(data, first_row, *state);
  try {
    insert_non_null_cells(data, first_row, *state);
  } catch (const EngineError& e) {
    if (e.code() != ErrorCode::ResourceLimit) throw;
    // This column's count ends here; its runs and reservations go with its
    // state, and the rest of the scan goes on.
    group.drop(j);
  }
}

}  // namespace cw
