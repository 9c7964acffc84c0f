// Unique states of a run: their spill directory, cancellation during the
// final merge, spilling switched off, and what is left on disk when a run
// fails part-way (paths Python cannot reach).
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "contract/compile.h"
#include "contract/read.h"
#include "execution/engine.h"
#include "execution/unique.h"
#include "support/distinct_support.h"
#include "support/execution_support.h"

namespace cw {
namespace {

using testing_support::TmpdirTest;
using testing_support::VectorReader;

// Builds n int64 values that count up from start and wrap at modulo. With modulo 1500, rows 0 to
// 2999 hold each value from 0 to 1499 twice.
std::shared_ptr<arrow::Array> ints(std::int64_t start, std::int64_t n, std::int64_t modulo) {
  arrow::Int64Builder b;
  for (std::int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append((start + i) % modulo).ok());
  return b.Finish().ValueOrDie();
}

// Each test plans one unique column k under the temporary root from TmpdirTest, whose entries_in
// counts what is left on disk.
class UniqueRun : public TmpdirTest {
 protected:
  std::shared_ptr<arrow::Schema> schema = arrow::schema({arrow::field("k", arrow::int64())});
  CompiledPlan plan = compile_contract(
      contract::parse_contract_document(R"({"version":"corbelwick.contract.v1","columns":{"k":{"unique":true}}})"),
      *schema);
  ExecutionOptions options{std::uint64_t{100}, CancelFlag(), ResourceLimits{1 << 24, 1 << 24, 100000, 10}, std::nullopt,
                           false};

  // Passes options.cancel along. The cancellation test sets that flag after the states are built
  // and expects them to see it.
  RunContext run_of(const AccountChain& chain) const {
    return RunContext{chain, options.cancel, options.row_count_hint, options.spill_disabled};
  }

  // The unique states of a run, their full buffers of 100 entries so that
  // a few thousand values spill.
  UniqueStates small_buffer_states(const AccountChain& chain) const {
    const RunContext run = run_of(chain);
    // States start as created for the plan. Each present one is then replaced by an exact state of
    // the same kind that shares states.spill.
    UniqueStates states = create_unique_states(plan.columns, run);
    for (auto& state : states.states) {
      if (state) state.emplace(new_run_exact_state(state->kind(), run, states.spill, 100));
    }
    return states;
  }

  std::shared_ptr<arrow::RecordBatch> batch(std::int64_t start, std::int64_t n = 1000) {
    return arrow::RecordBatch::Make(schema, n, {ints(start, n, 1500)});
  }
};

// Three batches put 3000 values into buffers of 100, so 3000 / 100 = 30 runs. The expected spill
// bytes are 16 per entry plus 60 per run. Each value from 0 to 1499 occurs twice, so 1500 findings
// are counted and 5 are kept.
TEST_F(UniqueRun, OneDirectoryUnderTmpdirForTheRunsOfAllStates) {
  AccountChain chain = new_root_account(options.limits);
  std::filesystem::path dir;
  {
    UniqueStates states = small_buffer_states(chain);
    ASSERT_TRUE(states.spill);
    dir = states.spill->path();
    EXPECT_EQ(dir.parent_path(), root_);
    ASSERT_EQ(states.states.size(), 1u);
    ASSERT_TRUE(states.states[0].has_value());
    for (int b = 0; b < 3; ++b)
      insert_unique_values(plan.columns[0], *batch(1000 * b)->column(0), 1000 * b, *states.states[0]);
    EXPECT_GT(entries_in(dir), 0u);  // runs of 100 entries
    FindingsCollector collector(1, 5, chain);
    UniqueTotals totals = finish_unique_rules(plan.columns, states.states, collector);
    // Buffers of 100 entries: 29 spills while
    // inserting, the last buffer at the end.
    EXPECT_EQ(totals.exact_runs, 30u);
    EXPECT_EQ(totals.spill_bytes, 30u * 60 + 3000u * 16);
    EXPECT_FALSE(states.states[0].has_value());
    EXPECT_EQ(entries_in(dir), 0u);  // the state deleted its files, the directory stays
    CollectedFindings found = collector.finish();
    EXPECT_EQ(found.total, 1500u);
    ASSERT_EQ(found.findings.size(), 5u);
    EXPECT_EQ(found.findings[0].row, 1500u);  // value 0 repeats at row 1500
  }
  // The directory itself goes away only when the states leave scope.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(entries_in(root_), 0u);
}

// The 3000 inserted values have already spilled runs when the flag is set, so cancellation strikes
// in the merge done by finish_unique_rules. No finding may be counted, and no file or charge may
// remain afterwards.
TEST_F(UniqueRun, CancellationDuringTheFinalMergeLeavesNothing) {
  AccountChain chain = new_root_account(options.limits);
  {
    UniqueStates states = small_buffer_states(chain);
    insert_unique_values(plan.columns[0], *batch(0, 3000)->column(0), 0, *states.states[0]);
    ASSERT_FALSE(states.states[0]->runs().empty());
    options.cancel.set();
    FindingsCollector collector(1, 5, chain);
    try {
      finish_unique_rules(plan.columns, states.states, collector);
      FAIL();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::Cancelled);
    }
    EXPECT_EQ(collector.total(), 0u);
    EXPECT_EQ(entries_in(states.spill->path()), 0u);
  }
  EXPECT_EQ(entries_in(root_), 0u);
  EXPECT_EQ(chain.leaf().memory_used(), 0u);
  EXPECT_EQ(chain.leaf().temp_used(), 0u);
}

// The third batch carries k as int32 instead of int64, so the run fails with SchemaMismatch after
// two good batches. Nothing may remain under the temporary root.
TEST_F(UniqueRun, LaterBatchOfAnotherSchemaAfterSpilling) {
  auto other = arrow::schema({arrow::field("k", arrow::int32())});
  arrow::Int32Builder b;
  ASSERT_TRUE(b.Append(1).ok());
  auto odd = arrow::RecordBatch::Make(other, 1, {b.Finish().ValueOrDie()});
  try {
    execute_contract(std::make_shared<VectorReader>(schema, std::vector{batch(0), batch(1000), odd}), plan, options,
                     false, BoundDatasets());
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::SchemaMismatch);
  }
  EXPECT_EQ(entries_in(root_), 0u);
}

// Rows 0 to 999, then 1000 to 1499 followed by 0 to 499, repeat exactly the 500 values from 0 to
// 499. The state stays in memory without any spill directory.
TEST_F(UniqueRun, WithoutSpillingStatesGrowInMemoryUntilTheLimit) {
  options.spill_disabled = true;
  ValidationReport report = execute_contract(std::make_shared<VectorReader>(schema, std::vector{batch(0), batch(1000)}),
                                             plan, options, false, BoundDatasets())
                                .report;
  EXPECT_EQ(report.violation_count, 500u);
  EXPECT_EQ(report.metrics.exact_runs, 0u);
  EXPECT_EQ(report.metrics.peak_temp_bytes, 0u);
  EXPECT_EQ(entries_in(root_), 0u);  // no directory was made

  // 65536 entries of 16 bytes do not fit in 512 KiB: the first buffer
  // halves to 16384 entries, then doubling is refused.
  options.limits.max_memory_bytes = 512 * 1024;
  // Forty batches give 40000 values, more than the 16384 entries the halved buffer can hold. The
  // state must grow, and that growth is refused.
  std::vector<std::shared_ptr<arrow::RecordBatch>> many;
  for (int i = 0; i < 40; ++i) many.push_back(batch(1000 * i));
  try {
    execute_contract(std::make_shared<VectorReader>(schema, many), plan, options, false, BoundDatasets());
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::ResourceLimit);
    EXPECT_STREQ(e.resource(), "memory");
  }
}

// A plan with only a min rule leaves the state slot empty and creates no spill directory.
// Finishing it yields all-zero totals and no findings.
TEST_F(UniqueRun, PlanWithoutUniqueColumnsMakesNoDirectory) {
  CompiledPlan plain = compile_contract(
      contract::parse_contract_document(R"({"version":"corbelwick.contract.v1","columns":{"k":{"min":0}}})"), *schema);
  AccountChain chain = new_root_account(options.limits);
  UniqueStates states = create_unique_states(plain.columns, run_of(chain));
  EXPECT_FALSE(states.spill);
  ASSERT_EQ(states.states.size(), 1u);
  EXPECT_FALSE(states.states[0].has_value());
  FindingsCollector collector(1, 5, chain);
  UniqueTotals totals = finish_unique_rules(plain.columns, states.states, collector);
  EXPECT_EQ(totals.spill_bytes, 0u);
  EXPECT_EQ(totals.exact_runs, 0u);
  EXPECT_EQ(collector.total(), 0u);
  EXPECT_EQ(entries_in(root_), 0u);
}

}  // namespace
}  // namespace cw
