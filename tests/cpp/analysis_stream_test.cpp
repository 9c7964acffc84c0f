// What Python cannot reach of the analyses: batches whose schema changes
// inside a stream (the C stream interface relabels every batch), the cell
// display texts, and the running version 1 fingerprint over a column type
// without canonical encoding.
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "analysis/leakage.h"
#include "analysis/pii_scan.h"
#include "analysis/profile.h"
#include "analysis/suggest.h"
#include "encoding/cell_display.h"
#include "encoding/fingerprint.h"
#include "lib/digest.h"
#include "support/encoding_support.h"
#include "support/execution_support.h"

namespace {

using cw::testing_support::failure;
using cw::testing_support::json;
using cw::testing_support::VectorReader;

// Built fresh on each call, so every reader and batch receives its own schema object.
std::shared_ptr<arrow::Schema> schema_x() { return arrow::schema({arrow::field("x", arrow::int64())}); }

// A stream of schema x whose second batch has the field y.
cw::RecordBatchReaderPtr changing_stream() {
  // The first batch matches the declared schema; the second has field y, so a consumer must notice
  // the change partway through the stream.
  auto first = arrow::RecordBatch::Make(schema_x(), 1, {json(arrow::int64(), "[1]")});
  auto other =
      arrow::RecordBatch::Make(arrow::schema({arrow::field("y", arrow::int64())}), 1, {json(arrow::int64(), "[2]")});
  return std::make_shared<VectorReader>(schema_x(), std::vector{first, other});
}

// The row count is taken from the column's length, so the single batch and its one column always
// agree.
cw::RecordBatchReaderPtr stream(std::shared_ptr<arrow::Schema> schema, std::shared_ptr<arrow::Array> column) {
  const auto rows = column->length();
  auto batch = arrow::RecordBatch::Make(schema, rows, {std::move(column)});
  return std::make_shared<VectorReader>(std::move(schema), std::vector{batch});
}

TEST(AnalysisStream, SchemaChangeNamesTheOperation) {
  const auto code = cw::ErrorCode::SchemaMismatch;
  // The changing stream is the first argument; the second is a well-formed one-row stream. Each
  // expected message adds the operation's name after the common "Schemas differ" text.
  cw::LeakageOptions leakage{20, 1 << 26, 1 << 26};
  EXPECT_EQ(
      failure(
          [&] { cw::detect_leakage(changing_stream(), stream(schema_x(), json(arrow::int64(), "[1]")), {}, leakage); },
          code),
      "Schemas differ; record batch schema changed during leakage scanning");
  // The key is built only so that scan_pii can be called; the test checks the schema error, not
  // any fingerprint.
  const std::uint8_t key[32] = {};
  const cw::PiiFingerprintKey pii(cw::PiiFingerprintMode::Stable, key, "k");
  EXPECT_EQ(failure([&] { cw::scan_pii(changing_stream(), 100, pii); }, code),
            "Schemas differ; record batch schema changed during PII scanning");
  cw::ProfileOptions profile;
  EXPECT_EQ(failure([&] { cw::profile_stream(changing_stream(), profile); }, code),
            "Schemas differ; record batch schema changed during profiling");
  cw::SuggestOptions suggest;
  suggest.max_categories = 20;
  EXPECT_EQ(failure([&] { cw::suggest_contract(changing_stream(), suggest); }, code),
            "Schemas differ; record batch schema changed during suggestion");
}

TEST(AnalysisStream, CellDisplayTexts) {
  // Appends one row's display text into a fresh string, so each expectation sees only that cell.
  auto text = [](const std::shared_ptr<arrow::Array>& a, std::int64_t row) {
    std::string out;
    cw::append_cell_display(a->data(), row, out);
    return out;
  };
  EXPECT_EQ(text(json(arrow::int64(), "[-12345678]"), 0), "-12345678");
  EXPECT_EQ(text(json(arrow::uint64(), "[18446744073709551615]"), 0), "18446744073709551615");
  EXPECT_EQ(text(json(arrow::float64(), "[1.5]"), 0), "1.5");
  EXPECT_EQ(text(json(arrow::boolean(), "[true]"), 0), "true");
  EXPECT_EQ(text(json(arrow::date32(), "[18263]"), 0), "2020-01-02");
  EXPECT_EQ(text(json(arrow::decimal128(10, 2), "[\"-2.50\"]"), 0), "-2.50");
  // Binary cells are shown as lower-case hex of their bytes, so "ab" reads "6162".
  EXPECT_EQ(text(json(arrow::binary(), "[\"ab\"]"), 0), "6162");
  // Nested values are shown with nulls as null, struct field names and map keys unquoted, and a
  // colon and space before each value.
  EXPECT_EQ(text(json(arrow::list(arrow::int32()), "[[1, null, 3]]"), 0), "[1, null, 3]");
  EXPECT_EQ(text(json(arrow::struct_({arrow::field("a", arrow::int8()), arrow::field("b", arrow::utf8())}),
                      "[{\"a\": 1, \"b\": \"x\"}]"),
                 0),
            "{a: 1, b: x}");
  EXPECT_EQ(text(json(arrow::map(arrow::utf8(), arrow::int32()), "[[[\"k\", 1]]]"), 0), "{k: 1}");
  // Dictionary index 1 selects "b", so a dictionary cell displays its decoded value rather than
  // its index.
  auto dict = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()),
                                                 json(arrow::int8(), "[1, 0]"), json(arrow::utf8(), "[\"a\", \"b\"]"));
  ASSERT_TRUE(dict.ok());
  EXPECT_EQ(text(*dict, 0), "b");

  const auto strings = json(arrow::utf8(), "[\"in place\"]");
  // For a string column the display works in place: the text comes back without the scratch buffer
  // being touched, as the last check confirms.
  const cw::CellDisplay display(strings->data());
  std::string scratch;
  EXPECT_TRUE(display.in_place());
  EXPECT_EQ(display.text(0, scratch), "in place");
  EXPECT_TRUE(scratch.empty());
}

TEST(AnalysisStream, V1StateAcceptsNullsOfATypeWithoutEncoding) {
  // Float16 has no canonical encoding: the whole-stream fingerprint refuses
  // it up front, the running state only at its first non-null cell.
  auto schema = arrow::schema({arrow::field("h", arrow::float16())});
  auto nulls = arrow::RecordBatch::Make(schema, 2, {json(arrow::float16(), "[null, null]")});
  // A running state over an all-null Float16 batch accepts it and still counts both rows.
  cw::FingerprintV1State state(*schema);
  state.update(*nulls);
  const cw::FingerprintResult result = state.finish();
  EXPECT_EQ(result.rows, 2u);

  cw::FingerprintV1State refusing(*schema);
  auto values = arrow::RecordBatch::Make(schema, 2, {json(arrow::float16(), "[null, 1.5]")});
  // The non-null second cell makes this update fail, even though construction over the same schema
  // succeeded.
  EXPECT_EQ(failure([&] { refusing.update(*values); }, cw::ErrorCode::UnsupportedType),
            "Unsupported Arrow type `Float16` for canonical fingerprinting");
}

TEST(AnalysisStream, UnlinkableKeyIdIsTheKeyedHashOfItsTag) {
  // Resolved with no other inputs, so the key bytes come from resolve_pii_key itself.
  const cw::PiiFingerprintKey key = cw::resolve_pii_key("unlinkable", std::nullopt, std::nullopt);
  cw::Blake3 h(key.bytes());
  // The explicit length of 25 keeps the trailing NUL in the hashed tag; a string_view built from
  // the literal alone would stop before it.
  h.update(std::string_view("corbelwick:pii-key-id:v2\0", 25));
  // The expected id is "run:" followed by the first 16 hex digits of the keyed Blake3 hash of the
  // tag.
  EXPECT_EQ(key.key_id(), "run:" + cw::to_hex(h.finalize()).substr(0, 16));
  const cw::PiiFingerprintKey other = cw::resolve_pii_key("unlinkable", std::nullopt, std::nullopt);
  // Two resolutions give different ids, so each unlinkable key differs from the last.
  EXPECT_NE(key.key_id(), other.key_id());
}

}  // namespace
