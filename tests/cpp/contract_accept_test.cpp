// Accepted contract forms and the syntax tree they read into.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "contract/read.h"
#include "support/contract_support.h"

namespace cw::contract {
namespace {

// Parses the text with the test JSON parser and hands the value to parse_contract_value, so these
// tests exercise the value reader rather than the text reader; any refusal escapes as an exception
// and fails the test.
ContractDocument read(const std::string& text) { return parse_contract_value(testing_support::parse_json(text)); }

// Places the caller's member text after the version member of a version 2 object, so callers pass
// one or more members without braces. The version check is non-fatal, and the returned AST is a
// copy of the object v2() points to.
ContractAstV2 read_v2(const std::string& members) {
  ContractDocument doc = read(R"({"version": "corbelwick.contract.v2", )" + members + "}");
  EXPECT_EQ(doc.version(), ContractVersion::V2);
  return *doc.v2();
}

// Puts the given text as the value of dataset_rules, so both the object form and the positional
// array form can be passed unchanged.
DatasetRulesAst read_rules(const std::string& dataset_rules) {
  return read_v2(R"("dataset_rules": )" + dataset_rules).dataset_rules;
}

// std::get throws std::bad_variant_access when the operand holds the other alternative, so a
// column read as a literal, or the reverse, fails the test with an exception rather than a
// comparison.
std::string column_of(const OperandAst& op) { return std::get<ColumnOperandAst>(op).column; }
// The returned reference points into the operand, so the operand must outlive every use of it.
const json::Value& literal_of(const OperandAst& op) { return std::get<LiteralOperandAst>(op).literal; }

// An empty version 1 document reads with no columns and with max_findings defaulting to 100.
TEST(ContractAccept, Version1Document) {
  ContractDocument doc = read(R"({"version": "corbelwick.contract.v1"})");
  ASSERT_EQ(doc.version(), ContractVersion::V1);
  EXPECT_TRUE(doc.v1()->columns.empty());
  EXPECT_EQ(doc.v1()->max_findings, 100u);

  // This document has min 10 above max 2.50 and a repeated allowed value, and it is still
  // accepted: the reader does not compare bounds, and duplicates fold into the set.
  doc = read(R"({"version": "corbelwick.contract.v1", "max_findings": 7, "columns": {
      "price": {"required": true, "not_null": true, "unique": false, "min": 10, "max": 2.50,
                "nan": "allow", "pattern": "^[a-z]+$", "allowed": ["b", "a", "b"]},
      "B": {}, "a": {"min": "2024-01-01", "max": null, "nan": {"reject": null}, "allowed": []}}})");
  const ContractAst& ast = *doc.v1();
  EXPECT_EQ(ast.max_findings, 7u);
  ASSERT_EQ(ast.columns.size(), 3u);
  // Byte order of names: "B" < "a" < "price".
  EXPECT_EQ(ast.columns.begin()->first, "B");
  const RuleAst& price = ast.columns.at("price");
  EXPECT_TRUE(price.required);
  EXPECT_TRUE(price.not_null);
  EXPECT_FALSE(price.unique);
  // Number bounds keep their written text, so 2.50 stays "2.50" rather than becoming "2.5".
  EXPECT_EQ(price.min, (BoundAst{BoundAst::Kind::Number, "10"}));
  EXPECT_EQ(price.max, (BoundAst{BoundAst::Kind::Number, "2.50"}));
  EXPECT_EQ(price.nan, NanPolicy::Allow);
  EXPECT_EQ(price.pattern, "^[a-z]+$");
  // The repeated "b" collapses, and the set holds its values sorted.
  EXPECT_EQ(price.allowed, (std::set<std::string>{"a", "b"}));
  const RuleAst& empty = ast.columns.at("B");
  // An empty rule object leaves every flag false and every optional member unset.
  EXPECT_FALSE(empty.required || empty.not_null || empty.unique);
  EXPECT_FALSE(empty.min || empty.max || empty.nan || empty.pattern || empty.allowed);
  const RuleAst& a = ast.columns.at("a");
  // A string bound keeps Kind::Text even when it looks like a date, because nothing parses it.
  EXPECT_EQ(a.min, (BoundAst{BoundAst::Kind::Text, "2024-01-01"}));
  EXPECT_FALSE(a.max);
  // The map form {"reject": null} gives the same policy as the string "reject".
  EXPECT_EQ(a.nan, NanPolicy::Reject);
  // An empty allowed array yields a present but empty set, which is not the same as an absent
  // allowed member.
  ASSERT_TRUE(a.allowed);
  EXPECT_TRUE(a.allowed->empty());
}

// Each row gives a JSON bound and the kind and text it must read into. Most number texts are kept
// as written, but some are rewritten: "-0" becomes "0", and "0.000001" becomes "1e-6" while
// "0.0000010", with its trailing zero, stays. A 1 followed by 39 zeros becomes "1e39" while the
// other long integers stay verbatim. Strings, including the empty one, read as Kind::Text.
TEST(ContractAccept, BoundTexts) {
  struct Case {
    const char* json;
    BoundAst::Kind kind;
    const char* text;
  } cases[] = {
      {"10", BoundAst::Kind::Number, "10"},
      {"2.50", BoundAst::Kind::Number, "2.50"},
      {"2.5", BoundAst::Kind::Number, "2.5"},
      {"3.0", BoundAst::Kind::Number, "3.0"},
      {"-1e-3", BoundAst::Kind::Number, "-1e-3"},
      {"1E3", BoundAst::Kind::Number, "1E3"},
      {"-0", BoundAst::Kind::Number, "0"},
      {"0.000001", BoundAst::Kind::Number, "1e-6"},
      {"0.0000010", BoundAst::Kind::Number, "0.0000010"},
      {"1e400", BoundAst::Kind::Number, "1e400"},
      {"18446744073709551615", BoundAst::Kind::Number, "18446744073709551615"},
      {"-9223372036854775808", BoundAst::Kind::Number, "-9223372036854775808"},
      {"1000000000000000000000000000000000000000", BoundAst::Kind::Number, "1e39"},
      {"340282366920938463463374607431768211456", BoundAst::Kind::Number, "340282366920938463463374607431768211456"},
      {"1234567890123456789012345678901234567891", BoundAst::Kind::Number, "1234567890123456789012345678901234567891"},
      {R"("")", BoundAst::Kind::Text, ""},
      {R"("2024-01-01T00:00:00Z")", BoundAst::Kind::Text, "2024-01-01T00:00:00Z"},
  };
  // SCOPED_TRACE tags any failure with the row's JSON; each row is read through a whole version 2
  // document as column a's min.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ContractAstV2 ast = read_v2(std::string(R"("columns": {"a": {"min": )") + c.json + "}}");
    EXPECT_EQ(ast.columns.at("a").min, (BoundAst{c.kind, c.text}));
  }
}

// Column types accept several spellings: a bare name, a one-key map with a null value, an object
// holding name and parameters where an unrecognised member such as comment is ignored, and a
// positional array of the name followed by parameters. A numeric name picks the parameterised
// variant by position: 1 reads as Timestamp, while 2 is refused in TypeReaderRefusals.
TEST(ContractAccept, Version2ColumnRulesAndTypes) {
  ContractAstV2 ast = read_v2(R"("columns": {
      "i": {"type": "int64", "min_length": 0, "max_length": 18446744073709551615},
      "u": {"type": {"uint8": null}},
      "d": {"type": {"name": "decimal128", "precision": 38, "scale": 10, "comment": [1, {}]}},
      "d2": {"type": ["decimal128", 10, -2]},
      "t": {"type": {"name": 1, "unit": "ms"}},
      "t2": {"type": ["timestamp", "ns"]},
      "t3": {"type": {"name": "timestamp", "unit": {"us": null}, "timezone": "Europe/Paris"}},
      "t4": {"type": {"name": "timestamp", "unit": {"s": {}}, "timezone": ""}},
      "t5": {"type": {"name": "timestamp", "unit": "s", "timezone": null}},
      "p": {"type": {"name": "decimal128", "precision": 0, "scale": 127}},
      "n": {"type": null, "pattern": null, "allowed": null}})");
  const auto& c = ast.columns;
  // Status and max_findings fall back to Active and 100 when they are absent.
  EXPECT_EQ(ast.status, ContractStatus::Active);
  EXPECT_EQ(ast.max_findings, 100u);
  EXPECT_EQ(c.at("i").min_length, 0u);
  // max_length takes the full 64-bit unsigned range.
  EXPECT_EQ(c.at("i").max_length, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(type_ast_debug_text(*c.at("i").type), "Primitive(Int64)");
  EXPECT_EQ(type_ast_debug_text(*c.at("u").type), "Primitive(Uint8)");
  EXPECT_EQ(type_ast_debug_text(*c.at("d").type), "Parameterized(Decimal128 { precision: 38, scale: 10 })");
  // Scale may be negative; with precision 0 and scale 127 also accepted for p, the reader limits
  // these fields only by what their integer widths hold.
  EXPECT_EQ(type_ast_debug_text(*c.at("d2").type), "Parameterized(Decimal128 { precision: 10, scale: -2 })");
  EXPECT_EQ(type_ast_debug_text(*c.at("t").type), "Parameterized(Timestamp { unit: Ms, timezone: None })");
  EXPECT_EQ(type_ast_debug_text(*c.at("t2").type), "Parameterized(Timestamp { unit: Ns, timezone: None })");
  EXPECT_EQ(type_ast_debug_text(*c.at("t3").type),
            "Parameterized(Timestamp { unit: Us, timezone: Some(\"Europe/Paris\") })");
  // An empty timezone string is kept as Some(""), unlike the explicit null of t5, which leaves
  // timezone as nullopt.
  EXPECT_EQ(type_ast_debug_text(*c.at("t4").type), "Parameterized(Timestamp { unit: S, timezone: Some(\"\") })");
  EXPECT_EQ(std::get<TimestampTypeAst>(std::get<ParameterizedTypeAst>(*c.at("t5").type)).timezone, std::nullopt);
  EXPECT_EQ(type_ast_debug_text(*c.at("p").type), "Parameterized(Decimal128 { precision: 0, scale: 127 })");
  const RuleAstV2& n = c.at("n");
  // An explicit null for type, pattern or allowed reads the same as leaving that member out.
  EXPECT_FALSE(n.type || n.pattern || n.allowed || n.min_length);
}

TEST(ContractAccept, TypeDebugText) {
  // The debug text names variants in their enum spelling, such as LargeUtf8, not in the JSON
  // spelling large_utf8.
  EXPECT_EQ(type_ast_debug_text(TypeAst{PrimitiveTypeAst::LargeUtf8}), "Primitive(LargeUtf8)");
  EXPECT_EQ(type_ast_debug_text(TypeAst{PrimitiveTypeAst::BinaryView}), "Primitive(BinaryView)");
  TypeAst ts = ParameterizedTypeAst{TimestampTypeAst{TimestampUnitAst::Ms, "a\"b"}};
  // A quote inside the timezone appears with a backslash before it in the debug text.
  EXPECT_EQ(type_ast_debug_text(ts), "Parameterized(Timestamp { unit: Ms, timezone: Some(\"a\\\"b\") })");
  // Round-trips every primitive through its JSON name by index, which relies on the enum values
  // running from zero to kPrimitiveTypes.size() minus one.
  for (int i = 0; i < static_cast<int>(kPrimitiveTypes.size()); ++i) {
    auto t = static_cast<PrimitiveTypeAst>(i);
    EXPECT_EQ(read_primitive_type_ast(primitive_type_json_name(t)), t);
  }
}

// Called directly, read_type_ast gives every refusal the same generic untagged-enum message; the
// column-specific messages in the errors tests appear only when a whole document is read. Names
// are case-sensitive, bare parameterised names need their parameters, a map's value must be null,
// and an unknown member holding an integer beyond the 64-bit range is refused although an unknown
// member such as comment is otherwise ignored.
TEST(ContractAccept, TypeReaderRefusals) {
  for (const char* bad : {R"("Int64")",
                          R"("INT64")",
                          R"("int")",
                          R"("decimal128")",
                          R"("timestamp")",
                          R"({"uint8": true})",
                          R"({"uint8": {}})",
                          "{}",
                          "[]",
                          "null",
                          "true",
                          "5",
                          R"(["decimal128", 10])",
                          R"(["decimal128", 10, 2, 0])",
                          R"({"name": 2, "unit": "ms"})",
                          R"(["timestamp"])",
                          R"({"name": "decimal128", "precision": 256, "scale": 0})",
                          R"({"name": "decimal128", "precision": 2.0, "scale": 0})",
                          R"({"name": "decimal128", "precision": 1, "scale": 128})",
                          R"({"name": "timestamp", "unit": "ms", "x": 18446744073709551616})"}) {
    SCOPED_TRACE(bad);
    // Only json::ReaderError is caught, so any other exception type escapes the loop and fails the
    // test.
    try {
      read_type_ast(testing_support::parse_json(bad));
      ADD_FAILURE() << "accepted";
    } catch (const json::ReaderError& e) {
      EXPECT_EQ(e.message(), "data did not match any variant of untagged enum TypeAst");
    }
  }
}

// Row rules come in two shapes, a lone compare or when together with assert. Operands may be the
// {"column": ...} and {"literal": ...} objects or the short array forms read in c1.
TEST(ContractAccept, RowRules) {
  ContractAstV2 ast = read_v2(R"("row_rules": [
      {"name": "ordered", "compare": {"left": {"column": "start"}, "op": "lte", "right": {"column": "end"}}},
      {"name": "arr", "compare": {"left": ["a"], "op": {"lt": null}, "right": [5], "nulls": "equal"}},
      {"name": "lit", "compare": {"left": {"column": "x"}, "op": "ne",
                                  "right": {"literal": {"k": [0.000001, -0, 2.50, "s", null, true]}}}},
      {"name": "cond", "when": {"left": {"column": "kind"}, "op": "eq", "right": {"literal": "a"}, "nulls": "fail"},
       "assert": {"column": "v"}},
      {"name": "cond2", "when": {"left": {"column": "k"}, "op": "gte", "right": {"literal": null}},
       "assert": {"column": "v", "not_null": true, "min": 1, "max": "9", "nan": "reject", "pattern": "x",
                  "allowed": ["b", "a", "b"]}},
      {"name": "cond3", "when": {"left": {"column": "k"}, "op": "gt", "right": {"literal": 1}},
       "assert": {"column": "v", "allowed": []}}])");
  ASSERT_EQ(ast.row_rules.size(), 6u);
  const RowRuleAst& r0 = ast.row_rules[0];
  EXPECT_EQ(r0.name, "ordered");
  ASSERT_TRUE(r0.compare);
  EXPECT_FALSE(r0.when || r0.assertion);
  EXPECT_EQ(column_of(r0.compare->left), "start");
  EXPECT_EQ(r0.compare->op, CompareOp::Lte);
  EXPECT_EQ(column_of(r0.compare->right), "end");
  // nulls defaults to Skip when the compare leaves it out.
  EXPECT_EQ(r0.compare->nulls, CompareNulls::Skip);

  const CompareAst& c1 = *ast.row_rules[1].compare;
  EXPECT_EQ(column_of(c1.left), "a");  // a one-string array is a column, never a literal
  EXPECT_EQ(c1.op, CompareOp::Lt);
  // The literal keeps its number as a JSON value built from the text "5".
  EXPECT_EQ(literal_of(c1.right), json::Value::number(std::string("5")));
  EXPECT_EQ(c1.nulls, CompareNulls::Equal);

  // Literal numbers are held in their captured text, also nested.
  const json::Value& lit = literal_of(ast.row_rules[2].compare->right);
  const json::Value& items = *lit.find("k");
  ASSERT_EQ(items.items().size(), 6u);
  // Nested literal numbers get the same text rewriting as bounds: 0.000001 becomes "1e-6", -0
  // becomes "0", and 2.50 is kept as written.
  EXPECT_EQ(items.items()[0].number_text(), "1e-6");
  EXPECT_EQ(items.items()[1].number_text(), "0");
  EXPECT_EQ(items.items()[2].number_text(), "2.50");
  EXPECT_EQ(items.items()[3], json::Value::string("s"));
  EXPECT_TRUE(items.items()[4].is_null());

  const RowRuleAst& r3 = ast.row_rules[3];
  EXPECT_FALSE(r3.compare);
  ASSERT_TRUE(r3.when && r3.assertion);
  // The when side reads its own nulls policy, and an assertion naming only a column leaves every
  // check off.
  EXPECT_EQ(r3.when->nulls, CompareNulls::Fail);
  EXPECT_EQ(literal_of(r3.when->right), json::Value::string("a"));
  EXPECT_EQ(r3.assertion->column, "v");
  EXPECT_FALSE(r3.assertion->not_null);
  EXPECT_FALSE(r3.assertion->min || r3.assertion->max || r3.assertion->nan || r3.assertion->pattern ||
               r3.assertion->allowed);

  const RowRuleAst& r4 = ast.row_rules[4];
  EXPECT_TRUE(literal_of(r4.when->right).is_null());  // a null literal, not an absent operand
  const AssertionAst& a4 = *r4.assertion;
  EXPECT_TRUE(a4.not_null);
  EXPECT_EQ(a4.min, (BoundAst{BoundAst::Kind::Number, "1"}));
  // The string "9" stays a Text bound inside an assertion too; only JSON numbers give
  // Kind::Number.
  EXPECT_EQ(a4.max, (BoundAst{BoundAst::Kind::Text, "9"}));
  EXPECT_EQ(a4.nan, NanPolicy::Reject);
  EXPECT_EQ(a4.pattern, "x");
  EXPECT_EQ(a4.allowed, (std::set<std::string>{"a", "b"}));
  // As with column rules, an empty allowed array stays present and empty.
  ASSERT_TRUE(ast.row_rules[5].assertion->allowed);
  EXPECT_TRUE(ast.row_rules[5].assertion->allowed->empty());

  // An empty row_rules array is accepted and yields no rules.
  EXPECT_TRUE(read_v2(R"("row_rules": [])").row_rules.empty());
}

TEST(ContractAccept, CompareReaderForms) {
  // Outside the version 2 pre-pass (the conditional-uniqueness `when`) the
  // comparison may be an array of three or four elements.
  CompareAst c = read_compare_ast(testing_support::parse_json(R"([{"column": "a"}, "gt", {"literal": 100}])"));
  // The array form is left, op, right, with nulls as an optional fourth element that defaults to
  // Skip.
  EXPECT_EQ(column_of(c.left), "a");
  EXPECT_EQ(c.op, CompareOp::Gt);
  EXPECT_EQ(literal_of(c.right).number_text(), "100");
  EXPECT_EQ(c.nulls, CompareNulls::Skip);
  // Here the left operand uses the one-string array for a column, and nulls uses the map form
  // {"equal": null}.
  c = read_compare_ast(testing_support::parse_json(R"([["a"], "eq", [["a"]], {"equal": null}])"));
  EXPECT_EQ(c.nulls, CompareNulls::Equal);
  // A one-element array holding an array is a literal of that array.
  EXPECT_EQ(literal_of(c.right), json::Value::array({json::Value::string("a")}));
}

// Review entries are read either as objects or as two-element arrays, and reason is free text:
// "anything" is read like any other reason. rows_observed takes the full 64-bit unsigned range.
TEST(ContractAccept, SuggestedFromAndStatus) {
  ContractAstV2 ast = read_v2(R"("status": "draft", "suggested_from": {
      "corbelwick_version": "0.7.1",
      "dataset_fingerprint": "cw-fp-v1:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "rows_observed": 18446744073709551615, "uniqueness_inferred": false,
      "review": [{"column": "ts", "reason": "timestamp_range_omitted"}, ["n", "anything"]]})");
  EXPECT_EQ(ast.status, ContractStatus::Draft);
  ASSERT_TRUE(ast.suggested_from);
  const SuggestedFromAst& s = *ast.suggested_from;
  EXPECT_EQ(s.corbelwick_version, "0.7.1");
  // Only the prefix is compared, so the rest of the fingerprint text is not pinned here.
  EXPECT_EQ(s.dataset_fingerprint.substr(0, 9), "cw-fp-v1:");
  EXPECT_EQ(s.rows_observed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(s.uniqueness_inferred);
  ASSERT_EQ(s.review.size(), 2u);
  EXPECT_EQ(s.review[0].column, "ts");
  EXPECT_EQ(s.review[0].reason, "timestamp_range_omitted");
  EXPECT_EQ(s.review[1].reason, "anything");

  // status accepts a one-key map with a null value, and suggested_from accepts a positional array
  // of four elements, after which review defaults to empty.
  ast = read_v2(R"("status": {"active": null}, "suggested_from": ["v", "f", 0, true])");
  EXPECT_EQ(ast.status, ContractStatus::Active);
  EXPECT_EQ(ast.suggested_from->rows_observed, 0u);
  EXPECT_TRUE(ast.suggested_from->review.empty());
  // A null suggested_from reads as absent.
  EXPECT_FALSE(read_v2(R"("suggested_from": null)").suggested_from);
}

// The object form reads values that pass every document check: repeated rule names, empty column
// lists for mutually_exclusive and conditional_unique, an empty composite_unique name with a
// repeated column, a distinct_count min above its max, a ratio range with equal ends, and
// dominant-value maxima of 1.5 and -1.
TEST(ContractAccept, DatasetRulesObjectForm) {
  DatasetRulesAst r = read_rules(R"({
      "row_count": {"exact": 5},
      "monotonicity": [{"name": "m", "column": "ts", "direction": "increasing"},
                       {"name": "m", "column": "ts", "direction": {"decreasing": null}, "nulls": "reject"}],
      "gap_detection": [{"name": "g", "column": "c", "expected_step": 1}],
      "mutually_exclusive": [{"name": "x", "columns": []}, {"name": "y", "columns": ["a"], "mode": {"exactly_one": null}}],
      "sum": [{"name": "s", "column": "x", "min": "1", "max": 2.50}],
      "mean": [{"name": "m", "column": "x", "min": -1e400}],
      "std_dev": [{"name": "s", "column": "x"}],
      "composite_unique": [{"name": "k1", "columns": ["a", "b"]}, {"name": "", "columns": ["a", "a"], "nulls": "reject"}],
      "conditional_unique": [{"name": "u", "columns": [], "when": [["a"], "gt", [1]]}],
      "row_count_delta": [{"name": "d", "against_reference": "", "min_ratio": null}],
      "balance_equal": [{"name": "b", "left_column": "l", "right_column": "r"}],
      "max_dominant_value_ratio": [{"name": "d", "column": "c", "max": 1.5}, {"name": "e", "column": "c", "max": -1}],
      "references": [{"name": "r", "columns": ["id"], "reference": "ref", "reference_columns": ["key"]}],
      "null_ratio": {"a": {"max": 0.5}, "b": {"min": 0, "max": 1}, "c": {"min": 0.3, "max": 0.3}, "e": {"min": -0.0}},
      "distinct_count": {"b": {"min": 10, "max": 2}, "a": {}},
      "distinct_ratio": {"": {"min": 0.1}}})");
  EXPECT_EQ(r.row_count->exact, 5u);
  EXPECT_FALSE(r.row_count->min || r.row_count->max);
  ASSERT_EQ(r.monotonicity.size(), 2u);
  EXPECT_EQ(r.monotonicity[0].direction, MonotonicDirection::Increasing);
  EXPECT_EQ(r.monotonicity[0].nulls, SkipRejectNulls::Skip);
  EXPECT_EQ(r.monotonicity[1].direction, MonotonicDirection::Decreasing);
  EXPECT_EQ(r.monotonicity[1].nulls, SkipRejectNulls::Reject);
  // expected_step reads as a double, and tolerance, max_gaps and nulls default to 0.0, 0 and Skip.
  EXPECT_EQ(r.gap_detection[0].expected_step, 1.0);
  EXPECT_EQ(r.gap_detection[0].tolerance, 0.0);
  EXPECT_EQ(r.gap_detection[0].max_gaps, 0u);
  EXPECT_EQ(r.gap_detection[0].nulls, SkipRejectNulls::Skip);
  EXPECT_EQ(r.mutually_exclusive[0].mode, ExclusiveMode::AtMostOne);
  EXPECT_EQ(r.mutually_exclusive[1].mode, ExclusiveMode::ExactlyOne);
  // sum bounds are BoundAst, so the string "1" is a Text bound; mean bounds are doubles, and
  // -1e400 overflows to negative infinity and is accepted.
  EXPECT_EQ(r.sum[0].min, (BoundAst{BoundAst::Kind::Text, "1"}));
  EXPECT_EQ(r.sum[0].max, (BoundAst{BoundAst::Kind::Number, "2.50"}));
  EXPECT_TRUE(std::isinf(*r.mean[0].min) && *r.mean[0].min < 0);
  EXPECT_FALSE(r.std_dev[0].min || r.std_dev[0].max);
  // Both composite_unique and conditional_unique default nulls to Equal.
  EXPECT_EQ(r.composite_unique[0].nulls, EqualRejectNulls::Equal);
  EXPECT_EQ(r.composite_unique[1].nulls, EqualRejectNulls::Reject);
  EXPECT_TRUE(r.conditional_unique[0].columns.empty());
  EXPECT_EQ(r.conditional_unique[0].when.op, CompareOp::Gt);
  EXPECT_EQ(r.conditional_unique[0].nulls, EqualRejectNulls::Equal);
  // An explicit null min_ratio reads as absent, as does the omitted max_ratio.
  EXPECT_FALSE(r.row_count_delta[0].min_ratio || r.row_count_delta[0].max_ratio);
  EXPECT_EQ(r.balance_equal[0].tolerance, 0.0);
  EXPECT_EQ(r.max_dominant_value_ratio[0].max, 1.5);
  EXPECT_EQ(r.max_dominant_value_ratio[1].max, -1.0);
  EXPECT_EQ(r.references[0].nulls, SkipRejectNulls::Skip);
  EXPECT_EQ(r.references[0].reference_columns, std::vector<std::string>{"key"});
  // All four null_ratio entries are kept, including "e" with min -0.0, which passes the ratio
  // range check.
  EXPECT_EQ(r.null_ratio.at("a").max, 0.5);
  EXPECT_EQ(r.null_ratio.size(), 4u);
  // distinct_count is an ordered map, so "a" comes first although it was written after "b".
  EXPECT_EQ(r.distinct_count.begin()->first, "a");
  EXPECT_EQ(r.distinct_count.at("b").min, 10u);
  // An empty column name is accepted as a map key.
  EXPECT_EQ(r.distinct_ratio.count(""), 1u);
}

// The positional form lists dataset rules in the order of the member names in the errors tests,
// row_count first and distinct_ratio last. Trailing members may be left off and take their
// defaults, so [null] holds only an absent row_count. Each record inside is positional too, with
// trailing optional elements defaulting.
TEST(ContractAccept, DatasetRulesArrayForms) {
  DatasetRulesAst r = read_rules("[null]");
  EXPECT_FALSE(r.row_count);
  EXPECT_TRUE(r.monotonicity.empty() && r.references.empty() && r.null_ratio.empty());
  r = read_rules("[null, []]");
  EXPECT_TRUE(r.monotonicity.empty());
  r = read_rules(R"([[null, 1, 10],
      [["r1", "ts", "increasing"], ["r2", "ts", "strictly_decreasing", "reject"]],
      [["g", "c", 1], ["g", "c", 2, 0.5, 3, "reject"]],
      [["x", ["a", "b"]], ["y", ["a"], "exactly_one"]],
      [["s", "x", null, null]],
      [["m", "x", null, 10]],
      [],
      [["k1", ["a", "b"]], ["k2", ["a", "b"], "reject"]],
      [["u", ["a"], [["a"], "gt", [1]], "reject"]],
      [["d", "ref", null, null], ["e", "ref", 0.5, 2]],
      [["b", "l", "r"], ["b2", "l", "r", 0.25]],
      [["d", "c", 0.9]],
      [["r", ["id"], "ref", ["key"]], ["r2", ["id"], "ref", ["key"], "reject"]],
      {"a": [null, 0.5]},
      {"a": [null, null, 3]},
      {}])");
  // row_count's positional order is exact, min, max, so [null, 1, 10] sets min 1 and max 10 and
  // leaves exact unset.
  EXPECT_EQ(r.row_count->min, 1u);
  EXPECT_EQ(r.row_count->max, 10u);
  EXPECT_FALSE(r.row_count->exact);
  EXPECT_EQ(r.monotonicity[1].direction, MonotonicDirection::StrictlyDecreasing);
  EXPECT_EQ(r.monotonicity[1].nulls, SkipRejectNulls::Reject);
  // ["g", "c", 1] leaves tolerance at 0.0, while the six-element row fills step 2, tolerance 0.5,
  // max_gaps 3 and nulls reject in that order.
  EXPECT_EQ(r.gap_detection[0].tolerance, 0.0);
  EXPECT_EQ(r.gap_detection[1].tolerance, 0.5);
  EXPECT_EQ(r.gap_detection[1].max_gaps, 3u);
  EXPECT_EQ(r.gap_detection[1].nulls, SkipRejectNulls::Reject);
  EXPECT_EQ(r.mutually_exclusive[1].mode, ExclusiveMode::ExactlyOne);
  EXPECT_FALSE(r.sum[0].min || r.sum[0].max);
  EXPECT_FALSE(r.mean[0].min);
  EXPECT_EQ(r.mean[0].max, 10.0);
  EXPECT_EQ(r.composite_unique[1].nulls, EqualRejectNulls::Reject);
  EXPECT_EQ(r.conditional_unique[0].nulls, EqualRejectNulls::Reject);
  EXPECT_EQ(column_of(r.conditional_unique[0].when.left), "a");
  EXPECT_FALSE(r.row_count_delta[0].min_ratio);
  // ["d", "ref", null, null] gives two absent ratios, and ["e", "ref", 0.5, 2] gives min 0.5 and
  // max 2.0.
  EXPECT_EQ(r.row_count_delta[1].min_ratio, 0.5);
  EXPECT_EQ(r.row_count_delta[1].max_ratio, 2.0);
  EXPECT_EQ(r.balance_equal[0].tolerance, 0.0);
  EXPECT_EQ(r.balance_equal[1].tolerance, 0.25);
  EXPECT_EQ(r.max_dominant_value_ratio[0].max, 0.9);
  EXPECT_EQ(r.references[1].nulls, SkipRejectNulls::Reject);
  // null_ratio's [null, 0.5] is min then max, and distinct_count's [null, null, 3] is exact, min,
  // max, giving max 3.
  EXPECT_EQ(r.null_ratio.at("a").max, 0.5);
  EXPECT_EQ(r.distinct_count.at("a").max, 3u);
}

TEST(ContractAccept, DocumentArrayForms) {
  // Records inside the document readers accept their array form; the
  // version 2 document object itself is what the pre-pass sees.
  ContractAst v1 =
      read_contract_ast(testing_support::parse_json(R"(["corbelwick.contract.v1", {"a": {"unique": true}}])"));
  // The version 1 array holds the version string followed by the columns map; max_findings, left
  // off, defaults to 100.
  EXPECT_TRUE(v1.columns.at("a").unique);
  EXPECT_EQ(v1.max_findings, 100u);
  // Status and columns have defaults, suggested_from has none.
  try {
    // Both messages here are pinned verbatim, including the lengths they report and expect.
    read_contract_ast_v2(testing_support::parse_json(R"(["corbelwick.contract.v2"])"));
    ADD_FAILURE() << "accepted";
  } catch (const json::ReaderError& e) {
    EXPECT_EQ(e.message(), "invalid length 2, expected struct ContractAstV2 with 7 elements");
  }
  try {
    // read_rule_ast_v2 also takes a positional array, and one holding a single boolean is refused
    // by its length.
    read_rule_ast_v2(testing_support::parse_json("[true]"));
    ADD_FAILURE() << "accepted";
  } catch (const json::ReaderError& e) {
    EXPECT_EQ(e.message(), "invalid length 3, expected struct RuleAstV2 with 11 elements");
  }
}

// parse_contract_document reads raw text, unlike the read helper, so text-level behaviour is
// pinned here.
TEST(ContractAccept, FromText) {
  // A repeated member keeps its last value; -0 reads as 0.
  ContractDocument doc = parse_contract_document(
      R"({"version": "corbelwick.contract.v2", "max_findings": 1, "max_findings": 3,
          "columns": {"a": {"min": -0, "max": 0.000001}}})");
  ASSERT_EQ(doc.version(), ContractVersion::V2);
  // The later max_findings member wins, giving 3.
  EXPECT_EQ(doc.v2()->max_findings, 3u);
  EXPECT_EQ(doc.v2()->columns.at("a").min->text, "0");
  EXPECT_EQ(doc.v2()->columns.at("a").max->text, "1e-6");
  // Whitespace before and after the document text is accepted.
  doc = parse_contract_document(" {\"version\": \"corbelwick.contract.v1\"}\n");
  EXPECT_EQ(doc.version(), ContractVersion::V1);
}

// A name of ASCII letters, digits and underscores that does not start with a digit joins with a
// dot; any other name, including the empty one, goes in brackets as a quoted JSON string.
TEST(ContractAccept, JoinJsonPath) {
  EXPECT_EQ(join_json_path("$", "a_1"), "$.a_1");
  EXPECT_EQ(join_json_path("$", "A"), "$.A");
  EXPECT_EQ(join_json_path("$", "_"), "$._");
  EXPECT_EQ(join_json_path("$.columns", "price"), "$.columns.price");
  // "1a" is bracketed because it starts with a digit, although a digit is allowed later in a name,
  // as in "a_1".
  EXPECT_EQ(join_json_path("$", "1a"), R"($["1a"])");
  // Non-ASCII bytes force the bracket form but are copied into it unescaped.
  EXPECT_EQ(join_json_path("$", "\xC3\xA9"), "$[\"\xC3\xA9\"]");
  EXPECT_EQ(join_json_path("$", "a-b"), R"($["a-b"])");
  EXPECT_EQ(join_json_path("$", "a.b"), R"($["a.b"])");
  EXPECT_EQ(join_json_path("$.columns", ""), R"($.columns[""])");
  EXPECT_EQ(join_json_path("$.columns", "2023"), R"($.columns["2023"])");
  EXPECT_EQ(join_json_path("$", "a\"b\\c"), R"($["a\"b\\c"])");
  EXPECT_EQ(join_json_path("$", "\b\f\n\r\t\x01"), R"($["\b\f\n\r\t\u0001"])");
}

}  // namespace
}  // namespace cw::contract
