// Rows encoded straight into an exact state: every row that goes in, with
// its own bytes and row, whatever the budget makes the state do; errors and
// reports in row order; a value too long refused before it is charged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "distinct/encoded_rows.h"
#include "lib/run_context.h"
#include "lib/spill_area.h"
#include "support/distinct_support.h"

namespace cw {
namespace {

using testing_support::DuplicateOracle;
using testing_support::expect_error;
using testing_support::kBig;
using testing_support::limits;
using testing_support::TmpdirTest;

constexpr std::uint64_t kMiB = 1048576;
constexpr EncodedRowShape kShape{1024, 64, 16384};

// Row i is sizes[i] bytes, each (i % 97) but the last, which is i / 97
// (so rows 97 apart that are as long repeat each other); flag i % 5 == 0;
// measuring row `fail` throws.
struct SizedRows {
  std::vector<std::uint64_t> sizes;
  std::int64_t fail = -1;
  std::string value(std::int64_t i) const {
    std::string v(sizes[static_cast<std::size_t>(i)], static_cast<char>(i % 97));
    if (!v.empty()) v.back() = static_cast<char>(i / 97 % 7);
    return v;
  }
  std::uint64_t measure(std::int64_t i, std::uint8_t& f) const {
    if (i == fail) throw EngineError::unsupported_type("row " + std::to_string(i));
    f = flag(i);
    return sizes[static_cast<std::size_t>(i)];
  }
  std::uint8_t flag(std::int64_t i) const { return i % 5 == 0 ? 1 : 0; }
  std::uint8_t* write(std::int64_t i, std::uint8_t* out) const {
    const std::string v = value(i);
    std::memcpy(out, v.data(), v.size());
    return out + v.size();
  }
};

SizedRows short_rows(std::int64_t n) {
  SizedRows rows;
  for (std::int64_t i = 0; i < n; ++i) rows.sizes.push_back(3 + static_cast<std::uint64_t>(i % 11));
  return rows;
}

struct Inserted {
  ExactSummary summary;
  std::vector<std::int64_t> reported;
};

// Inserts the rows (flag 1: `fates.flag1`) at row 1000 + i into a state of
// `memory`, and finishes it.
Inserted insert(const SizedRows& rows, std::uint64_t memory, RowFates fates, bool parallel = true) {
  const RunContext run{new_root_account(limits(memory, kBig, 100000))};
  ExactState state = new_run_exact_state(ExactValueKind::Bytes, run, SpillArea::create());
  Inserted out;
  EncodedRowShape shape = kShape;
  if (!parallel) shape.parallel_rows = std::int64_t{1} << 40;
  insert_encoded_rows(
      state, static_cast<std::int64_t>(rows.sizes.size()), shape, rows, fates,
      [](std::int64_t i) { return 1000 + static_cast<std::uint64_t>(i); },
      [&](std::int64_t i) { out.reported.push_back(i); });
  out.summary = finish_exact_state(std::move(state));
  return out;
}

ExactSummary oracle(const SizedRows& rows, bool flagged_too) {
  DuplicateOracle<std::string> o;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(rows.sizes.size()); ++i) {
    if (rows.flag(i) == 0 || flagged_too) o.add(rows.value(i), 1000 + static_cast<std::uint64_t>(i));
  }
  return o.expect(100000);
}

void expect_same(const ExactSummary& got, const ExactSummary& want) {
  EXPECT_EQ(got.distinct_count, want.distinct_count);
  EXPECT_EQ(got.duplicate_rows, want.duplicate_rows);
  EXPECT_EQ(got.samples, want.samples);
}

class EncodedRowsTest : public TmpdirTest {};

TEST_F(EncodedRowsTest, EveryRowGoesInWithItsBytesAndRowWhateverTheBudget) {
  // Short rows and a stretch of long ones, one of them 2 MiB.
  SizedRows rows = short_rows(200000);
  for (std::size_t i = 70000; i < 70010; ++i) rows.sizes[i] = 100000 + i;
  rows.sizes[70005] = 2 * kMiB;
  const ExactSummary want = oracle(rows, false);
  // A budget that holds everything, and budgets that make the state spill
  // many times, mid-range too.
  for (const std::uint64_t memory : {kBig, 12 * kMiB, 8 * kMiB}) {
    for (const bool parallel : {true, false}) {
      const Inserted got = insert(rows, memory, RowFates{RowFate::Insert, RowFate::Skip}, parallel);
      expect_same(got.summary, want);
      EXPECT_TRUE(got.reported.empty());
      if (memory != kBig) {
        EXPECT_GT(got.summary.run_count, 1u) << memory;
      }
    }
  }
  // Flag 1 going in too.
  expect_same(insert(rows, kBig, RowFates{RowFate::Insert, RowFate::Insert}).summary, oracle(rows, true));
}

TEST_F(EncodedRowsTest, ReportsAndErrorsComeInRowOrderAfterTheRowsBeforeThem) {
  for (const std::int64_t fail : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1023}, std::int64_t{70001}}) {
    SizedRows rows = short_rows(100000);
    rows.fail = fail;
    SizedRows before = rows;
    if (fail >= 0) before.sizes.resize(static_cast<std::size_t>(fail));
    before.fail = -1;
    const RunContext run{new_root_account(limits(kBig, kBig, 100000))};
    ExactState state = new_run_exact_state(ExactValueKind::Bytes, run, SpillArea::create());
    std::vector<std::int64_t> reported;
    const auto go = [&] {
      insert_encoded_rows(
          state, 100000, kShape, rows, RowFates{RowFate::Insert, RowFate::Report},
          [](std::int64_t i) { return 1000 + static_cast<std::uint64_t>(i); },
          [&](std::int64_t i) { reported.push_back(i); });
    };
    if (fail < 0) {
      go();
    } else {
      EngineError e = expect_error(go);
      EXPECT_EQ(e.kind(), ErrorKind::UnsupportedType);
      EXPECT_NE(std::string(e.what()).find("row " + std::to_string(fail)), std::string::npos) << e.what();
    }
    // Every row before the failing one went in or was reported, in order.
    std::vector<std::int64_t> want_reported;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(before.sizes.size()); i += 5) want_reported.push_back(i);
    EXPECT_EQ(reported, want_reported) << fail;
    expect_same(finish_exact_state(std::move(state)), oracle(before, false));
  }
}

TEST_F(EncodedRowsTest, AValueTooLongIsRefusedByItsOwnLimitBeforeItIsCharged) {
  SizedRows rows = short_rows(3000);
  rows.sizes[2501] = kExactMaxValueBytes + 1;
  const RunContext run{new_root_account(limits(32 * kMiB, kBig, 10))};
  ExactState state = new_run_exact_state(ExactValueKind::Bytes, run, SpillArea::create());
  EngineError e = expect_error([&] {
    insert_encoded_rows(
        state, 3000, kShape, rows, RowFates{RowFate::Insert, RowFate::Skip},
        [](std::int64_t i) { return 1000 + static_cast<std::uint64_t>(i); }, [](std::int64_t) {});
  });
  EXPECT_STREQ(e.resource(), "single exact value");
  EXPECT_EQ(e.requested(), kExactMaxValueBytes + 1);
  EXPECT_LT(run.chain.leaf().memory_peak(), kMiB);
  SizedRows before = rows;
  before.sizes.resize(2501);
  expect_same(finish_exact_state(std::move(state)), oracle(before, false));
}

}  // namespace
}  // namespace cw
