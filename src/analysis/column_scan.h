// The one-pass column scan behind the profile and the suggested contract:
// every batch of a stream, checked, folded into the version 1 fingerprint
// and handed column by column to per-column states. The scan keeps what
// both analyses count of every column (nulls, non-nulls and, when distinct
// values are counted exactly, an exact distinct state of the column's
// canonical cells); each analysis adds its own per-column work.
//
// The exact states of a scan are one group (distinct/exact.h): they share
// one spill area of the call and the call's memory budget, each on a child
// account of the run's root, a row-count hint sizes their buffers
// together, and where memory is short the largest buffer among them
// becomes a run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include "analysis/distinct_cells.h"
#include "analysis/stream.h"
#include "distinct/exact.h"
#include "encoding/fingerprint.h"
#include "lib/arrow_util.h"
#include "lib/run_context.h"
#include "lib/saturating.h"
#include "lib/spill_area.h"
#include "lib/worker_pool.h"

namespace cw {

// What the scan keeps of every column; an analysis's column state derives
// from it.
struct ScannedColumn {
  std::uint64_t null_count = 0;
  std::uint64_t non_null_count = 0;
  bool distinct_limited = false;  // the column's exact state met a resource limit and was given up
};

// What a resource limit met while a column's exact state takes a value
// ends.
enum class ExactLimit : std::uint8_t {
  Column,  // that column's count alone (distinct_limited); the scan goes on
  Call,    // the whole call
};

struct ColumnScanSetup {
  std::string_view mismatch;  // the SchemaMismatch text of a batch whose schema changed
  bool exact = false;         // whether every column gets an exact distinct state
  ExactLimit limit = ExactLimit::Call;
};

struct ColumnScanTotals {
  std::uint64_t rows = 0;
  FingerprintResult fingerprint;  // version 1, of every batch read
  // Where distinct values are counted exactly: state j holds the canonical
  // bytes of every non-null cell of column j (none for a column given up
  // while the scan read it, which has distinct_limited set; finishing the
  // group gives no state up).
  std::unique_ptr<ExactStateGroup> exact;
};

// Counts the null and non-null cells of one batch column into `column`.
void count_column(ScannedColumn& column, const arrow::ArrayData& data);

// Feeds the non-null cells of one batch column (its first row is
// `first_row`) to state j of the group, if it was not given up, as `limit`
// says.
void feed_exact_state(ExactStateGroup& group, std::size_t j, const arrow::ArrayData& data, std::uint64_t first_row,
                      ExactLimit limit);

// Batches of fewer cells than this are scanned on the calling thread alone.
inline constexpr std::int64_t kParallelScanCells = 65536;

// Reads `reader` to its end (it is released whatever the outcome). Per
// batch, the fingerprint and, per column, its counts and `work(column,
// data)` are independent of each other and run as tasks on the pool (the
// fingerprint first, so its error wins); then the exact states take the
// batch's cells column by column in schema order on the calling thread,
// where their buffers are reserved and their runs written. `work` may
// touch only its own column's state. `columns` has one state per field,
// made by the analysis; the exact states are made here.
template <class Column, class Work>
ColumnScanTotals scan_columns(RecordBatchReaderPtr reader, std::vector<Column>& columns, const ColumnScanSetup& setup,
                              const RunContext& run, Work&& work) {
  static_assert(std::is_base_of_v<ScannedColumn, Column>);
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  std::unique_ptr<ExactStateGroup> exact;
  if (setup.exact) {
    exact = std::make_unique<ExactStateGroup>(columns.size(), ExactValueKind::Bytes, run,
                                              setup.limit == ExactLimit::Column);
  }
  FingerprintV1State fingerprint(*schema, &run.chain);

  const BatchChecks checks{*schema, setup.mismatch};
  std::uint64_t rows = 0;
  while (auto batch = next_checked_batch(*reader, checks)) {
    auto task = [&](std::size_t t) {
      if (t == 0) return fingerprint.update(*batch);
      const arrow::ArrayData& data = *batch->column_data(static_cast<int>(t - 1));
      count_column(columns[t - 1], data);
      work(columns[t - 1], data);
    };
    const std::size_t tasks = columns.size() + 1;
    if (batch->num_rows() * static_cast<std::int64_t>(columns.size()) < kParallelScanCells) {
      for (std::size_t t = 0; t < tasks; ++t) task(t);
    } else {
      parallel_for(tasks, task);
    }
    if (exact) {
      for (std::size_t j = 0; j < columns.size(); ++j) {
        feed_exact_state(*exact, j, *batch->column_data(static_cast<int>(j)), rows, setup.limit);
      }
    }
    rows = saturating_add(rows, static_cast<std::uint64_t>(batch->num_rows()));
  }
  reader.reset();
  if (exact) {
    for (std::size_t j = 0; j < columns.size(); ++j) columns[j].distinct_limited = exact->dropped(j);
  }
  return ColumnScanTotals{rows, fingerprint.finish(), std::move(exact)};
}

}  // namespace cw
