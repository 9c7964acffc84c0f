// The two orders in which a batch loop polls the cancel flag against what a
// read produced, and which loop follows which: a set flag drops a batch or
// a reader error unread under both; only the end of the stream tells them
// apart.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <arrow/api.h>

#include "contract/compile.h"
#include "contract/read.h"
#include "diff/compare.h"
#include "diff/partition.h"
#include "encoding/checked_batches.h"
#include "execution/engine.h"
#include "lib/spill_area.h"
#include "support/execution_support.h"

namespace {

using cw::CancelPoll;
using cw::testing_support::ints;
using cw::testing_support::VectorReader;

const std::shared_ptr<arrow::Schema> kSchema = arrow::schema({arrow::field("k", arrow::int64())});

enum class Item { Batch, End, ReaderError };
enum class Outcome { Batch, End, Cancelled, Arrow };

std::shared_ptr<arrow::RecordBatchReader> reader_of(Item item) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  if (item == Item::Batch) batches.push_back(arrow::RecordBatch::Make(kSchema, 2, {ints({1, 2})}));
  return std::make_shared<VectorReader>(
      kSchema, batches, item == Item::ReaderError ? arrow::Status::IOError("producer failed") : arrow::Status::OK());
}

// What a call gave: nothing thrown (`returned` tells a batch from the end)
// or the code of the error it threw.
template <class F>
Outcome outcome_of(F&& call) {
  try {
    return call() ? Outcome::Batch : Outcome::End;
  } catch (const cw::EngineError& e) {
    if (e.code() == cw::ErrorCode::Cancelled) return Outcome::Cancelled;
    EXPECT_EQ(e.code(), cw::ErrorCode::Arrow) << e.display();
    return Outcome::Arrow;
  }
}

struct PollCase {
  CancelPoll poll;
  Item item;
  bool cancelled;
  Outcome expected;
};

class PollOrder : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollOrder, FlagAgainstTheItemRead) {
  const PollCase c = GetParam();
  cw::CancelFlag flag;
  if (c.cancelled) flag.set();
  auto reader = reader_of(c.item);
  EXPECT_EQ(outcome_of([&] { return cw::pull_batch(*reader, &flag, c.poll) != nullptr; }), c.expected);
  // The checked read polls the same way.
  auto again = reader_of(c.item);
  const cw::BatchChecks checks{*kSchema, "changed", nullptr, &flag, c.poll};
  EXPECT_EQ(outcome_of([&] { return cw::next_checked_batch(*again, checks) != nullptr; }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(BothPolicies, PollOrder,
                         ::testing::Values(PollCase{CancelPoll::EveryRead, Item::Batch, false, Outcome::Batch},
                                           PollCase{CancelPoll::EveryRead, Item::End, false, Outcome::End},
                                           PollCase{CancelPoll::EveryRead, Item::ReaderError, false, Outcome::Arrow},
                                           PollCase{CancelPoll::EveryRead, Item::Batch, true, Outcome::Cancelled},
                                           PollCase{CancelPoll::EveryRead, Item::End, true, Outcome::Cancelled},
                                           PollCase{CancelPoll::EveryRead, Item::ReaderError, true, Outcome::Cancelled},
                                           PollCase{CancelPoll::BatchOrError, Item::Batch, false, Outcome::Batch},
                                           PollCase{CancelPoll::BatchOrError, Item::End, false, Outcome::End},
                                           PollCase{CancelPoll::BatchOrError, Item::ReaderError, false, Outcome::Arrow},
                                           PollCase{CancelPoll::BatchOrError, Item::Batch, true, Outcome::Cancelled},
                                           PollCase{CancelPoll::BatchOrError, Item::End, true, Outcome::End},
                                           PollCase{CancelPoll::BatchOrError, Item::ReaderError, true,
                                                    Outcome::Cancelled}));

TEST(PollOrder, NoFlagNeverCancels) {
  for (const CancelPoll poll : {CancelPoll::EveryRead, CancelPoll::BatchOrError}) {
    EXPECT_EQ(outcome_of([&] { return cw::pull_batch(*reader_of(Item::End), nullptr, poll) != nullptr; }),
              Outcome::End);
  }
}

// The loops keep their own order: with the flag set and a stream that
// yields nothing, the contract run fails while both diff modes read an
// empty side.
TEST(PollOrder, EachLoopAtTheEndOfAnEmptyStream) {
  const auto plan = cw::compile_contract(
      cw::contract::parse_contract_document(R"({"version":"corbelwick.contract.v1","columns":{"k":{"min":0}}})"),
      *kSchema);
  cw::ExecutionOptions options{std::nullopt, cw::CancelFlag(), cw::ResourceLimits{1 << 20, 1 << 20, 100, 100},
                               std::nullopt, false};
  options.cancel.set();
  EXPECT_EQ(outcome_of([&] {
              cw::execute_contract(reader_of(Item::End), plan, options, false, cw::BoundDatasets());
              return false;
            }),
            Outcome::Cancelled);

  const cw::RunContext run{cw::new_root_account(options.limits), options.cancel};
  EXPECT_EQ(cw::load_before_side(reader_of(Item::End), {"k"}, run).rows, 0u);
  const cw::SpillAreaRef area = cw::SpillArea::create();
  cw::ChunkedReservation temp(run.chain);
  EXPECT_EQ(cw::partition_diff_side(reader_of(Item::End), {"k"}, *area, run, temp).rows, 0u);
}

}  // namespace
