// What Python cannot reach of the reference checks: a reference stream whose
// batches change schema (the C stream interface relabels every batch), the
// cancel flag during the scan, and a retention limit too large to charge.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "contract/compile.h"
#include "contract/read.h"
#include "execution/engine.h"
#include "execution/references.h"
#include "support/execution_support.h"

namespace {

using cw::testing_support::ints;
using cw::testing_support::VectorReader;

// A probed table with int64 key k, a reference table ref with int64 id, and a plan with one
// reference rule fk that matches k against ref.id. run checks the batch {1, 2, 3} against whatever
// reference batches are bound.
struct Fixture {
  std::shared_ptr<arrow::Schema> schema = arrow::schema({arrow::field("k", arrow::int64())});
  std::shared_ptr<arrow::Schema> reference_schema = arrow::schema({arrow::field("id", arrow::int64())});
  cw::CompiledPlan plan = cw::compile_contract(cw::contract::parse_contract_document(R"({
      "version": "corbelwick.contract.v2",
      "dataset_rules": {"references": [
        {"name": "fk", "columns": ["k"], "reference": "ref", "reference_columns": ["id"]}]}})"),
                                               *schema);
  cw::ExecutionOptions options{std::nullopt, cw::CancelFlag(), cw::ResourceLimits{1 << 24, 1 << 24, 100, 100},
                               std::nullopt, false};

  std::shared_ptr<arrow::RecordBatch> batch(const std::shared_ptr<arrow::Schema>& s, std::vector<std::int64_t> v) {
    auto n = static_cast<std::int64_t>(v.size());
    return arrow::RecordBatch::Make(s, n, {ints(std::move(v))});
  }
  // Wraps the given batches in a reader registered under the name ref, which is the name the rule
  // points at.
  cw::BoundDatasets bound(std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
    cw::ReferenceList list;
    list.push_back(cw::NamedReader{"ref", std::make_shared<VectorReader>(reference_schema, std::move(batches))});
    return cw::bind_reference_datasets(std::move(list));
  }
  cw::ValidationReport run(cw::BoundDatasets references) {
    auto reader = std::make_shared<VectorReader>(schema, std::vector{batch(schema, {1, 2, 3})});
    return cw::execute_contract(std::move(reader), plan, options, false, std::move(references)).report;
  }
};

TEST(ReferenceChecks, ReferenceBatchesMustKeepTheirSchema) {
  Fixture f;
  // The second reference batch differs only by schema metadata, and that alone is enough to count
  // as a change of schema.
  auto other = f.reference_schema->WithMetadata(arrow::key_value_metadata({"k"}, {"v"}));
  try {
    f.run(f.bound({f.batch(f.reference_schema, {1}), f.batch(other, {2})}));
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::SchemaMismatch);
    EXPECT_EQ(e.display(), "Schemas differ; reference dataset `ref` changed schema while it was scanned");
  }
}

// References {3}, {} and {1, 1} give 3 rows and the distinct keys {1, 3}. The probed keys {1, 2,
// 3} are 3 distinct keys, of which only 2 is missing, so one finding at row 1 names column k. The
// empty batch adds nothing.
TEST(ReferenceChecks, KeysAcrossReferenceBatches) {
  Fixture f;
  const auto report = f.run(f.bound(
      {f.batch(f.reference_schema, {3}), f.batch(f.reference_schema, {}), f.batch(f.reference_schema, {1, 1})}));
  ASSERT_EQ(report.references.size(), 1u);
  const cw::ReferenceResult& r = report.references[0];
  EXPECT_EQ(r.reference_rows, 3u);
  EXPECT_EQ(r.reference_distinct_keys, 2u);
  EXPECT_EQ(r.checked_distinct_keys, 3u);
  EXPECT_EQ(r.missing_distinct_keys, 1u);
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].row, 1u);
  EXPECT_EQ(report.findings[0].column, "k");
}

TEST(ReferenceChecks, CancelledWhileTheReferenceIsScanned) {
  Fixture f;
  // The flag is set before the run starts, so the run must stop with Cancelled instead of
  // producing a report.
  f.options.cancel.set();
  try {
    f.run(f.bound({f.batch(f.reference_schema, {1})}));
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::Cancelled);
  }
}

// Scans the reference and builds the checks directly, without execute_contract. It then asks
// finish_reference_checks for a retention of 2^61, which is reported as an overflow of the sample
// size instead of being charged.
TEST(ReferenceChecks, RetentionLimitTooLargeToCharge) {
  Fixture f;
  const cw::AccountChain chain = cw::new_root_account(f.options.limits);
  const cw::RunContext run{chain, f.options.cancel};
  auto resolved =
      cw::scan_reference_datasets(f.plan.references, f.bound({f.batch(f.reference_schema, {1})}), *f.schema, run);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].rows, 1u);
  cw::ReferenceChecks checks = cw::init_reference_checks(std::move(resolved), run);
  cw::FindingsCollector collector(0, 100, chain);
  try {
    cw::finish_reference_checks(std::move(checks), std::uint64_t{1} << 61, collector);
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.kind(), cw::ErrorKind::CorruptData);
    EXPECT_EQ(e.display(), "Reference sample size overflowed");
  }
  // Everything the checks held is released with them.
  EXPECT_EQ(chain.leaf().temp_used(), 0u);
  EXPECT_EQ(chain.leaf().memory_used(), 0u);
}

}  // namespace
