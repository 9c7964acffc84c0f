// Fingerprint hash inputs, checked against byte sequences built here from
// the format, and the failures of the stream functions.
#include <gtest/gtest.h>

#include <cstring>

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>

#include "encoding/fingerprint.h"
#include "encoding/plan.h"
#include "encoding/v2.h"
#include "lib/error.h"
#include "support/encoding_support.h"

namespace {

using arrow::field;

using cw::testing_support::failure;
using cw::testing_support::json;
using cw::testing_support::u64;

// A domain label as hash inputs write it: the text followed by one zero byte.
std::string tag(const char* t) { return std::string(t) + std::string(1, '\0'); }

// The reference digest: Blake3 over the built input, in hex, the same form the module returns.
std::string hex_of(const std::string& input) {
  cw::Blake3 h;
  h.update(input);
  return cw::to_hex(h.finalize());
}

// Wraps a fixed list of batches as a RecordBatchReader that reports the given schema.
cw::RecordBatchReaderPtr reader_of(const std::shared_ptr<arrow::Schema>& schema,
                                   std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  return *arrow::RecordBatchReader::Make(std::move(batches), schema);
}

// Only the version is set. Every other option keeps its default.
cw::FingerprintResult fingerprint(cw::RecordBatchReaderPtr reader, std::uint8_t version) {
  cw::FingerprintOptions options;
  options.version = version;
  return cw::fingerprint_record_batch_reader(std::move(reader), options);
}

// V1 input: the header tag, then for each field its tag, the u64 length and name, the u64 length
// and type name ("Int32", 5 bytes), and a nullable byte of 1. Then comes the body tag, and for
// each cell the cell tag, the u64 column index, the u64 cell length and the cell. The value 5 has
// length 5. The null cell has length 1 and is a zero byte.
TEST(FingerprintV1, HashInputOfOneInt32Column) {
  auto schema = arrow::schema({field("a", arrow::int32())});
  auto batch = arrow::RecordBatch::Make(schema, 2, {json(arrow::int32(), "[5, null]")});
  const std::string input = tag("cw-fp-v1") + tag("cw-schema-field-v1") + u64(1) + "a" + u64(5) + "Int32" + "\x01" +
                            tag("cw-fp-body-v1") + tag("cw-cell-v1") + u64(0) + u64(5) +
                            std::string("\x03\x05\x00\x00\x00", 5) + tag("cw-cell-v1") + u64(0) + u64(1) +
                            std::string(1, '\0');
  const auto result = fingerprint(reader_of(schema, {batch}), cw::kFingerprintV1);
  EXPECT_EQ(cw::to_hex(result.digest), hex_of(input));
  EXPECT_EQ(result.rows, 2u);
  EXPECT_EQ(result.version, cw::kFingerprintV1);
  EXPECT_EQ(cw::format_fingerprint_text(result), "cw-fp-v1:" + hex_of(input));

  // The row-by-row pieces give the same digest.
  cw::Blake3 h = cw::new_fingerprint_v1_hasher(*schema);
  for (std::int64_t r = 0; r < batch->num_rows(); ++r) cw::hash_cell_v1(h, 0, *batch->column(0), r);
  EXPECT_EQ(h.finalize(), result.digest);
  cw::Blake3 reused = cw::new_fingerprint_v1_hasher(*schema);
  // The scratch string starts with content, which shows that the scratch overload is not affected
  // by what it held.
  std::string scratch = "left over";
  for (std::int64_t r = 0; r < batch->num_rows(); ++r) cw::hash_cell_v1(reused, 0, *batch->column(0), r, scratch);
  EXPECT_EQ(reused.finalize(), result.digest);
}

// With no fields, only the two tags are hashed. Rows are still counted from the batches, 3 + 3 =
// 6.
TEST(FingerprintV1, NoFieldsAndNoBatches) {
  auto none = arrow::schema({});
  const std::string no_fields = tag("cw-fp-v1") + tag("cw-fp-body-v1");
  auto rows3 = arrow::RecordBatch::Make(none, 3, arrow::ArrayVector{});
  const auto r = fingerprint(reader_of(none, {rows3, rows3}), cw::kFingerprintV1);
  EXPECT_EQ(cw::to_hex(r.digest), hex_of(no_fields));
  EXPECT_EQ(r.rows, 6u);

  // A non-nullable field writes a nullable byte of 0.
  auto schema = arrow::schema({field("x", arrow::utf8(), false)});
  const std::string header = tag("cw-fp-v1") + tag("cw-schema-field-v1") + u64(1) + "x" + u64(4) + "Utf8" +
                             std::string(1, '\0') + tag("cw-fp-body-v1");
  auto empty = *arrow::RecordBatch::MakeEmpty(schema);
  // No batches and two empty batches both hash to the header alone.
  EXPECT_EQ(cw::to_hex(fingerprint(reader_of(schema, {}), cw::kFingerprintV1).digest), hex_of(header));
  EXPECT_EQ(cw::to_hex(fingerprint(reader_of(schema, {empty, empty}), cw::kFingerprintV1).digest), hex_of(header));
}

TEST(SchemaDigestV2, HashInputAndSensitivity) {
  auto one = arrow::schema({field("a", arrow::int32())});
  // Schema digest input: the schema tag, a zero count of metadata keys, the u64 field count, then
  // each field entry with its name and nullable byte.
  const std::string input =
      tag("cw-schema-v2") + u64(0) + u64(1) + tag("cw-field-v2") + u64(0) + u64(1) + "a" + "\x01" + u64(0) + "\x03";
  EXPECT_EQ(cw::to_hex(cw::schema_digest_v2(*one)), hex_of(input));
  EXPECT_EQ(cw::to_hex(cw::schema_digest_v2(*arrow::schema({}))), hex_of(tag("cw-schema-v2") + u64(0) + u64(0)));

  // Type codes with parameters.
  auto ts = arrow::schema({field("t", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false)});
  EXPECT_EQ(cw::to_hex(cw::schema_digest_v2(*ts)),
            hex_of(tag("cw-schema-v2") + u64(0) + u64(1) + tag("cw-field-v2") + u64(0) + u64(1) + "t" +
                   std::string(1, '\0') + u64(0) + "\x0d\x03\x01" + u64(3) + "UTC"));
  // The fixed-size list writes its size 3 in four bytes and then a full field entry for its child
  // "v". The decimal child ends with precision 7 and scale -2 as one byte each, -2 being 0xfe.
  auto fsl = arrow::schema({field("f", arrow::fixed_size_list(field("v", arrow::decimal128(7, -2)), 3))});
  EXPECT_EQ(cw::to_hex(cw::schema_digest_v2(*fsl)),
            hex_of(tag("cw-schema-v2") + u64(0) + u64(1) + tag("cw-field-v2") + u64(0) + u64(1) + "f" + "\x01" +
                   u64(0) + "\x19" + std::string("\x03\x00\x00\x00", 4) + tag("cw-field-v2") + u64(0) + u64(1) + "v" +
                   "\x01" + u64(0) + "\x11\x07\xfe"));

  // Digest of a one-column schema named c, so each pair below differs only in type or nullability.
  auto digest = [](std::shared_ptr<arrow::DataType> t, bool nullable = true) {
    return cw::schema_digest_v2(*arrow::schema({field("c", std::move(t), nullable)}));
  };
  // Each pair differs in a single property: timezone, unit, scale, list size, child field name,
  // the map's sorted-keys flag, struct field order, or string width. Each of these must change the
  // digest.
  const std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::shared_ptr<arrow::DataType>>> differ = {
      {arrow::timestamp(arrow::TimeUnit::SECOND), arrow::timestamp(arrow::TimeUnit::SECOND, "UTC")},
      {arrow::timestamp(arrow::TimeUnit::SECOND), arrow::timestamp(arrow::TimeUnit::MILLI)},
      {arrow::decimal128(10, 2), arrow::decimal128(10, 3)},
      {arrow::fixed_size_list(arrow::int8(), 2), arrow::fixed_size_list(arrow::int8(), 3)},
      {arrow::list(arrow::int8()), arrow::list(field("element", arrow::int8()))},
      {arrow::map(arrow::utf8(), arrow::int8()), arrow::map(arrow::utf8(), arrow::int8(), true)},
      {arrow::struct_({field("a", arrow::int8()), field("b", arrow::int16())}),
       arrow::struct_({field("b", arrow::int16()), field("a", arrow::int8())})},
      {arrow::utf8(), arrow::large_utf8()},
  };
  for (const auto& [a, b] : differ) EXPECT_NE(digest(a), digest(b)) << a->ToString() << " vs " << b->ToString();
  EXPECT_NE(digest(arrow::int8(), true), digest(arrow::int8(), false));

  // Metadata counts only through the key set.
  auto with_md = [](std::shared_ptr<const arrow::KeyValueMetadata> md) {
    return arrow::schema({field("c", arrow::int8())}, std::move(md));
  };
  const auto plain = with_md(nullptr);
  const auto empty_value = with_md(arrow::key_value_metadata({"k"}, {""}));
  const auto other_key = with_md(arrow::key_value_metadata({"z"}, {"1"}));
  EXPECT_EQ(cw::schema_digest_v2(*plain), cw::schema_digest_v2(*empty_value));
  const std::set<std::string> keys = {"k"};
  EXPECT_NE(cw::hash_schema_v2(*plain, keys), cw::hash_schema_v2(*empty_value, keys));
  EXPECT_EQ(cw::hash_schema_v2(*plain, keys), cw::hash_schema_v2(*other_key, keys));
  // With the key set {"k"}, the schema writes the key, a presence byte of 1, and the value's zero
  // length. The field has no metadata, so its entry writes the key with a presence byte of 0,
  // which tells an absent key from an empty value.
  EXPECT_EQ(cw::to_hex(cw::hash_schema_v2(*empty_value, keys)),
            hex_of(tag("cw-schema-v2") + u64(1) + u64(1) + "k" + "\x01" + u64(0) + u64(1) + tag("cw-field-v2") +
                   u64(0) + u64(1) + "c" + "\x01" + u64(1) + u64(1) + "k" + std::string(1, '\0') + "\x01"));

  // The schema digest also refuses a Float16 nested in a list, with the full display text.
  try {
    cw::schema_digest_v2(*arrow::schema({field("l", arrow::list(arrow::float16()))}));
    FAIL() << "Float16 accepted";
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.display(), "Unsupported Arrow type `Float16` for canonical fingerprinting");
  }
}

// Version 2 computed naively from the format with the one-cell encoder; the
// module's staged, column-swept version must agree on data that crosses the
// staging buffer many times.
std::string naive_v2(const std::shared_ptr<arrow::Schema>& schema,
                     const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  // One hasher per column, each seeded with the column tag and its index, so columns never mix.
  std::vector<cw::Blake3> cols(schema->num_fields());
  for (std::size_t j = 0; j < cols.size(); ++j) {
    cols[j].update(tag("cw-fp-v2-column"));
    cols[j].update(u64(j));
  }
  // The row count comes from the batches, even when a batch has no columns.
  std::uint64_t rows = 0;
  for (const auto& b : batches) {
    rows += b->num_rows();
    for (int j = 0; j < b->num_columns(); ++j) {
      const auto& a = *b->column(j);
      for (std::int64_t r = 0; r < a.length(); ++r) {
        const std::string c = cw::encode_cell_value(a, r);
        // A one-byte cell is a null cell, its zero byte hashed as is. Every non-null cell here is
        // at least two bytes, a boolean being tag plus value.
        if (c.size() == 1) {
          cols[j].update(c);
        } else if (a.type()->id() == arrow::Type::LIST || a.type()->id() == arrow::Type::STRUCT) {
          cols[j].update("\x01" + u64(c.size()) + c);
        } else {
          // For an Int64 value this gives 0x01 and 8 bytes. For "ab" it gives 0x01, u64(2) and
          // "ab".
          cols[j].update("\x01" + c.substr(1));  // flat: the value without its tag
        }
      }
    }
  }
  // The final input is the fingerprint tag, the schema digest, the u64 row count and the u64
  // column count, then each column's index and digest in order.
  const auto sd = cw::schema_digest_v2(*schema);
  std::string input = tag("cw-fp-v2") + std::string(sd.begin(), sd.end()) + u64(rows) + u64(cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j) {
    const auto d = cols[j].finalize();
    input += u64(j) + std::string(d.begin(), d.end());
  }
  return "cw-fp-v2:" + hex_of(input);
}

TEST(FingerprintV2, AgreesWithTheFormatAcrossStagingAndBatching) {
  // The columns cover a fixed-width column, strings, booleans, a list and a struct, so every
  // branch of naive_v2 is reached.
  auto schema = arrow::schema({field("i", arrow::int64()), field("s", arrow::utf8()), field("b", arrow::boolean()),
                               field("l", arrow::list(arrow::int32())),
                               field("st", arrow::struct_({field("x", arrow::utf8())}))});
  arrow::Int64Builder ib;
  arrow::StringBuilder sb;
  arrow::BooleanBuilder bb;
  auto lb = std::make_shared<arrow::ListBuilder>(arrow::default_memory_pool(), std::make_shared<arrow::Int32Builder>());
  auto xb = std::make_shared<arrow::StringBuilder>();
  arrow::StructBuilder stb(arrow::struct_({field("x", arrow::utf8())}), arrow::default_memory_pool(), {xb});
  auto* li = static_cast<arrow::Int32Builder*>(lb->value_builder());
  const int n = 30000;
  // Nulls fall at rows divisible by 7, 11, 5, 9 and 13, so they land in different places in each
  // column.
  for (int r = 0; r < n; ++r) {
    (r % 7 == 0 ? ib.AppendNull() : ib.Append(r * 7919LL)).ok();
    // Mostly short strings, some longer than the staging slack.
    (r % 11 == 0 ? sb.AppendNull()
                 : sb.Append(std::string(static_cast<std::size_t>(r % 500 == 0 ? 5000 : r % 17), 'a' + r % 26)))
        .ok();
    (r % 5 == 0 ? bb.AppendNull() : bb.Append(r % 3 == 0)).ok();
    if (r % 9 == 0) {
      lb->AppendNull().ok();
    } else {
      lb->Append().ok();
      // Lists get r % 4 items, and their second item is null. For r = 3 this is [3, null, 5].
      for (int k = 0; k < r % 4; ++k) (k == 1 ? li->AppendNull() : li->Append(r + k)).ok();
    }
    if (r % 13 == 0) {
      stb.AppendNull().ok();
    } else {
      stb.Append().ok();
      xb->Append(std::to_string(r)).ok();
    }
  }
  std::shared_ptr<arrow::Array> i, s, b, l, st;
  ASSERT_TRUE(ib.Finish(&i).ok() && sb.Finish(&s).ok() && bb.Finish(&b).ok() && lb->Finish(&l).ok() &&
              stb.Finish(&st).ok());
  auto whole = arrow::RecordBatch::Make(schema, n, {i, s, b, l, st});
  const std::string expected = naive_v2(schema, {whole});
  EXPECT_EQ(cw::format_fingerprint_text(fingerprint(reader_of(schema, {whole}), cw::kFingerprintV2)), expected);

  std::vector<std::shared_ptr<arrow::RecordBatch>> pieces;
  // Piece lengths grow as len * 3 + 1: 1, 4, 13, 40 and onward. The final piece starts at 14757
  // and reaches the end of the batch.
  for (std::int64_t at = 0, len = 1; at < n; at += len, len = len * 3 + 1) pieces.push_back(whole->Slice(at, len));
  EXPECT_EQ(cw::format_fingerprint_text(fingerprint(reader_of(schema, pieces), cw::kFingerprintV2)), expected);
  // The V1 digest does not depend on how rows are split into batches either.
  EXPECT_EQ(fingerprint(reader_of(schema, pieces), cw::kFingerprintV1).digest,
            fingerprint(reader_of(schema, {whole}), cw::kFingerprintV1).digest);

  // The state API gives the same result, with the rows count.
  auto state = cw::new_fingerprint_v2_state(schema, {});
  for (const auto& p : pieces) cw::update_fingerprint_v2(state, *p);
  const auto result = cw::finish_fingerprint_v2(std::move(state));
  EXPECT_EQ(cw::format_fingerprint_text(result), expected);
  EXPECT_EQ(result.rows, static_cast<std::uint64_t>(n));
  EXPECT_EQ(result.version, cw::kFingerprintV2);
}

TEST(FingerprintV2, EmptyInputs) {
  auto schema = arrow::schema({field("a", arrow::int32()), field("b", arrow::utf8())});
  // A state finished without any update must match the naive input with no batches and zero rows.
  auto state = cw::new_fingerprint_v2_state(schema, {});
  const auto r = cw::finish_fingerprint_v2(std::move(state));
  EXPECT_EQ(r.rows, 0u);
  EXPECT_EQ(cw::format_fingerprint_text(r), naive_v2(schema, {}));
  auto empty = *arrow::RecordBatch::MakeEmpty(schema);
  EXPECT_EQ(fingerprint(reader_of(schema, {empty, empty}), cw::kFingerprintV2).digest, r.digest);

  auto none = arrow::schema({});
  const auto sd = cw::schema_digest_v2(*none);
  // With no columns, the input ends after the column count of zero, with no per-column part.
  const auto rows =
      fingerprint(reader_of(none, {arrow::RecordBatch::Make(none, 4, arrow::ArrayVector{})}), cw::kFingerprintV2);
  EXPECT_EQ(cw::to_hex(rows.digest), hex_of(tag("cw-fp-v2") + std::string(sd.begin(), sd.end()) + u64(4) + u64(0)));
  EXPECT_EQ(rows.rows, 4u);
}

TEST(Fingerprint, Failures) {
  auto schema = arrow::schema({field("a", arrow::int32())});
  auto other = arrow::schema({field("a", arrow::int32(), false)});
  auto first = arrow::RecordBatch::Make(schema, 1, {json(arrow::int32(), "[1]")});
  auto changed = arrow::RecordBatch::Make(other, 1, {json(arrow::int32(), "[2]")});
  // A reader that yields a batch of another schema.
  struct Mixed : arrow::RecordBatchReader {
    std::shared_ptr<arrow::Schema> s;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::size_t next = 0;
    std::shared_ptr<arrow::Schema> schema() const override { return s; }
    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
      *out = next < batches.size() ? batches[next++] : nullptr;
      return arrow::Status::OK();
    }
  };
  auto mixed = [&] {
    auto m = std::make_shared<Mixed>();
    m->s = schema;
    m->batches = {first, changed};
    return m;
  };
  // Both versions stop at the changed batch with SchemaMismatch, and the message names the
  // version.
  EXPECT_EQ(failure([&] { fingerprint(mixed(), cw::kFingerprintV1); }, cw::ErrorCode::SchemaMismatch),
            "Schemas differ; record batch schema changed during V1 fingerprinting");
  EXPECT_EQ(failure([&] { fingerprint(mixed(), cw::kFingerprintV2); }, cw::ErrorCode::SchemaMismatch),
            "Schemas differ; record batch schema changed during V2 fingerprinting");
  auto state = cw::new_fingerprint_v2_state(schema, {});
  // A state fed directly checks each batch's schema as well.
  EXPECT_THROW(cw::update_fingerprint_v2(state, *changed), cw::EngineError);

  // A stream error is an Arrow error.
  struct Failing : arrow::RecordBatchReader {
    std::shared_ptr<arrow::Schema> s;
    std::shared_ptr<arrow::Schema> schema() const override { return s; }
    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>*) override {
      return arrow::Status::IOError("producer broke");
    }
  };
  auto failing = std::make_shared<Failing>();
  failing->s = schema;
  EXPECT_NE(failure([&] { fingerprint(failing, cw::kFingerprintV2); }, cw::ErrorCode::Arrow).find("producer broke"),
            std::string::npos);

  // An unsupported column is refused before any batch is read.
  auto dict = arrow::schema({field("a", arrow::int32()), field("d", arrow::dictionary(arrow::int32(), arrow::utf8()))});
  // The dictionary column is refused as UnsupportedType, so the check runs on the schema before
  // the failing reader is touched.
  for (std::uint8_t v : {cw::kFingerprintV1, cw::kFingerprintV2}) {
    auto unread = std::make_shared<Failing>();
    unread->s = dict;
    EXPECT_EQ(failure([&] { fingerprint(unread, v); }, cw::ErrorCode::UnsupportedType),
              "Unsupported Arrow type `Dictionary(Int32, Utf8)` for canonical fingerprinting");
  }

  // Buffers too short for the batch's lengths are refused, not read.
  auto short_schema = arrow::schema({field("a", arrow::int64()), field("s", arrow::utf8())});
  // Eight bytes back 1000 rows, where Int64 needs 8000 bytes and the Utf8 offsets need 4004.
  auto eight = std::make_shared<arrow::Buffer>(reinterpret_cast<const std::uint8_t*>("12345678"), 8);
  auto ints = arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), 1000, {nullptr, eight}, 0));
  auto strs = arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), 1000, {nullptr, eight, eight}, 0));
  auto truncated = arrow::RecordBatch::Make(short_schema, 1000, {ints, strs});
  for (std::uint8_t v : {cw::kFingerprintV1, cw::kFingerprintV2}) {
    // Only the Arrow error code is required here, not a particular message.
    EXPECT_NE(failure([&] { fingerprint(reader_of(short_schema, {truncated}), v); }, cw::ErrorCode::Arrow), "no error");
  }

  // Offsets that run backwards past the data are refused by the state
  // itself, whoever feeds it, before anything is hashed.
  auto offsets = arrow::Buffer::FromString(std::string("\0\0\0\0\0\0\0\x40\x02\0\0\0\x03\0\0\0", 16));
  auto abc = arrow::Buffer::FromString("abc");
  auto backwards = arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), 3, {nullptr, offsets, abc}, 0));
  auto text_schema = arrow::schema({field("s", arrow::utf8())});
  auto bad_batch = arrow::RecordBatch::Make(text_schema, 3, {backwards});
  ASSERT_TRUE(bad_batch->Validate().ok());
  auto text_state = cw::new_fingerprint_v2_state(text_schema, {});
  EXPECT_EQ(failure([&] { cw::update_fingerprint_v2(text_state, *bad_batch); }, cw::ErrorCode::Arrow),
            "Invalid: Decreasing offsets at row 1 of a Utf8 array");
  // Both streaming versions refuse it as well.
  for (std::uint8_t v : {cw::kFingerprintV1, cw::kFingerprintV2}) {
    EXPECT_NE(failure([&] { fingerprint(reader_of(text_schema, {bad_batch}), v); }, cw::ErrorCode::Arrow), "no error");
  }

  // Only the exact lowercase forms are accepted. Case, a trailing space, a trailing colon, the
  // empty string and v3 are all refused.
  for (const char* bad : {"V1", "v1 ", "cw-fp-v1:", "", "v3", "V2"}) {
    EXPECT_EQ(failure([&] { cw::parse_fingerprint_version(bad); }, cw::ErrorCode::ContractInvalidJson),
              std::string("Unsupported fingerprint version `") + bad + "`; expected v1 or v2");
  }
  EXPECT_EQ(cw::parse_fingerprint_version("v1"), cw::kFingerprintV1);
  EXPECT_EQ(cw::parse_fingerprint_version("cw-fp-v1"), cw::kFingerprintV1);
  EXPECT_EQ(cw::parse_fingerprint_version("v2"), cw::kFingerprintV2);
  EXPECT_EQ(cw::parse_fingerprint_version("cw-fp-v2"), cw::kFingerprintV2);
}

// The benchmark result is a JSON object with exactly two members, in this order: the fingerprint
// text, and the elapsed time as a number.
TEST(Fingerprint, BenchmarkBody) {
  auto schema = arrow::schema({field("a", arrow::int32())});
  auto batch = arrow::RecordBatch::Make(schema, 1, {json(arrow::int32(), "[1]")});
  const cw::json::Value v = cw::benchmark_fingerprint(reader_of(schema, {batch}), cw::kFingerprintV2);
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 2u);
  EXPECT_EQ(v.members()[0].name, "fingerprint");
  EXPECT_EQ(v.members()[0].value.as_string(), cw::fingerprint_text(reader_of(schema, {batch}), "v2"));
  EXPECT_EQ(v.members()[1].name, "native_elapsed_ns");
  EXPECT_TRUE(v.members()[1].value.is_number());
}

}  // namespace
