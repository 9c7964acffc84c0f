// Contracts read from their JSON text and compiled: what the reader hands
// over (number texts, string bounds, literals) reaches the plan unchanged.
#include <gtest/gtest.h>

#include <string>

#include <arrow/type.h>

#include "contract/compile.h"
#include "contract/digest.h"
#include "contract/read.h"
#include "lib/error.h"

namespace cw {
namespace {

// Parses the JSON text into a contract document and compiles it against the schema in one step, so
// reader errors and compiler errors surface through the same call.
CompiledPlan compile_text(const std::string& text, const arrow::Schema& schema) {
  return compile_contract(contract::parse_contract_document(text), schema);
}

TEST(CompilerFromText, NumberAndStringBoundsAgree) {
  const auto schema = arrow::schema({
      arrow::field("d", arrow::decimal128(5, 2)),
      arrow::field("t", arrow::timestamp(arrow::TimeUnit::MILLI)),
      arrow::field("f", arrow::float32()),
  });
  // The same bounds are written as JSON numbers here and as strings below, and the test demands
  // that the two plans be identical.
  const auto as_numbers = compile_text(
      R"({"version":"corbelwick.contract.v2","columns":{"d":{"min":123.4,"max":999},"t":{"min":42},"f":{"max":0.1}}})",
      *schema);
  const auto as_strings = compile_text(
      R"({"version":"corbelwick.contract.v2","columns":{"d":{"min":"123.4","max":"999"},"t":{"min":"42"},"f":{"max":"0.1"}}})",
      *schema);
  ASSERT_EQ(as_numbers.columns.size(), 3u);
  // For decimal128(5, 2) the decimal bounds are stored scaled by 10^2: 123.4 becomes 12340 and 999
  // becomes 99900.
  EXPECT_TRUE(as_numbers.columns[0].rules.min->decimal == 12340);
  EXPECT_TRUE(as_numbers.columns[0].rules.max->decimal == 99900);
  EXPECT_EQ(as_numbers.columns[1].rules.min->int_value, 42);
  // The float32 column holds the nearest float to 0.1, so it is compared against 0.1f rather than
  // the double 0.1.
  EXPECT_EQ(as_numbers.columns[2].rules.max->f32, 0.1f);
  // Equal digests show that nothing else in the plan differs between the number form and the
  // string form.
  EXPECT_EQ(compute_compiled_plan_digest(as_numbers), compute_compiled_plan_digest(as_strings));
}

TEST(CompilerFromText, RefusalsCarryCodeAndPath) {
  const auto schema =
      arrow::schema({arrow::field("amount", arrow::int32()), arrow::field("unit price", arrow::utf8())});
  struct Case {
    const char* text;
    ErrorCode code;
    const char* message;
    const char* path;
  };
  // Each case gives the error code, the exact message and the JSON path of the offending value. A
  // column name containing a space appears quoted in brackets in a columns path, but the dataset
  // rule path keeps the name as written. The draft contract is refused at $.status even though it
  // also names an absent column.
  const Case cases[] = {
      {R"({"version":"corbelwick.contract.v1","columns":{"amount":{"min":1.0}}})", ErrorCode::ContractInvalidBound,
       "Invalid bound `1.0` at $.columns.amount.min: expected an integer in the Int32 domain", "$.columns.amount.min"},
      {R"({"version":"corbelwick.contract.v2","columns":{"unit price":{"pattern":"["}}})",
       ErrorCode::ContractInvalidBound, "Invalid regular expression for column `unit price`: missing ]: [",
       "$.columns[\"unit price\"].pattern"},
      {R"({"version":"corbelwick.contract.v2","row_rules":[{"name":"r","compare":{"left":{"column":"amount"},"op":"lt","right":{"literal":2.5}}}]})",
       ErrorCode::ContractTypeMismatch, "Literal is not representable as Arrow type `Int32`",
       "$.row_rules[0].compare.right.literal"},
      {R"({"version":"corbelwick.contract.v2","status":"draft","columns":{"gone":{"required":true}}})",
       ErrorCode::ContractDraft,
       "Draft contracts cannot be executed; review the suggested rules and set `status` to `active`", "$.status"},
      {R"({"version":"corbelwick.contract.v2","dataset_rules":{"null_ratio":{"unit  price":{"max":0.5}}}})",
       ErrorCode::MissingColumn, "Dataset rule column `unit  price` is absent",
       "$.dataset_rules.null_ratio.unit  price"},
  };
  // A contract that compiles counts as a failure, and any EngineError must carry all three
  // expected parts.
  for (const auto& c : cases) {
    try {
      compile_text(c.text, *schema);
      ADD_FAILURE() << c.text << " compiled";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), c.code) << c.text << ": " << e.display();
      EXPECT_EQ(e.message(), c.message) << c.text;
      EXPECT_EQ(e.path().value_or("<none>"), c.path) << c.text;
    }
  }
}

TEST(CompilerFromText, RowCountAndConditionalRule) {
  const auto schema = arrow::schema({arrow::field("kind", arrow::utf8()), arrow::field("amount", arrow::int32())});
  const auto plan = compile_text(
      R"({"version":"corbelwick.contract.v2","max_findings":3,
          "dataset_rules":{"row_count":{"min":1}},
          "row_rules":[{"name":"refunds negative","when":{"left":{"column":"kind"},"op":"eq","right":{"literal":"refund"}},
                        "assert":{"column":"amount","max":0}}]})",
      *schema);
  EXPECT_EQ(plan.max_findings, 3u);
  ASSERT_TRUE(plan.row_count.has_value());
  EXPECT_EQ(plan.row_count->min, std::optional<std::uint64_t>(1));
  ASSERT_EQ(plan.row_rules.size(), 1u);
  const auto& rule = plan.row_rules[0];
  // The when clause makes this rule Conditional.
  EXPECT_EQ(rule.tag, CompiledRowRule::Tag::Conditional);
  // Index 1 is the position of amount in the schema, the column that the assert clause names.
  EXPECT_EQ(rule.assertion_index, 1u);
  EXPECT_EQ(rule.assertion.max->int_value, 0);
  EXPECT_TRUE(rule.assertion.reports_nan());  // a bound guards NaN (no effect on integers)
  // The string literal keeps its text exactly as the JSON gave it.
  EXPECT_EQ(rule.comparison.right.literal.text, "refund");
}

}  // namespace
}  // namespace cw
