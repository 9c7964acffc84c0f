// The digests are recomputed here from their byte layout with the BLAKE3 C
// API, independently of the plan walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <arrow/type.h>
#include <blake3.h>

#include "contract/ast.h"
#include "contract/compile.h"
#include "contract/digest.h"
#include "lib/error.h"
#include "support/contract_support.h"

namespace cw {
namespace {

using namespace cw::contract;
using testing_support::num;

// Builds the exact byte string a digest hashes, one chainable append per value kind, so each
// expected layout reads as a sequence of calls.
struct Bytes {
  std::string b;
  // Appends the tag and then a NUL byte, so the tag cannot run into the bytes after it: tag("ab")
  // adds 3 bytes.
  Bytes& tag(const char* t) {
    b.append(t);
    b.push_back('\0');
    return *this;
  }
  Bytes& u8(int v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  // Little-endian, lowest byte first: u64(3) appends 03 and then seven 00 bytes, and u64(256)
  // appends 00 01 and then six 00 bytes.
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // Reuses the two's-complement bits, so i64(-3) appends FD followed by seven FF bytes.
  Bytes& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  // Length-prefixed: text("n") appends the 8-byte count 1 and then 'n', so neighbouring strings
  // cannot be confused.
  Bytes& text(const std::string& s) {
    u64(s.size());
    b.append(s);
    return *this;
  }
  // Appends with no prefix or terminator, for splicing in a digest that was already computed.
  Bytes& raw(const std::string& s) {
    b.append(s);
    return *this;
  }
};

// Hashes with BLAKE3 and returns the 32 raw output bytes rather than hex, so the result can be
// nested inside another hashed input.
std::string blake3_raw(const std::string& input) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input.data(), input.size());
  std::uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// Lowercase, high nibble first: byte 0xA5 becomes "a5", so 32 bytes give 64 characters.
std::string hex(const std::string& raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Three fields: an integer, a string and a millisecond timestamp. Only t is declared non-nullable.
std::shared_ptr<arrow::Schema> test_schema() {
  return arrow::schema({
      arrow::field("n", arrow::int64()),
      arrow::field("s", arrow::utf8()),
      arrow::field("t", arrow::timestamp(arrow::TimeUnit::MILLI), /*nullable=*/false),
  });
}

// V2 schema digest of test_schema(): schema tag, empty metadata section,
// field count, then each field section.
std::string test_schema_v2_raw() {
  // The field count 3 matches test_schema(). Each field section then holds its index, its
  // length-prefixed name and a byte that is 1 for n and s but 0 for t, following their nullable
  // flags.
  Bytes s;
  s.tag("cw-schema-v2").u64(0).u64(3);
  s.tag("cw-field-v2").u64(0).text("n").u8(1).u64(0).u8(0x04);
  s.tag("cw-field-v2").u64(1).text("s").u8(1).u64(0).u8(0x13);
  // The timestamp field carries two more bytes after its code byte than the other fields do.
  s.tag("cw-field-v2").u64(2).text("t").u8(0).u64(0).u8(0x0D).u8(0x02).u8(0x00);
  return blake3_raw(s.b);
}

// Covers each v2 section the plan digest encodes: bounds, pattern, allowed set, length, a plain
// and a conditional row rule, and a row count.
ContractDocument test_contract_v2() {
  ContractAstV2 doc;
  RuleAstV2 n;
  n.not_null = true;
  n.min = num("0");
  n.max = num("10");
  RuleAstV2 s;
  s.pattern = "^a";
  // Inserted out of order, but std::set keeps them sorted, which is why the expected plan bytes
  // list a before b.
  s.allowed = std::set<std::string>{"b", "a"};
  s.min_length = 0;
  RuleAstV2 t;
  // One second after the epoch, given as text. In the millisecond column it becomes the integer
  // 1000 seen in the plan layout.
  t.max = BoundAst{BoundAst::Kind::Text, "1970-01-01T00:00:01Z"};
  doc.columns = {{"n", n}, {"s", s}, {"t", t}};
  RowRuleAst r1;
  r1.name = "r1";
  r1.compare = CompareAst{ColumnOperandAst{"n"}, CompareOp::Gte,
                          LiteralOperandAst{json::Value::number(std::string("1"))}, CompareNulls::Skip};
  RowRuleAst r2;
  r2.name = "r2";
  r2.when =
      CompareAst{ColumnOperandAst{"s"}, CompareOp::Eq, LiteralOperandAst{json::Value::string("x")}, CompareNulls::Fail};
  r2.assertion = AssertionAst{"n"};
  r2.assertion->not_null = true;
  doc.row_rules = {r1, r2};
  // Only the minimum is set, which gives the present/absent flags traced in the row-count bytes.
  doc.dataset_rules.row_count = CountRangeAst{std::nullopt, 1, std::nullopt};
  return ContractDocument{doc};
}

TEST(CompilerDigest, SchemaDigestLayout) {
  const auto schema = test_schema();
  auto plan = compile_contract(test_contract_v2(), *schema);
  Bytes in;
  // The schema digest wraps the raw v2 schema hash under its own tag and then hashes again.
  in.tag("corbelwick:schema:v1").raw(test_schema_v2_raw());
  const std::string expected = "cw-schema-v1:" + hex(blake3_raw(in.b));
  EXPECT_EQ(compute_schema_digest(plan), expected);
  // 13 characters of prefix plus 64 hex characters.
  EXPECT_EQ(expected.size(), 77u);
}

TEST(CompilerDigest, V2PlanDigestLayout) {
  const auto schema = test_schema();
  auto plan = compile_contract(test_contract_v2(), *schema);
  Bytes in;
  // 100 is the max_findings the plan carries when the contract sets none; EmptyV2Plan expects the
  // same value.
  in.tag("corbelwick:compiled-plan:v2").raw(test_schema_v2_raw()).u64(100);
  // Column n: I64, not_null, nan_guarded by its bounds, Int bounds 0..10.
  in.u64(0).text("n").u8(0x04);
  in.u8(0).u8(1).u8(0).u8(1).u8(0);
  in.u8(1).u8(0).i64(0);
  in.u8(1).u8(0).i64(10);
  in.u8(0).u8(0);
  // Column s: Utf8 (code 15), pattern, sorted allowed values, length section.
  in.u64(1).text("s").u8(0x0F);
  in.u8(0).u8(0).u8(0).u8(0).u8(0);
  in.u8(0).u8(0);
  in.u8(1).text("^a");
  // Present flag, count 2, then the values in set order.
  in.u8(1).u64(2).text("a").text("b");
  in.tag("corbelwick:compiled-plan:length:v1").u8(1).u64(0).u8(0);
  // Column t: Timestamp with its unit name; max 1 s = 1000 ms.
  in.u64(2).text("t").u8(0x0E).text("Millisecond");
  in.u8(0).u8(0).u8(0).u8(1).u8(0);
  in.u8(0);
  in.u8(1).u8(0x05).i64(1000).text("Millisecond");
  in.u8(0).u8(0);
  // Row rules.
  in.u64(2);
  in.text("r1").u8(0);
  in.u8(0).u64(0).text("n").u8(0x04);  // left column
  in.u8(5).u8(0);                      // op gte, nulls skip
  in.u8(1).u8(1).i64(1);               // right literal Int 1
  in.text("r2").u8(1);
  in.u8(0).u64(1).text("s").u8(0x0F);
  in.u8(0).u8(1);
  in.u8(1).u8(4).text("x");
  // The assertion column n, by index and by name.
  in.u64(0).text("n");
  in.u8(0).u8(1).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);
  // Row count: exact absent, min 1, max absent.
  in.u8(1).u8(0).u8(1).u64(1).u8(0);
  // null_ratio, distinct_count, distinct_ratio, composite_unique.
  in.u64(0).u64(0).u64(0).u64(0);
  const std::string expected = "cw-plan-v2:" + hex(blake3_raw(in.b));
  EXPECT_EQ(compute_compiled_plan_digest(plan), expected);
  // 11 characters of prefix plus 64 hex characters.
  EXPECT_EQ(expected.size(), 75u);
}

TEST(CompilerDigest, V1PlanDigestLayout) {
  const auto schema = test_schema();
  ContractAst doc;
  RuleAst n;
  n.required = true;
  n.max = num("-3");
  n.nan = std::nullopt;
  doc.columns = {{"n", n}};
  doc.max_findings = 5;
  auto plan = compile_contract(ContractDocument{doc}, *schema);
  Bytes in;
  // The contract's max_findings of 5 takes the place of the default 100 in the header.
  in.tag("corbelwick:compiled-plan:v1").raw(test_schema_v2_raw()).u64(5);
  in.u64(0).text("n").u8(0x04);
  in.u8(1).u8(0).u8(0).u8(1).u8(0);
  in.u8(0);
  // -3 is written as two's complement through i64.
  in.u8(1).u8(0).i64(-3);
  in.u8(0).u8(0);
  EXPECT_EQ(compute_compiled_plan_digest(plan), "cw-plan-v1:" + hex(blake3_raw(in.b)));
}

TEST(CompilerDigest, EmptyV2Plan) {
  const auto schema = test_schema();
  auto plan = compile_contract(ContractDocument{ContractAstV2{}}, *schema);
  Bytes in;
  // With no rules, the sections still appear as zero counts and absent flags, so an empty plan has
  // a fixed digest.
  in.tag("corbelwick:compiled-plan:v2").raw(test_schema_v2_raw()).u64(100).u64(0).u8(0);
  in.u64(0).u64(0).u64(0).u64(0);
  EXPECT_EQ(compute_compiled_plan_digest(plan), "cw-plan-v2:" + hex(blake3_raw(in.b)));
}

// Compiles and digests in one call, for comparisons that need only the plan digest.
std::string plan_digest(const std::shared_ptr<arrow::Schema>& schema, const ContractDocument& doc) {
  return compute_compiled_plan_digest(compile_contract(doc, *schema));
}

TEST(CompilerDigest, WhatChangesWhichDigest) {
  const auto f = arrow::schema({arrow::field("f", arrow::float64())});
  auto with_min = [](const char* text, std::uint64_t max_findings = 100) {
    ContractAst doc;
    RuleAst r;
    r.min = num(text);
    doc.columns = {{"f", r}};
    doc.max_findings = max_findings;
    return ContractDocument{doc};
  };
  // The plan digest keeps the sign of zero, while 0 and 0.0 name the same value and hash the same.
  EXPECT_NE(plan_digest(f, with_min("0")), plan_digest(f, with_min("-0.0")));
  EXPECT_EQ(plan_digest(f, with_min("0")), plan_digest(f, with_min("0.0")));
  const auto p1 = compile_contract(with_min("0", 100), *f);
  const auto p2 = compile_contract(with_min("0", 101), *f);
  EXPECT_NE(compute_compiled_plan_digest(p1), compute_compiled_plan_digest(p2));
  // max_findings belongs to the plan only, so the schema digest does not change.
  EXPECT_EQ(compute_schema_digest(p1), compute_schema_digest(p2));

  // Timestamp units differ in the plan digest; time zones only in the schema.
  auto ts_plan = [](arrow::TimeUnit::type unit, const std::string& tz) {
    ContractAst doc;
    RuleAst r;
    r.not_null = true;
    doc.columns = {{"t", r}};
    // Each call builds a one-field schema whose timestamp has the given unit and time zone.
    return compile_contract(ContractDocument{doc}, *arrow::schema({arrow::field("t", arrow::timestamp(unit, tz))}));
  };
  const auto ms = ts_plan(arrow::TimeUnit::MILLI, "");
  const auto us = ts_plan(arrow::TimeUnit::MICRO, "");
  const auto ms_utc = ts_plan(arrow::TimeUnit::MILLI, "UTC");
  EXPECT_NE(compute_compiled_plan_digest(ms), compute_compiled_plan_digest(us));
  EXPECT_NE(compute_schema_digest(ms), compute_schema_digest(ms_utc));
}

TEST(CompilerDigest, UnsupportedSchemaFieldFailsBothDigests) {
  // The contract never names the Float16 field; the schema digest still
  // cannot encode it.
  const auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("h", arrow::float16())});
  auto plan = compile_contract(ContractDocument{ContractAstV2{}}, *schema);
  // Runs the same check for the schema digest (0) and the plan digest (1). A digest that returns
  // normally is recorded as a failure.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0)
        compute_schema_digest(plan);
      else
        compute_compiled_plan_digest(plan);
      ADD_FAILURE() << "digest " << which << " succeeded";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::UnsupportedType);
      EXPECT_EQ(e.display(), "Unsupported Arrow type `Float16` for canonical fingerprinting");
    }
  }
}

}  // namespace
}  // namespace cw
