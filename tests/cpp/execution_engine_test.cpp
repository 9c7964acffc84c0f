// The contract run's batch loop: schema checks per batch, reader errors,
// cancellation precedence and structurally broken batches.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "contract/compile.h"
#include "contract/read.h"
#include "encoding/fingerprint.h"
#include "execution/engine.h"
#include "execution/kernels.h"
#include "execution/row_kernels.h"
#include "support/execution_support.h"

namespace {

using cw::testing_support::ints;
using cw::testing_support::VectorReader;

// One int64 column x with a minimum of 0, so every negative value is a violation.
struct Fixture {
  std::shared_ptr<arrow::Schema> schema = arrow::schema({arrow::field("x", arrow::int64())});
  cw::CompiledPlan plan = cw::compile_contract(
      cw::contract::parse_contract_document(R"({"version":"corbelwick.contract.v1","columns":{"x":{"min":0}}})"),
      *schema);
  cw::ExecutionOptions options{std::nullopt, cw::CancelFlag(), cw::ResourceLimits{1 << 20, 1 << 20, 100, 100},
                               std::nullopt, false};

  // The batch's row count is the vector's length, so an empty vector gives an empty batch.
  std::shared_ptr<arrow::RecordBatch> batch(std::vector<std::int64_t> v) {
    auto n = static_cast<std::int64_t>(v.size());
    return arrow::RecordBatch::Make(schema, n, {ints(std::move(v))});
  }
  // Runs without a fingerprint and with no bound datasets, and keeps only the report.
  cw::ValidationReport run(std::shared_ptr<arrow::RecordBatchReader> reader) {
    return cw::execute_contract(std::move(reader), plan, options, false, cw::BoundDatasets()).report;
  }
};

// Rows are numbered across batches: -1 is row 1 of the first batch, the empty batch adds none, and
// -5 and -9 land at rows 3 and 6. evaluated_columns holds one count per column, here 7 non-null
// values.
TEST(ContractRun, RowsAndFindingsAcrossBatches) {
  Fixture f;
  auto report = f.run(
      std::make_shared<VectorReader>(f.schema, std::vector{f.batch({1, -1, 2}), f.batch({}), f.batch({-5, 3, 4, -9})}));
  EXPECT_EQ(report.rows, 7u);
  EXPECT_EQ(report.violation_count, 3u);
  ASSERT_EQ(report.findings.size(), 3u);
  EXPECT_EQ(report.findings[0].row, 1u);
  EXPECT_EQ(report.findings[1].row, 3u);
  EXPECT_EQ(report.findings[2].row, 6u);
  EXPECT_EQ(report.evaluated_columns, (std::vector<std::uint64_t>{7}));
}

// Only the schema metadata differs. The first batch is accepted and the second is refused, and a
// reader whose own schema differs is refused before any batch is read.
TEST(ContractRun, BatchSchemaChangeIsRefused) {
  Fixture f;
  auto other = f.schema->WithMetadata(arrow::key_value_metadata({"k"}, {"v"}));
  auto changed = arrow::RecordBatch::Make(other, 1, {ints({1})});
  try {
    f.run(std::make_shared<VectorReader>(f.schema, std::vector{f.batch({1}), changed}));
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::SchemaMismatch);
    EXPECT_EQ(e.display(), "Schemas differ; record batch schema changed after contract compilation");
  }
  try {
    f.run(std::make_shared<VectorReader>(other, std::vector<std::shared_ptr<arrow::RecordBatch>>{}));
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.display(), "Schemas differ; reader schema differs from the schema used to compile the contract");
  }
}

// When the cancel flag is not set, the reader's IOError comes back as an Arrow error that quotes
// its text. Once the flag is set, the same failing reader yields Cancelled instead.
TEST(ContractRun, CancellationWinsOverAReaderError) {
  Fixture f;
  auto failing = [&] {
    return std::make_shared<VectorReader>(f.schema, std::vector{f.batch({1})}, arrow::Status::IOError("broken"));
  };
  try {
    f.run(failing());
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::Arrow);
    EXPECT_NE(e.display().find("broken"), std::string::npos);
  }
  f.options.cancel.set();
  try {
    f.run(failing());
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::Cancelled);
  }
}

// The batch's length is checked against its columns before any kernel reads the values.
TEST(ContractRun, BatchLongerThanItsColumnIsRefusedBeforeTheKernels) {
  Fixture f;
  // Claims 1000 rows over a column of 2 values: reading it would run off
  // the values buffer.
  auto broken = arrow::RecordBatch::Make(f.schema, 1000, {ints({-1, -2})});
  try {
    f.run(std::make_shared<VectorReader>(f.schema, std::vector{broken}));
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::Arrow);
  }
}

// Each retained finding is charged to the memory account. Fifty violations exceed 400 bytes, and
// the error names the memory resource and its limit.
TEST(ContractRun, MemoryForRetainedFindingsIsCharged) {
  Fixture f;
  f.options.limits.max_memory_bytes = 400;  // room for the first findings only
  std::vector<std::int64_t> bad(50, -1);
  try {
    f.run(std::make_shared<VectorReader>(f.schema, std::vector{f.batch(bad)}));
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::ResourceLimit);
    EXPECT_STREQ(e.resource(), "memory");
    EXPECT_EQ(e.limit(), 400u);
  }
}

// The fingerprint covers the same batches, including the empty one, so 3 rows; it must equal a
// standalone v2 fingerprint of those batches, and it is absent when not asked for.
TEST(ContractRun, FingerprintOfTheValidatedBatchesWhenAsked) {
  Fixture f;
  std::vector batches{f.batch({1, -1}), f.batch({}), f.batch({7})};
  auto run = cw::execute_contract(std::make_shared<VectorReader>(f.schema, batches), f.plan, f.options, true,
                                  cw::BoundDatasets());
  ASSERT_TRUE(run.fingerprint.has_value());
  EXPECT_EQ(run.fingerprint->rows, 3u);
  EXPECT_EQ(run.report.violation_count, 1u);
  const std::string standalone = cw::fingerprint_text(std::make_shared<VectorReader>(f.schema, batches), "v2");
  EXPECT_EQ(cw::format_fingerprint_text(*run.fingerprint), standalone);

  auto plain = cw::execute_contract(std::make_shared<VectorReader>(f.schema, batches), f.plan, f.options, false,
                                    cw::BoundDatasets());
  EXPECT_FALSE(plain.fingerprint.has_value());
}

TEST(ColumnKernels, OnlyTheValidityBitmapMarksNulls) {
  // not_null on a column of the Arrow null type: the array has no bitmap,
  // so none of its cells is null and all of them count as evaluated.
  auto schema = arrow::schema({arrow::field("z", arrow::null())});
  cw::CompiledPlan plan =
      cw::compile_contract(cw::contract::parse_contract_document(
                               R"({"version":"corbelwick.contract.v1","columns":{"z":{"not_null":true}}})"),
                           *schema);
  ASSERT_EQ(plan.columns.size(), 1u);
  // A NullArray of 4 cells has no validity bitmap.
  arrow::NullArray nulls(4);
  cw::FindingsCollector collector(1, 100, std::nullopt);
  cw::run_column_rules(plan.columns[0], nulls, 0, collector);
  EXPECT_EQ(collector.total(), 0u);
  EXPECT_EQ(cw::evaluated_values(nulls), 4u);
}

// A comparison whose operands are both literals must raise InternalFault from row rules of both
// tags and from relational_select.
TEST(RowKernels, LiteralOnlyComparisonIsAnInternalFaultOnEveryPath) {
  // Compilation never produces one; meeting it is a broken invariant, not
  // an unsupported type.
  cw::CompiledRowRule rule;
  rule.name = "r";
  rule.comparison.left.tag = cw::CompiledOperand::Tag::Literal;
  rule.comparison.right.tag = cw::CompiledOperand::Tag::Literal;
  rule.assertion_field = arrow::field("x", arrow::int64());
  const cw::BatchColumns columns{ints({1, 2})};
  // Runs the call and requires an InternalFault that names the compilation invariant; FAIL returns
  // only from this lambda.
  auto expect_fault = [](auto&& call) {
    try {
      call();
      FAIL();
    } catch (const cw::InternalFault& e) {
      EXPECT_NE(std::string(e.what()).find("literal-only comparisons are rejected during compilation"),
                std::string::npos);
    }
  };
  for (auto tag : {cw::CompiledRowRule::Tag::Compare, cw::CompiledRowRule::Tag::Conditional}) {
    rule.tag = tag;
    cw::FindingsCollector collector(0, 100, std::nullopt);
    expect_fault([&] { cw::run_row_rule(rule, columns, 0, collector); });
  }
  std::vector<std::uint64_t> selected;
  expect_fault([&] { cw::relational_select(rule.comparison, columns, selected); });
}

TEST(RowKernels, SelectionListsBatchRelativePassingRows) {
  // x lt 3 over a sliced batch longer than one evaluation block: the
  // indices are relative to the batch, ascending, without null rows under
  // skip and with the rows where both sides are null under equal (eq).
  arrow::Int64Builder b;
  // 2600 values, where every 11th index is null and the others hold i % 7.
  for (int i = 0; i < 2600; ++i) {
    if (i % 11 == 0)
      EXPECT_TRUE(b.AppendNull().ok());
    else
      EXPECT_TRUE(b.Append(i % 7).ok());
  }
  const auto full = b.Finish().ValueOrDie();
  // The slice starts at source row 5, so the selected indices must be relative to the slice, not
  // to the full array.
  const auto array = full->Slice(5, 2590);
  cw::CompiledComparison c;
  c.left.tag = cw::CompiledOperand::Tag::Column;
  c.left.column_type.kind = cw::CompiledTypeKind::I64;
  c.left.index = 0;
  c.left.field = arrow::field("x", arrow::int64());
  c.right.tag = cw::CompiledOperand::Tag::Literal;
  c.right.literal.kind = cw::CompiledLiteral::Kind::Int;
  c.right.literal.int_value = 3;
  c.op = cw::CompareOp::Lt;
  std::vector<std::uint64_t> selected, expected;
  cw::relational_select(c, cw::BatchColumns{array}, selected);
  for (std::uint64_t j = 0; j < 2590; ++j) {
    // Source row i = j + 5 passes when it is not null and i % 7 < 3.
    const std::uint64_t i = j + 5;
    if (i % 11 != 0 && i % 7 < 3) expected.push_back(j);
  }
  EXPECT_EQ(selected, expected);

  // Two columns, nulls equal, op eq: a row where both are null is selected.
  c.right = c.left;
  c.nulls = cw::CompareNulls::Equal;
  c.op = cw::CompareOp::Eq;
  selected.clear();
  cw::relational_select(c, cw::BatchColumns{array}, selected);
  EXPECT_EQ(selected.size(), 2590u);
}

}  // namespace
