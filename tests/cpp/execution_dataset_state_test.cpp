// Dataset-rule state internals Python cannot reach: the reference key tuple
// (used by reference checks), and when the state makes and removes its
// spill directory.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>

#include "contract/compile.h"
#include "contract/read.h"
#include "execution/dataset_state.h"
#include "execution/key_tuple.h"
#include "support/bytes_support.h"
#include "support/distinct_support.h"

namespace cw {
namespace {

using testing_support::bytes;
using testing_support::TmpdirTest;
using testing_support::u64;

TEST(KeyTuple, ReferenceTupleFramesPositionsAndCells) {
  arrow::Int32Builder ints;
  ASSERT_TRUE(ints.AppendValues({7, 5}).ok());
  arrow::StringBuilder texts;
  ASSERT_TRUE(texts.AppendValues({"zz", "ab"}).ok());
  ASSERT_TRUE(texts.AppendNull().ok());
  const auto a = ints.Finish().ValueOrDie();
  const auto s = texts.Finish().ValueOrDie();
  // The string column sliced from its row 1: "ab", null.
  const auto sliced = s->Slice(1, 2);
  const std::vector<std::shared_ptr<arrow::ArrayData>> columns = {a->data(), sliced->data()};
  std::string key = "left over";
  ASSERT_TRUE(encode_key_tuple(columns, {0, 1}, 1, key) == false);  // row 1 of the slice is null
  ASSERT_TRUE(encode_key_tuple(columns, {0, 1}, 0, key));
  // Positions in the key list, not schema indices: u64(0) 03 07000000 u64(1) 13 u64(2) "ab",
  // the string read at the slice's offset.
  const std::string want = u64(0) + bytes({3, 7, 0, 0, 0}) + u64(1) + bytes({19}) + u64(2) + "ab";
  EXPECT_EQ(key, want);
  ASSERT_TRUE(encode_key_tuple(columns, {}, 0, key));
  EXPECT_EQ(key, "");
}

TEST(KeyTuple, NestedCellsHaveNoKeyBytes) {
  arrow::ListBuilder list(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  ASSERT_TRUE(list.AppendNull().ok());
  ASSERT_TRUE(list.Append().ok());
  const auto l = list.Finish().ValueOrDie();
  const std::vector<std::shared_ptr<arrow::ArrayData>> columns = {l->data()};
  std::string key;
  EXPECT_FALSE(encode_key_tuple(columns, {0}, 0, key));  // a null cell is no error
  try {
    encode_key_tuple(columns, {0}, 1, key);
    ADD_FAILURE() << "encoded";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.display(),
              "Unsupported Arrow type `composite uniqueness for List(Int64)` for canonical fingerprinting");
  }
}

class DatasetSpill : public TmpdirTest {
 protected:
  std::shared_ptr<arrow::Schema> schema = arrow::schema({arrow::field("k", arrow::int64())});
  ResourceLimits limits{1 << 24, 1 << 24, 100000, 10};

  CompiledPlan plan(const std::string& rules) {
    return compile_contract(
        contract::parse_contract_document(R"({"version":"corbelwick.contract.v2","dataset_rules":)" + rules + "}"),
        *schema);
  }
};

TEST_F(DatasetSpill, OnlyKeyStoresMakeADirectory) {
  const AccountChain chain = new_root_account(limits);
  CancelFlag cancel;
  {
    auto p = plan(
        R"({"sum":[{"name":"s","column":"k"}],"monotonicity":[{"name":"m","column":"k","direction":"increasing"}]})");
    DatasetState state = init_dataset_state(p, RunContext{chain, cancel});
    EXPECT_EQ(entries_in(root_), 0u);
  }
  const auto conditional = plan(R"({"conditional_unique":[{"name":"c","columns":["k"],
      "when":{"left":{"column":"k"},"op":"gt","right":{"literal":0}}}]})");
  {
    DatasetState state = init_dataset_state(conditional, RunContext{chain, cancel});
    EXPECT_EQ(entries_in(root_), 1u);
    FindingsCollector collector(0, 10, std::nullopt);
    finish_dataset_rules(std::move(state), 0, collector);
    EXPECT_EQ(entries_in(root_), 0u);  // gone with the state
  }
  {
    DatasetState state = init_dataset_state(conditional, RunContext{chain, cancel, std::nullopt, true});
    EXPECT_EQ(entries_in(root_), 0u);
  }
}

TEST(RatioBound, ExactFractionAgainstTheFloat) {
  EXPECT_TRUE(ratio_below_minimum(1, 10, 0.1));  // 0.1 is slightly above 1/10
  EXPECT_FALSE(ratio_above_maximum(1, 10, 0.1));
  EXPECT_FALSE(ratio_below_minimum(3, 10, 0.3));  // 0.3 is slightly below 3/10
  EXPECT_FALSE(ratio_below_minimum(0, 0, 0.0));
  EXPECT_FALSE(ratio_below_minimum(0, 0, -0.0));
  EXPECT_TRUE(ratio_below_minimum(0, 0, 0.5));
  EXPECT_FALSE(ratio_above_maximum(0, 0, 0.0));
  EXPECT_TRUE(ratio_above_maximum(0, 0, -0.0));
  // c * 2^k beyond 128 bits: above every maximum below 1, never below a minimum.
  const std::uint64_t big = ~std::uint64_t{0};
  EXPECT_TRUE(ratio_above_maximum(big, big, std::ldexp(1.0, -70) * 3));
  EXPECT_FALSE(ratio_below_minimum(big, big, std::ldexp(1.0, -70) * 3));
  EXPECT_TRUE(ratio_above_maximum(big, big, 0.5));
  EXPECT_FALSE(ratio_above_maximum(big, big, 1.0));
  EXPECT_TRUE(ratio_above_maximum(big - 1, big - 2, 1.0));
}

}  // namespace
}  // namespace cw
