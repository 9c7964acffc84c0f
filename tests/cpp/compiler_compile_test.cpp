/*
 * Tests compile_contract, which matches a v1 or v2 ContractDocument against an Arrow schema and
 * produces a plan of compiled columns, row rules, a row count and dataset rules, or throws a
 * Contract EngineError for the first problem found. Small builders assemble ASTs in code, and
 * refusal tables go through run_refusals, which pins the code, full message and JSON path. The
 * tests fix the order of checks: draft status first, then columns in byte order of name, column
 * rules before row rules, and dataset rule kinds in a fixed order. They also cover
 * compiled_type_of, the mapping from Arrow types to CompiledTypeKind, and debug_text.
 */
#include <gtest/gtest.h>

#include <limits>

#include <functional>
#include <string>
#include <vector>

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "contract/ast.h"
#include "contract/compile.h"
#include "contract/plan.h"
#include "lib/error.h"
#include "support/contract_support.h"

namespace cw {
namespace {

using namespace cw::contract;

using testing_support::num;

// Gives a bound as text, where num gives it as a JSON number. "min above max" mixes the two,
// showing that bounds are compared after compiling, not by how they were written.
BoundAst str(const char* text) { return BoundAst{BoundAst::Kind::Text, text}; }

// Wraps only the column map in a v1 document; every other field keeps its default.
ContractDocument v1(std::map<std::string, RuleAst> columns) {
  ContractAst doc;
  doc.columns = std::move(columns);
  return ContractDocument{doc};
}

// Row and dataset rules default to empty, so column-only tests can pass just the map.
ContractDocument v2(std::map<std::string, RuleAstV2> columns, std::vector<RowRuleAst> rows = {},
                    DatasetRulesAst dataset = {}) {
  ContractAstV2 doc;
  doc.columns = std::move(columns);
  doc.row_rules = std::move(rows);
  doc.dataset_rules = std::move(dataset);
  return ContractDocument{doc};
}

// Operand naming an Arrow column by name, resolved against the schema at compile time.
OperandAst col(const char* name) { return ColumnOperandAst{name}; }
OperandAst lit(json::Value v) { return LiteralOperandAst{std::move(v)}; }
// Keeps the number as its source text, so the compiler sees "5.0" or "-0" exactly as written. That
// is how "5.0" can be refused for Int64 while "5" would not be.
json::Value jnum(const char* text) { return json::Value::number(std::string(text)); }

// Every rule built this way is named "r" and skips nulls. Refusal paths name rules by index, not
// by name.
RowRuleAst compare_rule(OperandAst left, CompareOp op, OperandAst right) {
  RowRuleAst r;
  r.name = "r";
  r.compare = CompareAst{std::move(left), op, std::move(right), CompareNulls::Skip};
  return r;
}

// The callback sets only the fields a case needs; everything else keeps its default.
RuleAst v1_rule(std::function<void(RuleAst&)> f) {
  RuleAst r;
  f(r);
  return r;
}
RuleAstV2 v2_rule(std::function<void(RuleAstV2&)> f) {
  RuleAstV2 r;
  f(r);
  return r;
}

std::shared_ptr<arrow::Schema> schema_of(std::vector<std::shared_ptr<arrow::Field>> fields) {
  return arrow::schema(std::move(fields));
}

struct Refusal {
  const char* label;
  ContractDocument doc;
  std::shared_ptr<arrow::Schema> schema;
  ErrorCode code;
  std::string message;
  std::string path;
};

// Each case must throw. Codes are compared as strings, so a mismatch prints readable names. A
// failing case does not stop the loop.
void run_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    try {
      compile_contract(c.doc, *c.schema);
      ADD_FAILURE() << c.label << ": compiled";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Contract) << c.label;
      EXPECT_EQ(error_code_string(e.code()), std::string(error_code_string(c.code))) << c.label;
      EXPECT_EQ(e.message(), c.message) << c.label;
      EXPECT_EQ(e.path().value_or("<none>"), c.path) << c.label;
    }
  }
}

// Schema shared across tests: a is Int64 and b is Utf8, so any other name is absent.
const auto kAB = schema_of({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});

// A v1 required column gets its own "Required" message, while v2 uses one message whether the
// absent column is required, typed or length-bounded. The map sorts by bytes, so "Zeta" is
// reported before "zeta". Draft status is refused before anything else. Time zones must match as
// text. Types are not widened, decimal scales must match, and the first column mismatch ends
// compilation.
TEST(CompilerCompile, PresenceAndDeclaredTypeRefusals) {
  const auto ts_plus = schema_of({arrow::field("t", arrow::timestamp(arrow::TimeUnit::MILLI, "+00:00"))});
  const auto ts_none = schema_of({arrow::field("t", arrow::timestamp(arrow::TimeUnit::MILLI))});
  const TypeAst ts_utc = ParameterizedTypeAst{TimestampTypeAst{TimestampUnitAst::Ms, std::string("UTC")}};
  // This is how the declared type is rendered in mismatch messages.
  const std::string ts_utc_text = "Parameterized(Timestamp { unit: Ms, timezone: Some(\"UTC\") })";
  // Column zz is absent from kAB, yet the expected error is the draft one, so status is checked
  // before columns are looked up.
  ContractDocument draft = v2({{"zz", v2_rule([](auto& r) { r.not_null = true; })}});
  // Status is set afterward because the v2 builder does not take it.
  std::get<ContractAstV2>(draft.value).status = ContractStatus::Draft;
  std::vector<Refusal> cases = {
      {"v1 required absent", v1({{"x", v1_rule([](auto& r) { r.required = true; })}}), kAB, ErrorCode::MissingColumn,
       "Required contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {"v2 required absent", v2({{"x", v2_rule([](auto& r) { r.required = true; })}}), kAB, ErrorCode::MissingColumn,
       "Contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {"v2 type-only absent", v2({{"x", v2_rule([](auto& r) { r.type = PrimitiveTypeAst::Int8; })}}), kAB,
       ErrorCode::MissingColumn, "Contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {"v2 min_length-only absent", v2({{"x", v2_rule([](auto& r) { r.min_length = 0; })}}), kAB,
       ErrorCode::MissingColumn, "Contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {"v1 rule on absent column", v1({{"x", v1_rule([](auto& r) { r.allowed = std::set<std::string>{}; })}}), kAB,
       ErrorCode::MissingColumn, "Contract column `x` is absent from the Arrow schema", "$.columns.x"},
      {"first name in byte order is reported",
       v1({{"zeta", v1_rule([](auto& r) { r.not_null = true; })},
           {"Zeta", v1_rule([](auto& r) { r.not_null = true; })}}),
       kAB, ErrorCode::MissingColumn, "Contract column `Zeta` is absent from the Arrow schema", "$.columns.Zeta"},
      {"bracketed path", v2({{"first name", v2_rule([](auto& r) { r.not_null = true; })}}), kAB,
       ErrorCode::MissingColumn, "Contract column `first name` is absent from the Arrow schema",
       "$.columns[\"first name\"]"},
      {"draft before anything else", draft, kAB, ErrorCode::ContractDraft,
       "Draft contracts cannot be executed; review the suggested rules and set `status` to `active`", "$.status"},
      {"timestamp tz UTC vs +00:00", v2({{"t", v2_rule([&](auto& r) { r.type = ts_utc; })}}), ts_plus,
       ErrorCode::ContractTypeMismatch, "Column `t` requires `" + ts_utc_text + "`, found `Timestamp(ms, \"+00:00\")`",
       "$.columns.t.type"},
      {"timestamp tz UTC vs none", v2({{"t", v2_rule([&](auto& r) { r.type = ts_utc; })}}), ts_none,
       ErrorCode::ContractTypeMismatch, "Column `t` requires `" + ts_utc_text + "`, found `Timestamp(ms)`",
       "$.columns.t.type"},
      {"no widening", v2({{"a", v2_rule([](auto& r) { r.type = PrimitiveTypeAst::Int64; })}}),
       schema_of({arrow::field("a", arrow::int32())}), ErrorCode::ContractTypeMismatch,
       "Column `a` requires `Primitive(Int64)`, found `Int32`", "$.columns.a.type"},
      {"decimal scale differs", v2({{"d", v2_rule([](auto& r) {
                                       r.type = ParameterizedTypeAst{Decimal128TypeAst{10, 2}};
                                     })}}),
       schema_of({arrow::field("d", arrow::decimal128(10, 3))}), ErrorCode::ContractTypeMismatch,
       "Column `d` requires `Parameterized(Decimal128 { precision: 10, scale: 2 })`, found `Decimal128(10, 3)`",
       "$.columns.d.type"},
      {"type mismatch before a later absent column",
       v2({{"a", v2_rule([](auto& r) { r.type = PrimitiveTypeAst::Utf8; })},
           {"b", v2_rule([](auto& r) { r.not_null = true; })}}),
       schema_of({arrow::field("a", arrow::int32())}), ErrorCode::ContractTypeMismatch,
       "Column `a` requires `Primitive(Utf8)`, found `Int32`", "$.columns.a.type"},
  };
  run_refusals(cases);
}

// Within a column, min is checked before max and pattern before allowed. Bound text errors keep
// the path from parse_bound_literal. min is compared to max only after both parse. Regex errors
// quote the pattern as written and also cover the nesting, program size and repetition limits.
TEST(CompilerCompile, ColumnRuleRefusals) {
  const auto flag = schema_of({arrow::field("flag", arrow::boolean())});
  const auto n = schema_of({arrow::field("n", arrow::int64())});
  const auto s = schema_of({arrow::field("s", arrow::utf8())});
  const auto dec = schema_of({arrow::field("d", arrow::decimal128(10, 2))});
  const auto null = schema_of({arrow::field("z", arrow::null())});
  // Wraps "a" in 251 nested groups, which the expected message says is nested too deeply.
  std::string deep;
  for (int i = 0; i < 251; ++i) deep += "(";
  deep += "a";
  for (int i = 0; i < 251; ++i) deep += ")";
  std::vector<Refusal> cases = {
      {"min on Boolean", v1({{"flag", v1_rule([](auto& r) { r.min = num("0"); })}}), flag,
       ErrorCode::ContractTypeMismatch,
       "Rule `min` on column `flag` requires numeric, decimal, date, or timestamp values, found `Boolean`",
       "$.columns.flag.min"},
      {"only max on Utf8", v1({{"s", v1_rule([](auto& r) { r.max = num("1"); })}}), s, ErrorCode::ContractTypeMismatch,
       "Rule `max` on column `s` requires numeric, decimal, date, or timestamp values, found `Utf8`",
       "$.columns.s.max"},
      {"min and max on Utf8 name min", v1({{"s", v1_rule([](auto& r) {
                                              // max is set first, but the error names min, so the
                                              // compiler's check order decides, not the order of
                                              // assignment.
                                              r.max = num("1");
                                              r.min = num("0");
                                            })}}),
       s, ErrorCode::ContractTypeMismatch,
       "Rule `min` on column `s` requires numeric, decimal, date, or timestamp values, found `Utf8`",
       "$.columns.s.min"},
      {"pattern before allowed", v1({{"n", v1_rule([](auto& r) {
                                        // allowed is set first, but pattern is reported, so
                                        // pattern is checked before allowed.
                                        r.allowed = std::set<std::string>{"x"};
                                        r.pattern = "x";
                                      })}}),
       n, ErrorCode::ContractTypeMismatch, "Rule `pattern` on column `n` requires UTF-8 values, found `Int64`",
       "$.columns.n.pattern"},
      {"allowed on Int64", v1({{"n", v1_rule([](auto& r) { r.allowed = std::set<std::string>{}; })}}), n,
       ErrorCode::ContractTypeMismatch, "Rule `allowed` on column `n` requires UTF-8 values, found `Int64`",
       "$.columns.n.allowed"},
      {"nan on Decimal128", v1({{"d", v1_rule([](auto& r) { r.nan = NanPolicy::Allow; })}}), dec,
       ErrorCode::ContractTypeMismatch,
       "Rule `nan` on column `d` requires floating point values, found `Decimal128(10, 2)`", "$.columns.d.nan"},
      {"unique on Null", v1({{"z", v1_rule([](auto& r) { r.unique = true; })}}), null, ErrorCode::ContractTypeMismatch,
       "Rule `unique` on column `z` requires canonically encodable values, found `Null`", "$.columns.z.unique"},
      {"bound text error keeps its path", v1({{"n", v1_rule([](auto& r) { r.min = num("1.0"); })}}), n,
       ErrorCode::ContractInvalidBound,
       "Invalid bound `1.0` at $.columns.n.min: expected an integer in the Int64 domain", "$.columns.n.min"},
      {"max parsed after min", v1({{"n", v1_rule([](auto& r) {
                                      // Both bounds are invalid, but only min is reported, because
                                      // the first parse error ends compilation.
                                      r.min = num("x");
                                      r.max = num("y");
                                    })}}),
       n, ErrorCode::ContractInvalidBound,
       "Invalid bound `x` at $.columns.n.min: expected an integer in the Int64 domain", "$.columns.n.min"},
      {"min above max", v1({{"n", v1_rule([](auto& r) {
                               // A number and a text bound still compare as values: 10 is above 9.
                               r.min = num("10");
                               r.max = str("9");
                             })}}),
       n, ErrorCode::ContractInvalidBound, "Contract minimum exceeds maximum for column `n`", "$.columns.n"},
      {"decimal min above max", v1({{"d", v1_rule([](auto& r) {
                                       // Compared as scaled decimals, -0.01 is -1 and -0.02 is -2,
                                       // so the minimum exceeds the maximum.
                                       r.min = num("-0.01");
                                       r.max = num("-0.02");
                                     })}}),
       dec, ErrorCode::ContractInvalidBound, "Contract minimum exceeds maximum for column `d`", "$.columns.d"},
      {"unclosed group", v1({{"s", v1_rule([](auto& r) { r.pattern = "(a"; })}}), s, ErrorCode::ContractInvalidBound,
       "Invalid regular expression for column `s`: missing ): (a", "$.columns.s.pattern"},
      {"syntax error quoted as written, not rewritten", v1({{"s", v1_rule([](auto& r) { r.pattern = "\\d+)"; })}}), s,
       ErrorCode::ContractInvalidBound, "Invalid regular expression for column `s`: unexpected ): \\d+)",
       "$.columns.s.pattern"},
      {"nesting limit", v1({{"s", v1_rule([&](auto& r) { r.pattern = deep; })}}), s, ErrorCode::ContractInvalidBound,
       "Invalid regular expression for column `s`: expression nested too deeply", "$.columns.s.pattern"},
      {"program size limit", v1({{"s", v1_rule([](auto& r) { r.pattern = "\\pL{1000}"; })}}), s,
       ErrorCode::ContractInvalidBound, "Invalid regular expression for column `s`: pattern too large - compile failed",
       "$.columns.s.pattern"},
      // Only the Unicode form of \w outgrows the budget here.
      {"program size limit after rewrite", v1({{"s", v1_rule([](auto& r) { r.pattern = "\\w{500}"; })}}), s,
       ErrorCode::ContractInvalidBound, "Invalid regular expression for column `s`: pattern too large - compile failed",
       "$.columns.s.pattern"},
      {"repetition limit", v1({{"s", v1_rule([](auto& r) { r.pattern = "(a{1000}){1000}"; })}}), s,
       ErrorCode::ContractInvalidBound, "Invalid regular expression for column `s`: invalid repetition size: {1000}",
       "$.columns.s.pattern"},
      {"min_length above max_length", v2({{"s", v2_rule([](auto& r) {
                                             // Lengths are compared directly; 5 > 3 is refused at
                                             // the min_length path.
                                             r.min_length = 5;
                                             r.max_length = 3;
                                           })}}),
       s, ErrorCode::ContractInvalidBound, "`min_length` exceeds `max_length` for column `s`",
       "$.columns.s.min_length"},
  };
  run_refusals(cases);
}

// A literal must be exactly representable in its column's type: 5.0 and 1e3 are not Int64, -0 is
// not unsigned, 1e39 is past f32, and a date string is not a Date32. Two columns must have the
// same type: Int32 is not Int64, and Utf8 is not LargeUtf8. Binary columns cannot be compared at
// all, and Boolean allows only eq and ne. The side ("left" or "right") appears in the path.
TEST(CompilerCompile, RowRuleRefusals) {
  const auto sch = schema_of({
      arrow::field("i32", arrow::int32()),
      arrow::field("i64", arrow::int64()),
      arrow::field("u8", arrow::uint8()),
      arrow::field("u32", arrow::uint32()),
      arrow::field("f32", arrow::float32()),
      arrow::field("d32", arrow::date32()),
      arrow::field("dec", arrow::decimal128(10, 2)),
      arrow::field("bin", arrow::binary()),
      arrow::field("bin2", arrow::binary()),
      arrow::field("flag", arrow::boolean()),
      arrow::field("s", arrow::utf8()),
      arrow::field("ls", arrow::large_utf8()),
  });
  // Builds the message and path for a literal refused on one side of rule 0.
  auto lit_error = [](const char* type, const char* side) {
    return std::pair<std::string, std::string>("Literal is not representable as Arrow type `" + std::string(type) + "`",
                                               std::string("$.row_rules[0].compare.") + side + ".literal");
  };
  // Message and path are kept as a pair, so lit_error can fill both at once.
  struct Case {
    const char* label;
    RowRuleAst rule;
    ErrorCode code;
    std::pair<std::string, std::string> message_path;
  };
  // A rule with only a name is treated as conditional and refused for lacking `when`.
  RowRuleAst missing_when;
  missing_when.name = "w";
  // Has `when` but no assertion, so only the `assert` check fails.
  RowRuleAst missing_assert = missing_when;
  missing_assert.when = CompareAst{col("i32"), CompareOp::Eq, lit(jnum("1")), CompareNulls::Skip};
  // Both `when` columns are absent too, but the assertion column is reported, so it is looked up
  // before `when` is compiled.
  RowRuleAst absent_assert = missing_assert;
  absent_assert.assertion = AssertionAst{"zz"};
  absent_assert.when = CompareAst{col("nope"), CompareOp::Eq, col("nope2"), CompareNulls::Skip};
  // A pattern on Int64 inside an assertion is reported at the column's own path ($.columns.i64),
  // not under row_rules.
  RowRuleAst bad_assert = missing_assert;
  bad_assert.assertion = AssertionAst{"i64"};
  bad_assert.assertion->pattern = "x";
  // The assertion is valid, so the error comes from `when`: Boolean with gte, reported at
  // .when.op.
  RowRuleAst bad_when = missing_assert;
  bad_when.assertion = AssertionAst{"i64"};
  bad_when.when = CompareAst{col("flag"), CompareOp::Gte, lit(json::Value::boolean(true)), CompareNulls::Skip};
  const std::vector<Case> cases = {
      {"two literals",
       compare_rule(lit(jnum("1")), CompareOp::Eq, lit(jnum("1"))),
       ErrorCode::ContractInvalidJson,
       {"At least one relational operand must name an Arrow column", "$.row_rules[0].compare"}},
      {"both columns absent: left reported",
       compare_rule(col("x"), CompareOp::Eq, col("y")),
       ErrorCode::MissingColumn,
       {"Relational column `x` is absent", "$.row_rules[0].compare.left.column"}},
      {"right column absent",
       compare_rule(col("i32"), CompareOp::Eq, col("y")),
       ErrorCode::MissingColumn,
       {"Relational column `y` is absent", "$.row_rules[0].compare.right.column"}},
      {"5.0 vs Int64", compare_rule(col("i64"), CompareOp::Eq, lit(jnum("5.0"))), ErrorCode::ContractTypeMismatch,
       lit_error("Int64", "right")},
      {"1e3 vs Int64", compare_rule(col("i64"), CompareOp::Eq, lit(jnum("1e3"))), ErrorCode::ContractTypeMismatch,
       lit_error("Int64", "right")},
      {"300 vs UInt8", compare_rule(col("u8"), CompareOp::Eq, lit(jnum("300"))), ErrorCode::ContractTypeMismatch,
       lit_error("UInt8", "right")},
      {"-0 vs UInt32", compare_rule(col("u32"), CompareOp::Eq, lit(jnum("-0"))), ErrorCode::ContractTypeMismatch,
       lit_error("UInt32", "right")},
      {"2^31 vs Int32 on the left", compare_rule(lit(jnum("2147483648")), CompareOp::Lt, col("i32")),
       ErrorCode::ContractTypeMismatch, lit_error("Int32", "left")},
      {"1e39 vs Float32", compare_rule(col("f32"), CompareOp::Eq, lit(jnum("1e39"))), ErrorCode::ContractTypeMismatch,
       lit_error("Float32", "right")},
      {"1e400 vs Float32", compare_rule(col("f32"), CompareOp::Eq, lit(jnum("1e400"))), ErrorCode::ContractTypeMismatch,
       lit_error("Float32", "right")},
      {"date text vs Date32", compare_rule(col("d32"), CompareOp::Eq, lit(json::Value::string("2024-01-01"))),
       ErrorCode::ContractTypeMismatch, lit_error("Date32", "right")},
      {"number vs Utf8", compare_rule(col("s"), CompareOp::Eq, lit(jnum("1"))), ErrorCode::ContractTypeMismatch,
       lit_error("Utf8", "right")},
      {"null literal", compare_rule(col("s"), CompareOp::Eq, lit(json::Value::null())), ErrorCode::ContractTypeMismatch,
       lit_error("Utf8", "right")},
      {"literal vs Decimal128", compare_rule(col("dec"), CompareOp::Eq, lit(jnum("1"))),
       ErrorCode::ContractTypeMismatch, lit_error("Decimal128(10, 2)", "right")},
      {"Binary vs string literal", compare_rule(col("bin"), CompareOp::Eq, lit(json::Value::string("x"))),
       ErrorCode::ContractTypeMismatch, lit_error("Binary", "right")},
      {"Int32 vs Int64 columns",
       compare_rule(col("i32"), CompareOp::Eq, col("i64")),
       ErrorCode::ContractTypeMismatch,
       {"Relational operands have incompatible types `Int32` and `Int64`", "$.row_rules[0].compare"}},
      {"Utf8 vs LargeUtf8 columns",
       compare_rule(col("s"), CompareOp::Eq, col("ls")),
       ErrorCode::ContractTypeMismatch,
       {"Relational operands have incompatible types `Utf8` and `LargeUtf8`", "$.row_rules[0].compare"}},
      {"two Binary columns",
       compare_rule(col("bin"), CompareOp::Eq, col("bin2")),
       ErrorCode::ContractTypeMismatch,
       {"Arrow type cannot be used in a relational rule at `$.row_rules[0].compare`", "$.row_rules[0].compare"}},
      {"Boolean lt",
       compare_rule(col("flag"), CompareOp::Lt, lit(json::Value::boolean(true))),
       ErrorCode::ContractTypeMismatch,
       {"Boolean relational rules support only `eq` and `ne`", "$.row_rules[0].compare.op"}},
      {"Boolean eq 1", compare_rule(col("flag"), CompareOp::Eq, lit(jnum("1"))), ErrorCode::ContractTypeMismatch,
       lit_error("Boolean", "right")},
      {"conditional without when",
       missing_when,
       ErrorCode::ContractInvalidJson,
       {"Conditional row rule is missing `when`", "$.row_rules[0]"}},
      {"conditional without assert",
       missing_assert,
       ErrorCode::ContractInvalidJson,
       {"Conditional row rule is missing `assert`", "$.row_rules[0]"}},
      {"absent assertion column before when",
       absent_assert,
       ErrorCode::MissingColumn,
       {"Conditional assertion column `zz` is absent", "$.row_rules[0].assert.column"}},
      {"assertion rule error at the column path",
       bad_assert,
       ErrorCode::ContractTypeMismatch,
       {"Rule `pattern` on column `i64` requires UTF-8 values, found `Int64`", "$.columns.i64.pattern"}},
      {"when comparison path",
       bad_when,
       ErrorCode::ContractTypeMismatch,
       {"Boolean relational rules support only `eq` and `ne`", "$.row_rules[0].when.op"}},
  };
  // Each case becomes a v2 document holding only that rule, so its index in every path is 0.
  std::vector<Refusal> refusals;
  for (const auto& c : cases) {
    refusals.push_back({c.label, v2({}, {c.rule}), sch, c.code, c.message_path.first, c.message_path.second});
  }
  // The first failing rule ends compilation; its index is in the path.
  refusals.push_back(
      {"second rule",
       v2({}, {compare_rule(col("i32"), CompareOp::Eq, col("i32")), compare_rule(col("i32"), CompareOp::Eq, col("q"))}),
       sch, ErrorCode::MissingColumn, "Relational column `q` is absent", "$.row_rules[1].compare.right.column"});
  // Column rules are compiled before row rules.
  refusals.push_back({"column rules first",
                      v2({{"s", v2_rule([](auto& r) { r.min = num("1"); })}},
                         {compare_rule(lit(jnum("1")), CompareOp::Eq, lit(jnum("1")))}),
                      sch, ErrorCode::ContractTypeMismatch,
                      "Rule `min` on column `s` requires numeric, decimal, date, or timestamp values, found `Utf8`",
                      "$.columns.s.min"});
  run_refusals(refusals);
}

// The ratio_and_sum case leaves both the sum column z and the distinct_ratio column y absent, and
// y is reported. In mono, the first rule's column is present and the second's is absent, so the
// index 1 appears in the path.
TEST(CompilerCompile, DatasetRuleKindsCompileInTheirOrder) {
  // sum is listed before distinct_ratio in the document, but distinct_ratio
  // compiles first; the first failing kind ends compilation.
  DatasetRulesAst ratio_and_sum;
  ratio_and_sum.sum.push_back(SumAst{"s", "z"});
  ratio_and_sum.distinct_ratio["y"] = RatioRangeAst{};
  DatasetRulesAst mono;
  mono.monotonicity.push_back(MonotonicityAst{"m", "a"});
  mono.monotonicity.push_back(MonotonicityAst{"n", "q"});
  run_refusals({
      {"first kind in compile order", v2({}, {}, ratio_and_sum), kAB, ErrorCode::MissingColumn,
       "Dataset rule column `y` is absent", "$.dataset_rules.distinct_ratio.y"},
      {"second rule of a kind", v2({}, {}, mono), kAB, ErrorCode::MissingColumn, "Monotonicity column `q` is absent",
       "$.dataset_rules.monotonicity[1].column"},
  });
}

TEST(CompilerCompile, DatasetRuleNumbersMustBeFinite) {
  // Contract texts cannot carry these numbers (the JSON reader refuses
  // them), so the checks are reached through the syntax tree alone; each is
  // made before the rule's column is looked up.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Builds a v2 document whose only content is the dataset rules that fill sets.
  auto with = [](auto fill) {
    DatasetRulesAst d;
    fill(d);
    return v2({}, {}, d);
  };
  run_refusals({
      {"mean min", with([&](auto& d) {
         // Column q is absent, yet the finiteness error is expected, which confirms the number
         // check comes first.
         d.mean.push_back(StatisticAst{"m", "q", inf, std::nullopt});
       }),
       kAB, ErrorCode::ContractInvalidBound, "`min` must be a finite number", "$.dataset_rules.mean[0].min"},
      {"std_dev max", with([&](auto& d) {
         // The first std_dev rule passes, so the failure is reported at index 1.
         d.std_dev.push_back(StatisticAst{"a", "a", std::nullopt, std::nullopt});
         d.std_dev.push_back(StatisticAst{"b", "q", std::nullopt, -inf});
       }),
       kAB, ErrorCode::ContractInvalidBound, "`max` must be a finite number", "$.dataset_rules.std_dev[1].max"},
      {"row_count_delta min", with([&](auto& d) {
         // A NaN ratio is refused as not finite, just like infinity.
         d.row_count_delta.push_back(RowCountDeltaAst{"r", "", nan, 1.0});
       }),
       kAB, ErrorCode::ContractInvalidBound, "`min_ratio` must be a finite number",
       "$.dataset_rules.row_count_delta[0].min_ratio"},
      {"row_count_delta max", with([&](auto& d) {
         d.row_count_delta.push_back(RowCountDeltaAst{"r", "", 1.0, inf});
       }),
       kAB, ErrorCode::ContractInvalidBound, "`max_ratio` must be a finite number",
       "$.dataset_rules.row_count_delta[0].max_ratio"},
      {"balance tolerance", with([&](auto& d) {
         // Infinity fails a tolerance check that also requires the value to be non-negative.
         d.balance_equal.push_back(BalanceEqualAst{"b", "q", "q", inf});
       }),
       kAB, ErrorCode::ContractInvalidBound, "`tolerance` must be a finite non-negative number",
       "$.dataset_rules.balance_equal[0].tolerance"},
      {"gap step", with([&](auto& d) {
         // NaN fails a step check that also requires the value to be positive.
         d.gap_detection.push_back(GapDetectionAst{"g", "q", nan});
       }),
       kAB, ErrorCode::ContractInvalidBound, "`expected_step` must be a finite positive number",
       "$.dataset_rules.gap_detection[0].expected_step"},
      {"dominant max", with([&](auto& d) {
         // Infinity is refused with the ratio-range message, not a finiteness one.
         d.max_dominant_value_ratio.push_back(DominantValueAst{"v", "q", inf});
       }),
       kAB, ErrorCode::ContractInvalidBound, "`max` must be a ratio between 0 and 1",
       "$.dataset_rules.max_dominant_value_ratio[0].max"},
  });
}

// Dictionary columns map to NullOnly, so a pattern on one is refused. Only the message prefix is
// checked, because the rest is the rendered dictionary type. Then unique is shown to compile on
// list and binary-view columns.
TEST(CompilerCompile, DictionaryColumnsAreNullOnly) {
  const auto sch = schema_of({arrow::field("s", arrow::dictionary(arrow::int32(), arrow::utf8()))});
  EXPECT_EQ(compiled_type_of(*sch->field(0)->type()).kind, CompiledTypeKind::NullOnly);
  try {
    compile_contract(v1({{"s", v1_rule([](auto& r) { r.pattern = "x"; })}}), *sch);
    ADD_FAILURE() << "compiled";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::ContractTypeMismatch);
    EXPECT_EQ(e.path().value_or(""), "$.columns.s.pattern");
    // Calling rfind with start 0 is a starts-with test: it is 0 only when the message begins with
    // the prefix.
    EXPECT_EQ(e.message().rfind("Rule `pattern` on column `s` requires UTF-8 values, found `Dictionary", 0), 0u)
        << e.message();
  }
  // unique applies to every type but NullOnly.
  const auto nested =
      schema_of({arrow::field("l", arrow::list(arrow::int32())), arrow::field("b", arrow::binary_view())});
  auto plan = compile_contract(
      v1({{"l", v1_rule([](auto& r) { r.unique = true; })}, {"b", v1_rule([](auto& r) { r.unique = true; })}}),
      *nested);
  // Both columns compile, in schema order, with their own kinds.
  ASSERT_EQ(plan.columns.size(), 2u);
  EXPECT_EQ(plan.columns[0].column_type.kind, CompiledTypeKind::Nested);
  EXPECT_EQ(plan.columns[1].column_type.kind, CompiledTypeKind::BinaryView);
}

TEST(CompilerCompile, DecimalScaleBeyondOneByteIsUnsupported) {
  // Scale 300 does not fit a signed byte. Even with only not_null and no bounds, compiling the
  // column refuses it as UnsupportedType.
  const auto sch = schema_of({arrow::field("d", arrow::decimal128(10, 300))});
  try {
    compile_contract(v1({{"d", v1_rule([](auto& r) { r.not_null = true; })}}), *sch);
    ADD_FAILURE() << "compiled";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::UnsupportedType);
  }
}

// The schema has two fields named "a", and both receive a's rules. c (required plus type only)
// compiles no entry, and the absent column gone, with only a false flag, compiles nothing and
// raises no error. The plan's schema equals the input's, metadata included, and shares its field
// handles.
TEST(CompilerCompile, PlanShape) {
  // Metadata is attached so the plan's schema is shown to keep it.
  auto md = arrow::key_value_metadata({"k"}, {"v"});
  const auto sch = arrow::schema(
      {
          arrow::field("a", arrow::int64()),
          arrow::field("b", arrow::float64()),
          arrow::field("a", arrow::utf8()),
          arrow::field("c", arrow::utf8()),
          arrow::field("t", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
      },
      md);
  auto doc = v2({
      {"b", v2_rule([](auto& r) { r.min = num("0"); })},
      {"a", v2_rule([](auto& r) {
         r.not_null = true;
         r.min_length = 1;
       })},
      {"c", v2_rule([](auto& r) {
         r.required = true;
         r.type = PrimitiveTypeAst::Utf8;
       })},
      {"t", v2_rule([](auto& r) { r.max = str("2000-01-01T00:00:00.000001+00:00"); })},
      {"gone", v2_rule([](auto& r) { r.not_null = false; })},
  });
  auto& ast = std::get<ContractAstV2>(doc.value);
  ast.max_findings = 7;
  // With the first member empty, the plan has no exact row count, only the range up to 10.
  ast.dataset_rules.row_count = CountRangeAst{std::nullopt, 1, 10};
  auto plan = compile_contract(doc, *sch);
  EXPECT_TRUE(plan.is_v2);
  EXPECT_EQ(plan.max_findings, 7u);
  ASSERT_TRUE(plan.schema->Equals(*sch, /*check_metadata=*/true));
  // Compares shared_ptr values, so the plan must hold the very same field object, not a copy.
  EXPECT_EQ(plan.schema->field(0), sch->field(0));  // shared handles
  // Schema order; both fields named a compile; c (required + type only) and
  // the absent column without effect compile nothing.
  ASSERT_EQ(plan.columns.size(), 4u);
  // Indices are schema positions: c at 3 compiles nothing, so t at 4 is the fourth entry.
  EXPECT_EQ(plan.columns[0].index, 0u);
  EXPECT_EQ(plan.columns[1].index, 1u);
  EXPECT_EQ(plan.columns[2].index, 2u);
  EXPECT_EQ(plan.columns[3].index, 4u);
  EXPECT_EQ(plan.columns[0].column_type.kind, CompiledTypeKind::I64);
  // Entry 2 is the second "a" field (Utf8), which gets a's min_length.
  EXPECT_EQ(plan.columns[2].column_type.kind, CompiledTypeKind::Utf8);
  EXPECT_EQ(plan.columns[2].rules.min_length, std::optional<std::uint64_t>(1));
  // A bound alone guards NaN; nothing allows it.
  EXPECT_TRUE(plan.columns[1].rules.reports_nan());
  EXPECT_EQ(plan.columns[1].rules.min->kind, BoundKind::Float64);
  EXPECT_EQ(plan.columns[3].rules.max->kind, BoundKind::Timestamp);
  // The +00:00 text is converted to microseconds: 946684800 seconds to 2000-01-01, times 10^6,
  // plus 1.
  EXPECT_EQ(plan.columns[3].rules.max->int_value, 946684800000001LL);
  // The rendered type keeps the unit and drops the UTC zone.
  EXPECT_EQ(debug_text(plan.columns[3].column_type), "Timestamp(Microsecond)");
  ASSERT_TRUE(plan.row_count.has_value());
  EXPECT_FALSE(plan.row_count->exact.has_value());
  EXPECT_EQ(plan.row_count->max, std::optional<std::uint64_t>(10));
}

// Each call compiles one Float32 column and returns (nan_guarded, nan_allowed). not_null alone
// sets neither flag. Reject guards. Allow with a bound guards and allows. A bound alone guards
// without allowing.
TEST(CompilerCompile, NanFlags) {
  const auto sch = schema_of({arrow::field("f", arrow::float32())});
  auto flags = [&](std::function<void(RuleAst&)> f) {
    auto plan = compile_contract(v1({{"f", v1_rule(f)}}), *sch);
    return std::pair(plan.columns[0].rules.nan_guarded, plan.columns[0].rules.nan_allowed);
  };
  EXPECT_EQ(flags([](auto& r) { r.not_null = true; }), std::pair(false, false));
  EXPECT_EQ(flags([](auto& r) { r.nan = NanPolicy::Reject; }), std::pair(true, false));
  EXPECT_EQ(flags([](auto& r) {
              r.nan = NanPolicy::Allow;
              r.max = num("1");
            }),
            std::pair(true, true));
  EXPECT_EQ(flags([](auto& r) { r.max = num("1"); }), std::pair(true, false));
}

// max_findings defaults to 100 for v1, and an empty contract has no row rules and no row count.
TEST(CompilerCompile, V1PlanShape) {
  // A V1 column whose only rule is required (present) or with false flags
  // (absent) compiles nothing; an empty contract gives an empty plan.
  auto plan = compile_contract(
      v1({{"a", v1_rule([](auto& r) { r.required = true; })}, {"zz", v1_rule([](auto& r) { r.unique = false; })}}),
      *kAB);
  EXPECT_FALSE(plan.is_v2);
  EXPECT_TRUE(plan.columns.empty());
  EXPECT_EQ(plan.max_findings, 100u);
  auto empty = compile_contract(v1({}), *kAB);
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.row_rules.empty());
  EXPECT_FALSE(empty.row_count.has_value());
}

// Float literals are rounded to the column's width and then stored as double. "-0" compared with
// Int32 becomes Int 0, and the comparison takes I32 from the column on the other side. The u64
// maximum stays UInt, and timestamp literals are raw ticks. A conditional rule keeps its when
// comparison, null mode and assertion set.
TEST(CompilerCompile, RowRuleLiteralsAndOperands) {
  const auto sch = schema_of({
      arrow::field("f32", arrow::float32()),
      arrow::field("f64", arrow::float64()),
      arrow::field("i32", arrow::int32()),
      arrow::field("u64", arrow::uint64()),
      arrow::field("d1", arrow::decimal128(10, 2)),
      arrow::field("d2", arrow::decimal128(10, 2)),
      arrow::field("ts", arrow::timestamp(arrow::TimeUnit::NANO)),
      arrow::field("s", arrow::utf8_view()),
      arrow::field("flag", arrow::boolean()),
  });
  RowRuleAst cond;
  cond.name = "cond";
  // `when` compares flag with false using ne and Equal nulls; both settings are checked below.
  cond.when = CompareAst{col("flag"), CompareOp::Ne, lit(json::Value::boolean(false)), CompareNulls::Equal};
  cond.assertion = AssertionAst{"s"};
  cond.assertion->allowed = std::set<std::string>{"x", "y"};
  auto plan = compile_contract(v2({},
                                  {
                                      compare_rule(col("f64"), CompareOp::Lt, lit(jnum("5"))),
                                      compare_rule(col("f32"), CompareOp::Gt, lit(jnum("1e-50"))),
                                      compare_rule(col("f32"), CompareOp::Gt, lit(jnum("0.1"))),
                                      compare_rule(lit(jnum("-0")), CompareOp::Lte, col("i32")),
                                      compare_rule(col("u64"), CompareOp::Eq, lit(jnum("18446744073709551615"))),
                                      compare_rule(col("d1"), CompareOp::Gte, col("d2")),
                                      compare_rule(col("ts"), CompareOp::Gte, lit(jnum("-42"))),
                                      compare_rule(col("s"), CompareOp::Ne, lit(json::Value::string("é"))),
                                      cond,
                                  }),
                               *sch);
  ASSERT_EQ(plan.row_rules.size(), 9u);
  // Reads the literal on the right side of row rule i.
  auto right = [&](int i) { return plan.row_rules[i].comparison.right.literal; };
  EXPECT_EQ(right(0).kind, CompiledLiteral::Kind::Float);
  EXPECT_EQ(right(0).float_value, 5.0);
  // At f32 width, 1e-50 underflows to 0.0.
  EXPECT_EQ(right(1).float_value, 0.0);
  // Expects 0.1f widened to double, not the double 0.1, which shows the literal was rounded to
  // float first.
  EXPECT_EQ(right(2).float_value, static_cast<double>(0.1f));
  const auto& left3 = plan.row_rules[3].comparison.left;
  EXPECT_FALSE(left3.is_column());
  EXPECT_EQ(left3.literal.kind, CompiledLiteral::Kind::Int);
  EXPECT_EQ(left3.literal.int_value, 0);
  EXPECT_EQ(plan.row_rules[3].comparison.column_type().kind, CompiledTypeKind::I32);
  EXPECT_EQ(right(4).kind, CompiledLiteral::Kind::UInt);
  EXPECT_EQ(right(4).uint_value, 18446744073709551615ull);
  EXPECT_TRUE(plan.row_rules[5].comparison.right.is_column());
  // 5 is d2's position in the schema.
  EXPECT_EQ(plan.row_rules[5].comparison.right.index, 5u);
  EXPECT_EQ(debug_text(plan.row_rules[5].comparison.left.column_type), "Decimal128 { precision: 10, scale: 2 }");
  EXPECT_EQ(right(6).int_value, -42);
  EXPECT_EQ(right(7).kind, CompiledLiteral::Kind::Utf8);
  EXPECT_EQ(right(7).text, "é");
  const auto& c = plan.row_rules[8];
  EXPECT_EQ(c.tag, CompiledRowRule::Tag::Conditional);
  // 7 is s's position in the schema, and the assertion refers to it there.
  EXPECT_EQ(c.assertion_index, 7u);
  EXPECT_EQ(c.assertion_field->name(), "s");
  EXPECT_EQ(c.comparison.nulls, CompareNulls::Equal);
  EXPECT_EQ(c.comparison.op, CompareOp::Ne);
  ASSERT_TRUE(c.assertion.allowed);
  EXPECT_TRUE(c.assertion.allowed->contains("y"));
  EXPECT_FALSE(c.assertion.allowed->contains("z"));
  EXPECT_EQ(c.name, "cond");
}

// Each Arrow type the engine evaluates gets its own kind. List, large list, fixed-size list,
// struct and map become Nested. The other types listed, including float16, times, durations,
// intervals, list views, unions, dictionaries, run-end encoding and the non-128-bit decimals,
// become NullOnly.
TEST(CompilerCompile, CompiledTypeMapping) {
  using K = CompiledTypeKind;
  const std::vector<std::pair<std::shared_ptr<arrow::DataType>, K>> cases = {
      {arrow::boolean(), K::Boolean},
      {arrow::int8(), K::I8},
      {arrow::int16(), K::I16},
      {arrow::int32(), K::I32},
      {arrow::int64(), K::I64},
      {arrow::uint8(), K::U8},
      {arrow::uint16(), K::U16},
      {arrow::uint32(), K::U32},
      {arrow::uint64(), K::U64},
      {arrow::float32(), K::F32},
      {arrow::float64(), K::F64},
      {arrow::date32(), K::Date32},
      {arrow::date64(), K::Date64},
      {arrow::decimal128(7, 3), K::Decimal128},
      {arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), K::Timestamp},
      {arrow::utf8(), K::Utf8},
      {arrow::large_utf8(), K::LargeUtf8},
      {arrow::utf8_view(), K::Utf8View},
      {arrow::binary(), K::Binary},
      {arrow::large_binary(), K::LargeBinary},
      {arrow::binary_view(), K::BinaryView},
      {arrow::list(arrow::int8()), K::Nested},
      {arrow::large_list(arrow::int8()), K::Nested},
      {arrow::fixed_size_list(arrow::int8(), 2), K::Nested},
      {arrow::struct_({arrow::field("x", arrow::int8())}), K::Nested},
      {arrow::map(arrow::utf8(), arrow::int8()), K::Nested},
      {arrow::null(), K::NullOnly},
      {arrow::float16(), K::NullOnly},
      {arrow::time32(arrow::TimeUnit::SECOND), K::NullOnly},
      {arrow::time64(arrow::TimeUnit::NANO), K::NullOnly},
      {arrow::duration(arrow::TimeUnit::MILLI), K::NullOnly},
      {arrow::month_day_nano_interval(), K::NullOnly},
      {arrow::fixed_size_binary(4), K::NullOnly},
      {arrow::list_view(arrow::int8()), K::NullOnly},
      {arrow::large_list_view(arrow::int8()), K::NullOnly},
      {arrow::sparse_union({arrow::field("a", arrow::int8())}), K::NullOnly},
      {arrow::dictionary(arrow::int8(), arrow::utf8()), K::NullOnly},
      {arrow::decimal32(5, 2), K::NullOnly},
      {arrow::decimal64(5, 2), K::NullOnly},
      {arrow::decimal256(5, 2), K::NullOnly},
      {arrow::run_end_encoded(arrow::int32(), arrow::utf8()), K::NullOnly},
  };
  for (const auto& [type, kind] : cases) {
    // Kinds are cast to int so a mismatch prints as a number.
    EXPECT_EQ(static_cast<int>(compiled_type_of(*type).kind), static_cast<int>(kind)) << type->ToString();
  }
  // Decimal types keep their precision and a negative scale unchanged.
  const auto dec = compiled_type_of(*arrow::decimal128(7, -3));
  EXPECT_EQ(dec.precision, 7);
  EXPECT_EQ(dec.scale, -3);
  EXPECT_EQ(compiled_type_of(*arrow::timestamp(arrow::TimeUnit::MICRO)).unit, arrow::TimeUnit::MICRO);
}

// An empty optional renders as "None" and a filled one wraps the value in "Some(...)". Timestamps
// render with the unit only, decimals in a braced field form, and unsupported types as "NullOnly".
TEST(CompilerCompile, DebugTexts) {
  EXPECT_EQ(debug_text(std::optional<CompiledType>()), "None");
  EXPECT_EQ(debug_text(std::optional<CompiledType>(compiled_type_of(*arrow::int64()))), "Some(I64)");
  EXPECT_EQ(debug_text(compiled_type_of(*arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"))), "Timestamp(Millisecond)");
  EXPECT_EQ(debug_text(compiled_type_of(*arrow::decimal128(38, -5))), "Decimal128 { precision: 38, scale: -5 }");
  EXPECT_EQ(debug_text(compiled_type_of(*arrow::float16())), "NullOnly");
  EXPECT_EQ(debug_text(compiled_type_of(*arrow::map(arrow::utf8(), arrow::int32()))), "Nested");
  EXPECT_EQ(debug_text(compiled_type_of(*arrow::decimal256(10, 2))), "NullOnly");
}

}  // namespace
}  // namespace cw
