// Every refusal of the contract reader: (document, code, message, path),
// grouped by the check stage that reports it. The first fault in the fixed
// check order wins, so several cases hold two faults to pin the order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "contract/read.h"
#include "support/contract_support.h"

namespace cw::contract {
namespace {

// One expected refusal: document text, error code, exact message and JSON path. path is nullopt
// for the reader faults built by iv1 and iv2, and holds a value where the case points at a member.
struct ErrorCase {
  std::string doc;
  ErrorCode code;
  std::string message;
  std::optional<std::string> path;
};

// Builds a version 2 object: an empty members string yields only the version member, otherwise the
// members follow a comma.
std::string v2(const std::string& members) {
  return R"({"version": "corbelwick.contract.v2")" + (members.empty() ? "" : ", " + members) + "}";
}
// Same as v2 but with the version 1 string.
std::string v1(const std::string& members) {
  return R"({"version": "corbelwick.contract.v1")" + (members.empty() ? "" : ", " + members) + "}";
}
// Wraps the caller's members in the braces of the dataset_rules object, so callers pass members
// only.
std::string rules(const std::string& dataset_rules) { return v2(R"("dataset_rules": {)" + dataset_rules + "}"); }
// Wraps one or more rule texts in the row_rules array.
std::string row(const std::string& rule) { return v2(R"("row_rules": [)" + rule + "]"); }
// Wraps the caller's members in the columns object.
std::string col(const std::string& columns) { return v2(R"("columns": {)" + columns + "}"); }

// ContractInvalidJson covers more than JSON syntax: version, pre-pass, shape and reader faults all
// carry it.
constexpr auto kJson = ErrorCode::ContractInvalidJson;
constexpr auto kUnknown = ErrorCode::ContractUnknownField;
constexpr auto kType = ErrorCode::ContractInvalidType;
constexpr auto kDup = ErrorCode::ContractDuplicateRule;
constexpr auto kRatio = ErrorCode::ContractInvalidRatio;

// Reader faults carry the inner reader message behind the version 1 prefix and have no path.
ErrorCase iv1(std::string doc, std::string inner) {
  return {std::move(doc), kJson, "Invalid contract value: " + inner, std::nullopt};
}
// The version 2 reader uses its own prefix, otherwise built the same way.
ErrorCase iv2(std::string doc, std::string inner) {
  return {std::move(doc), kJson, "Invalid V2 contract value: " + inner, std::nullopt};
}

// kCmp and kAssert are well-formed filler, so in each case only the fault under test can trigger.
const std::string kCmp = R"({"left": {"column": "a"}, "op": "lt", "right": {"column": "b"}})";
const std::string kAssert = R"({"column": "a", "not_null": true})";
// One message covers a missing version, a non-string version and a document that is not an object.
const std::string kVersionMessage =
    R"(Contract version must be a string: use "corbelwick.contract.v1" or "corbelwick.contract.v2" (not a number))";
// The primitive names in the order type messages list them.
const std::string kPrimitiveList =
    "one of `boolean`, `int8`, `int16`, `int32`, `int64`, `uint8`, `uint16`, `uint32`, `uint64`, "
    "`float32`, `float64`, `date32`, `date64`, `utf8`, `large_utf8`, `utf8_view`, `binary`, "
    "`large_binary`, `binary_view`";
const std::string kShape = "A row rule must contain either compare or both when and assert";
const std::string kRatioBounds = "Ratio bounds must be finite values between zero and one";
// The dataset member names in the order the reader lists them, which is also their slot order in
// the positional array form.
const std::string kDatasetNames =
    "one of `row_count`, `monotonicity`, `gap_detection`, `mutually_exclusive`, `sum`, `mean`, `std_dev`, "
    "`composite_unique`, `conditional_unique`, `row_count_delta`, `balance_equal`, "
    "`max_dominant_value_ratio`, `references`, `null_ratio`, `distinct_count`, `distinct_ratio`";

// Each document is parsed by the test JSON parser first, so its text must be valid JSON and only
// the value reader is under test. Only EngineError is caught, so any other exception fails the
// test by escaping. Codes compare as strings so a mismatch prints names; display must equal
// message, and path must match exactly, absence included.
void run(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.doc);
    json::Value value = testing_support::parse_json(c.doc);
    try {
      parse_contract_value(value);
      ADD_FAILURE() << "accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Contract);
      EXPECT_EQ(error_code_string(e.code()), std::string(error_code_string(c.code)));
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.display(), c.message);
      EXPECT_EQ(e.path(), c.path);
    }
  }
}

// The version is dispatched before anything else: a top-level array, a missing version, a number
// or a map all give kVersionMessage at $.version, even beside other members.
TEST(ContractErrors, VersionDispatch) {
  // Unknown version strings are echoed verbatim in backticks, and a trailing space is not trimmed,
  // so a near match is still refused.
  run({
      {"[]", kJson, kVersionMessage, "$.version"},
      {"{}", kJson, kVersionMessage, "$.version"},
      {R"({"columns": {}})", kJson, kVersionMessage, "$.version"},
      {R"({"version": 1})", kJson, kVersionMessage, "$.version"},
      {R"({"version": {"corbelwick.contract.v1": null}})", kJson, kVersionMessage, "$.version"},
      {R"({"version": "corbelwick.contract.v3"})", kJson, "Unsupported contract version `corbelwick.contract.v3`",
       "$.version"},
      {R"({"version": "corbelwick.contract.v1 "})", kJson, "Unsupported contract version `corbelwick.contract.v1 `",
       "$.version"},
  });
}

// Version 1 document checks run before the reader, and paths for names that are not plain
// identifiers use the bracket form, as in $["my field"] and $.columns["a b"].
TEST(ContractErrors, Version1DocumentChecks) {
  // status is refused in version 1 with a pointer to version 2, and its path is $.version rather
  // than $.status.
  const std::string status =
      R"(The field `status` belongs to V2: set version to "corbelwick.contract.v2"; omitted Python versions default to V1)";
  // row_rules is a version 2 member, so version 1 calls it unknown like any other stray name.
  run({
      // status is looked at before any unknown member, whatever its value.
      {v1(R"("status": null, "aaa": 1)"), kUnknown, status, "$.version"},
      {v1(R"("status": "active")"), kUnknown, status, "$.version"},
      {v1(R"("foo": 1)"), kUnknown, "Unknown contract field `foo`", "$.foo"},
      {v1(R"("my field": 1)"), kUnknown, "Unknown contract field `my field`", R"($["my field"])"},
      {v1(R"("row_rules": [])"), kUnknown, "Unknown contract field `row_rules`", "$.row_rules"},
      {v1(R"("columns": [])"), kJson, "Contract field `columns` must be a JSON object", "$.columns"},
      {v1(R"("columns": {"a": 5})"), kJson, "Rules for column `a` must be a JSON object", "$.columns.a"},
      {v1(R"("columns": {"a b": [true]})"), kJson, "Rules for column `a b` must be a JSON object",
       R"($.columns["a b"])"},
      {v1(R"("columns": {"unit price": {"foo": 1}})"), kUnknown, "Unknown contract field `foo`",
       R"($.columns["unit price"].foo)"},
      // Version 2 members are unknown in version 1 columns.
      {v1(R"("columns": {"a": {"type": "int64"}})"), kUnknown, "Unknown contract field `type`", "$.columns.a.type"},
      {v1(R"("columns": {"a": {"min_length": 1}})"), kUnknown, "Unknown contract field `min_length`",
       "$.columns.a.min_length"},
      // Each column is finished before the next one starts.
      {v1(R"("columns": {"a": {"zz": 1}, "b": 5})"), kUnknown, "Unknown contract field `zz`", "$.columns.a.zz"},
      // The document's own members are checked before the columns.
      {v1(R"("columns": 5, "zzz": 1)"), kUnknown, "Unknown contract field `zzz`", "$.zzz"},
  });
}

// Reader faults report no path and are pinned by their inner message.
TEST(ContractErrors, Version1Reader) {
  // A negative or fractional max_findings gives "invalid number" before any type check, while a
  // string or null names its type. In version 1 an integer bound one above the 64-bit unsigned
  // maximum, or one below the 64-bit signed minimum, is refused, and a nan map must hold exactly
  // one key whose value is null.
  run({
      iv1(v1(R"("max_findings": -1)"), "invalid number"),
      iv1(v1(R"("max_findings": 5.0)"), "invalid number"),
      iv1(v1(R"("max_findings": "5")"), "invalid type: string \"5\", expected usize"),
      iv1(v1(R"("max_findings": null)"), "invalid type: null, expected usize"),
      iv1(v1(R"("columns": {"a": {"required": "yes"}})"), "invalid type: string \"yes\", expected a boolean"),
      iv1(v1(R"("columns": {"a": {"required": null}})"), "invalid type: null, expected a boolean"),
      // "allowed" sorts before "required".
      iv1(v1(R"("columns": {"a": {"required": 1, "allowed": "x"}})"),
          "invalid type: string \"x\", expected a sequence"),
      // The column whose name sorts first decides.
      iv1(v1(R"("columns": {"b": {"required": 1}, "a": {"unique": "u"}})"),
          "invalid type: string \"u\", expected a boolean"),
      iv1(v1(R"("columns": {"a": {"allowed": ["x", 1]}})"), "invalid type: number, expected a string"),
      iv1(v1(R"("columns": {"a": {"min": true}})"), "data did not match any variant of untagged enum BoundAst"),
      iv1(v1(R"("columns": {"a": {"min": [1]}})"), "data did not match any variant of untagged enum BoundAst"),
      iv1(v1(R"("columns": {"a": {"max": 18446744073709551616}})"),
          "invalid type: integer `18446744073709551616` as u128, expected any value"),
      iv1(v1(R"("columns": {"a": {"min": -9223372036854775809}})"),
          "invalid type: integer `-9223372036854775809` as i128, expected any value"),
      iv1(v1(R"("columns": {"a": {"nan": "Allow"}})"), "unknown variant `Allow`, expected `reject` or `allow`"),
      iv1(v1(R"("columns": {"a": {"nan": {}}})"), "invalid value: map, expected map with a single key"),
      iv1(v1(R"("columns": {"a": {"nan": {"reject": null, "allow": null}}})"),
          "invalid value: map, expected map with a single key"),
      iv1(v1(R"("columns": {"a": {"nan": {"allow": true}}})"), "invalid type: boolean `true`, expected unit"),
      iv1(v1(R"("columns": {"a": {"nan": 1}})"), "invalid type: number, expected string or map"),
      iv1(v1(R"("columns": {"a": {"pattern": 1}})"), "invalid type: number, expected a string"),
  });
}

TEST(ContractErrors, Version2PrePass) {
  // Member names are case-sensitive, null is refused where an object or array is wanted, and a
  // compare written as an array is refused here although read_compare_ast accepts it. Faults
  // inside dataset_rules and suggested_from pass the pre-pass and reach the reader, which reports
  // them without a path.
  run({
      {v2(R"("foo": 1)"), kUnknown, "Unknown contract field `foo`", "$.foo"},
      {v2(R"("Columns": {})"), kUnknown, "Unknown contract field `Columns`", "$.Columns"},
      // The document is checked before its columns.
      {v2(R"("columns": [], "zzz": 1)"), kUnknown, "Unknown contract field `zzz`", "$.zzz"},
      {v2(R"("columns": [])"), kJson, "Expected a JSON object", "$.columns"},
      {v2(R"("columns": null)"), kJson, "Expected a JSON object", "$.columns"},
      {col(R"("x": 5)"), kJson, "Expected a JSON object", "$.columns.x"},
      {col(R"("unit price": {"foo": 1})"), kUnknown, "Unknown contract field `foo`", "$.columns.unit price.foo"},
      {col(R"("a": {"Required": true})"), kUnknown, "Unknown contract field `Required`", "$.columns.a.Required"},
      {v2(R"("row_rules": {})"), kJson, "row_rules must be an array", "$.row_rules"},
      {v2(R"("row_rules": null)"), kJson, "row_rules must be an array", "$.row_rules"},
      {row(R"({"name": "r", "compare": )" + kCmp + R"(}, "x")"), kJson, "Expected a JSON object", "$.row_rules[1]"},
      {row(R"({"name": "r", "when": null, "assert": )" + kAssert + "}"), kJson, "Expected a JSON object",
       "$.row_rules[0].when"},
      {row(R"({"name": "r", "compare": [1, "lt", 2]})"), kJson, "Expected a JSON object", "$.row_rules[0].compare"},
      {row(R"({"name": "r", "when": )" + kCmp + R"(, "assert": ["a"]})"), kJson, "Expected a JSON object",
       "$.row_rules[0].assert"},
      {row(R"({"name": "r", "foo": 1})"), kUnknown, "Unknown contract field `foo`", "$.row_rules[0].foo"},
      {row(R"({"name": "r", "compare": {"left": {"column": "a"}, "op": "lt", "right": 1, "extra": 1}})"), kUnknown,
       "Unknown contract field `extra`", "$.row_rules[0].compare.extra"},
      {row(R"({"name": "r", "when": )" + kCmp + R"(, "assert": {"column": "a", "value": 1}})"), kUnknown,
       "Unknown contract field `value`", "$.row_rules[0].assert.value"},
      // compare is checked before when, when before assert.
      {row(R"({"name": "r", "when": {"x": 1}, "compare": {"y": 1}})"), kUnknown, "Unknown contract field `y`",
       "$.row_rules[0].compare.y"},
      // A pre-pass fault comes before a column-type fault.
      {col(R"("a": {"type": "int", "foo": 1})"), kUnknown, "Unknown contract field `foo`", "$.columns.a.foo"},
      // Nothing inside dataset_rules is pre-checked: the reader refuses it.
      iv2(rules(R"("row_counts": {})"), "unknown field `row_counts`, expected " + kDatasetNames),
      iv2(v2(R"("suggested_from": {"extra": 1})"),
          "unknown field `extra`, expected one of `corbelwick_version`, `dataset_fingerprint`, `rows_observed`, "
          "`uniqueness_inferred`, `review`"),
  });
}

// Column type faults carry their own code and a message of Column, the JSON-quoted name, field
// `type`, the inner message, a period and an optional hint. The path always brackets the quoted
// name, even for a plain name such as a, unlike the raw paths of the pre-pass.
TEST(ContractErrors, Version2ColumnTypes) {
  // name_json must already be a JSON string with its quotes, since it is pasted in as the column
  // key.
  auto type = [](const std::string& name_json, const std::string& type_json) {
    return col(name_json + R"(: {"type": )" + type_json + "}");
  };
  // A hint begins with a space so it follows the period; with no hint the message ends in the
  // period.
  auto diag = [](const std::string& quoted_name, const std::string& inner, const std::string& hint = "") {
    return std::make_pair("Column " + quoted_name + ", field `type`: " + inner + "." + hint,
                          "$.columns[" + quoted_name + "].type");
  };
  // Cases are collected here and run together at the end.
  std::vector<ErrorCase> cases;
  // Every case built here carries the type code.
  auto add = [&](const std::string& doc, const std::pair<std::string, std::string>& d) {
    cases.push_back({doc, kType, d.first, d.second});
  };
  // Booleans and numbers end their message with this suffix.
  const std::string tagged = ", expected internally tagged enum ParameterizedTypeAst";
  // Four common wrong names get a hint: integer, string, and the bare parameterised names
  // decimal128 and timestamp. Other unknown names, such as int and Int64, get none.
  add(type(R"("a")", R"("integer")"), diag(R"("a")", "unknown variant `integer`, expected " + kPrimitiveList,
                                           " Choose the Arrow width explicitly, for example `int64`."));
  add(type(R"("a")", R"("string")"),
      diag(R"("a")", "unknown variant `string`, expected " + kPrimitiveList, " Use `utf8` for Arrow strings."));
  add(type(R"("a")", R"("decimal128")"), diag(R"("a")", "unknown variant `decimal128`, expected " + kPrimitiveList,
                                              " Use an object with name, precision and scale."));
  add(type(R"("a")", R"("timestamp")"), diag(R"("a")", "unknown variant `timestamp`, expected " + kPrimitiveList,
                                             " Use an object with name, unit and optional timezone."));
  add(type(R"("a")", R"("int")"), diag(R"("a")", "unknown variant `int`, expected " + kPrimitiveList));
  add(type(R"("a")", R"("Int64")"), diag(R"("a")", "unknown variant `Int64`, expected " + kPrimitiveList));
  // Booleans and numbers report their kind and value, and an integer past the 64-bit unsigned
  // range is shown as u128.
  add(type(R"("a")", "true"), diag(R"("a")", "invalid type: boolean `true`" + tagged));
  add(type(R"("a")", "5"), diag(R"("a")", "invalid type: integer `5`" + tagged));
  add(type(R"("a")", "-5"), diag(R"("a")", "invalid type: integer `-5`" + tagged));
  add(type(R"("a")", "1.5"), diag(R"("a")", "invalid type: floating point `1.5`" + tagged));
  add(type(R"("a")", "18446744073709551616"),
      diag(R"("a")", "invalid type: integer `18446744073709551616` as u128" + tagged));
  add(type(R"("a")", "2.50"), diag(R"("a")", "missing field `name`"));
  // An empty object, an empty array and a one-key map whose value is not null are all reported as
  // lacking name.
  add(type(R"("a")", "{}"), diag(R"("a")", "missing field `name`"));
  add(type(R"("a")", "[]"), diag(R"("a")", "missing field `name`"));
  add(type(R"("a")", R"({"int64": true})"), diag(R"("a")", "missing field `name`"));
  // An object's name must be decimal128 or timestamp; a number there is read as a variant
  // identifier and refused.
  add(type(R"("a")", R"({"name": "decimal"})"),
      diag(R"("a")", "unknown variant `decimal`, expected `decimal128` or `timestamp`"));
  add(type(R"("a")", R"({"name": 2, "unit": "ms"})"),
      diag(R"("a")", "invalid type: number, expected variant identifier"));
  // precision must fit u8 and scale i8, and a fractional precision such as 2.0 is refused although
  // its value is whole.
  add(type(R"("a")", R"({"name": "decimal128", "precision": 256, "scale": 2})"),
      diag(R"("a")", "invalid value: integer `256`, expected u8"));
  add(type(R"("a")", R"({"name": "decimal128", "precision": 2.0, "scale": 2})"),
      diag(R"("a")", "invalid type: floating point `2.0`, expected u8"));
  add(type(R"("a")", R"({"name": "decimal128", "precision": 10, "scale": -129})"),
      diag(R"("a")", "invalid value: integer `-129`, expected i8"));
  // precision is read before scale.
  add(type(R"("a")", R"({"name": "decimal128", "precision": -1, "scale": 128})"),
      diag(R"("a")", "invalid value: integer `-1`, expected u8"));
  // A missing member is reported by name.
  add(type(R"("a")", R"({"name": "decimal128", "scale": 2})"), diag(R"("a")", "missing field `precision`"));
  add(type(R"("a")", R"({"name": "decimal128", "precision": 2})"), diag(R"("a")", "missing field `scale`"));
  // Lengths in these messages count the elements after the name: ["decimal128", 10] has one of the
  // two it needs, and ["decimal128", 10, 2, 0] has three where two fit.
  add(type(R"("a")", R"(["decimal128", 10])"),
      diag(R"("a")", "invalid length 1, expected struct variant ParameterizedTypeAst::Decimal128 with 2 elements"));
  add(type(R"("a")", R"(["decimal128", 10, 2, 0])"),
      diag(R"("a")", "invalid length 3, expected 2 elements in sequence"));
  // ["timestamp"] has none of its two elements, and ["timestamp", "ms", null, 1] has three.
  add(type(R"("a")", R"(["timestamp"])"),
      diag(R"("a")", "invalid length 0, expected struct variant ParameterizedTypeAst::Timestamp with 2 elements"));
  add(type(R"("a")", R"(["timestamp", "ms", null, 1])"),
      diag(R"("a")", "invalid length 3, expected 2 elements in sequence"));
  // A number in the first slot is read as a variant identifier and refused.
  add(type(R"("a")", R"([2, "ms"])"), diag(R"("a")", "invalid type: number, expected variant identifier"));
  // unit is required, while timezone may be left out.
  add(type(R"("a")", R"({"name": "timestamp"})"), diag(R"("a")", "missing field `unit`"));
  // unit accepts only the lowercase s, ms, us and ns, as a string or as a one-key map with a null
  // value.
  add(type(R"("a")", R"({"name": "timestamp", "unit": "m"})"),
      diag(R"("a")", "unknown variant `m`, expected one of `s`, `ms`, `us`, `ns`"));
  add(type(R"("a")", R"({"name": "timestamp", "unit": {"ms": 1}})"),
      diag(R"("a")", "invalid type: integer `1`, expected unit"));
  add(type(R"("a")", R"({"name": "timestamp", "unit": {}})"),
      diag(R"("a")", "invalid value: map, expected map with a single key"));
  add(type(R"("a")", R"({"name": "timestamp", "unit": 1})"),
      diag(R"("a")", "invalid type: integer `1`, expected string or map"));
  // timezone sorts before unit.
  add(type(R"("a")", R"({"name": "timestamp", "unit": "m", "timezone": 5})"),
      diag(R"("a")", "invalid type: integer `5`, expected a string"));
  // Quoted name in message and path.
  add(type(R"("a\"b")", R"("x")"), diag(R"("a\"b")", "unknown variant `x`, expected " + kPrimitiveList));
  // A name with a space is JSON-quoted in both message and path.
  add(type(R"("unit price")", R"("x")"), diag(R"("unit price")", "unknown variant `x`, expected " + kPrimitiveList));
  // The type diagnostic runs before the reader: a reader fault in an
  // earlier column does not hide it.
  add(col(R"("a": {"required": 1}, "b": {"type": "x"})"),
      diag(R"("b")", "unknown variant `x`, expected " + kPrimitiveList));
  // The first failing column in byte order.
  add(col(R"("b": {"type": "y"}, "a": {"type": "x"})"),
      diag(R"("a")", "unknown variant `x`, expected " + kPrimitiveList));
  // Runs the collected cases through the shared checker.
  run(cases);
}

// status names are case-sensitive, and null is not read as absent for status. Integer members
// refuse exponent forms such as 1e2 and 1e3 as invalid numbers, along with negative and fractional
// values, while a string names its expected type.
TEST(ContractErrors, Version2ColumnAndHeadReaders) {
  // Strings quoted in messages are escaped, so a quote and a newline appear as \" and \n.
  run({
      iv2(v2(R"("status": "Draft")"), "unknown variant `Draft`, expected `active` or `draft`"),
      iv2(v2(R"("status": null)"), "invalid type: null, expected string or map"),
      iv2(v2(R"("status": true)"), "invalid type: boolean `true`, expected string or map"),
      iv2(v2(R"("status": {"draft": 1})"), "invalid type: number, expected unit"),
      iv2(v2(R"("max_findings": "5")"), "invalid type: string \"5\", expected usize"),
      iv2(v2(R"("max_findings": 1e2)"), "invalid number"),
      iv2(col(R"("a": {"min": true})"), "data did not match any variant of untagged enum BoundAst"),
      iv2(col(R"("a": {"min": {}})"), "data did not match any variant of untagged enum BoundAst"),
      iv2(col(R"("a": {"min": {"x": 18446744073709551616}})"),
          "invalid type: integer `18446744073709551616` as u128, expected any value"),
      iv2(col(R"("a": {"nan": "Reject"})"), "unknown variant `Reject`, expected `reject` or `allow`"),
      iv2(col(R"("a": {"min_length": -1})"), "invalid number"),
      iv2(col(R"("a": {"max_length": 1.5})"), "invalid number"),
      iv2(col(R"("a": {"min_length": 1e3})"), "invalid number"),
      iv2(col(R"("a": {"min_length": "1"})"), "invalid type: string \"1\", expected usize"),
      iv2(col(R"("a": {"allowed": [1]})"), "invalid type: number, expected a string"),
      iv2(col(R"("a": {"allowed": "x"})"), "invalid type: string \"x\", expected a sequence"),
      iv2(col(R"("a": {"not_null": null})"), "invalid type: null, expected a boolean"),
      iv2(col(R"("a": {"unique": "x\"\ny"})"), "invalid type: string \"x\\\"\\ny\", expected a boolean"),
      // Reader faults stop before the document-level checks.
      iv2(v2(R"("max_findings": -1, "row_rules": [{"name": ""}])"), "invalid number"),
  });
}

// Each operand case here is refused with one untagged message: a bare string, a number, an empty
// object or array, an array of two strings, a map holding both column and literal, and a column
// that is not a string. nulls has no null-as-absent form.
TEST(ContractErrors, Version2RowRuleReaders) {
  // Wraps a compare in a row rule named r, so only the compare can fail.
  auto cmp_rule = [](const std::string& compare) { return row(R"({"name": "r", "compare": )" + compare + "}"); };
  // The six operators, accepted in lowercase only.
  const std::string ops = "one of `eq`, `ne`, `lt`, `lte`, `gt`, `gte`";
  const std::string operand = "data did not match any variant of untagged enum OperandAst";
  // A literal past the 64-bit unsigned range is refused with its own message rather than the
  // operand message, and missing members are named, op for a compare without one and left when
  // only op is given.
  run({
      iv2(row(R"({"compare": )" + kCmp + "}"), "missing field `name`"),
      iv2(row(R"({"name": 1, "compare": )" + kCmp + "}"), "invalid type: number, expected a string"),
      iv2(cmp_rule(R"({"left": {"column": "a"}, "op": "LT", "right": {"column": "b"}})"),
          "unknown variant `LT`, expected " + ops),
      iv2(cmp_rule(R"({"left": {"column": "a"}, "op": "=", "right": {"column": "b"}})"),
          "unknown variant `=`, expected " + ops),
      iv2(cmp_rule(R"({"left": {"column": "a"}, "op": "lt", "right": {"column": "b"}, "nulls": null})"),
          "invalid type: null, expected string or map"),
      iv2(cmp_rule(R"({"left": {"column": "a"}, "op": "lt", "right": {"column": "b"}, "nulls": "Skip"})"),
          "unknown variant `Skip`, expected one of `skip`, `fail`, `equal`"),
      iv2(cmp_rule(R"({"left": {"column": "a"}, "right": {"column": "b"}})"), "missing field `op`"),
      iv2(cmp_rule(R"({"op": "lt"})"), "missing field `left`"),
      iv2(cmp_rule(R"({"left": "a", "op": "lt", "right": 1})"), operand),
      iv2(cmp_rule(R"({"left": 5, "op": "lt", "right": 1})"), operand),
      iv2(cmp_rule(R"({"left": {}, "op": "lt", "right": 1})"), operand),
      iv2(cmp_rule(R"({"left": [], "op": "lt", "right": 1})"), operand),
      iv2(cmp_rule(R"({"left": ["a", "b"], "op": "lt", "right": 1})"), operand),
      iv2(cmp_rule(R"({"left": {"column": "a", "literal": 1}, "op": "lt", "right": 1})"), operand),
      iv2(cmp_rule(R"({"left": {"column": 5}, "op": "lt", "right": 1})"), operand),
      iv2(cmp_rule(R"({"left": {"column": "a"}, "op": "lt", "right": {"literal": 18446744073709551616}})"),
          "invalid type: integer `18446744073709551616` as u128, expected any value"),
      // Members are read in byte order: left's fault before op's.
      iv2(cmp_rule(R"({"left": 5, "op": "LT", "right": 1})"), operand),
      iv2(row(R"({"name": "r", "when": )" + kCmp + R"(, "assert": {"column": "a", "not_null": null}})"),
          "invalid type: null, expected a boolean"),
      iv2(row(R"({"name": "r", "when": )" + kCmp + R"(, "assert": {"not_null": true}})"), "missing field `column`"),
      iv2(row(R"({"name": "r", "when": )" + kCmp + R"(, "assert": {"column": "a", "min": false}})"),
          "data did not match any variant of untagged enum BoundAst"),
      iv2(row(R"({"name": "r", "when": )" + kCmp + R"(, "assert": {"column": "a", "allowed": {}}})"),
          "invalid type: map, expected a sequence"),
  });
}

// rows_observed must be a plain non-negative integer within 64 bits: 1.0, 1e3, -1 and one past the
// maximum are all invalid numbers, while a string names u64. Review entries must be objects
// holding column and reason, or two-element arrays.
TEST(ContractErrors, Version2SuggestedFrom) {
  // Draft status goes with every case, so only suggested_from can fail.
  auto sf = [](const std::string& block) { return v2(R"("status": "draft", "suggested_from": )" + block); };
  // ok_head holds three of the required members, so each case adds or leaves out rows_observed and
  // review to isolate one fault.
  const std::string ok_head =
      R"("corbelwick_version": "0.7.1", "dataset_fingerprint": "cw-fp-v1:00", "uniqueness_inferred": true)";
  // With ok_head alone rows_observed is named as missing, and with only rows_observed
  // corbelwick_version is named. A positional suggested_from of three elements is too short, while
  // four are accepted in the acceptance tests.
  run({
      iv2(sf("{" + ok_head + R"(, "rows_observed": 1, "review": null})"), "invalid type: null, expected a sequence"),
      iv2(sf("{" + ok_head + R"(, "rows_observed": 1.0})"), "invalid number"),
      iv2(sf("{" + ok_head + R"(, "rows_observed": 1e3})"), "invalid number"),
      iv2(sf("{" + ok_head + R"(, "rows_observed": -1})"), "invalid number"),
      iv2(sf("{" + ok_head + R"(, "rows_observed": 18446744073709551616})"), "invalid number"),
      iv2(sf("{" + ok_head + R"(, "rows_observed": "1"})"), "invalid type: string \"1\", expected u64"),
      iv2(sf("{" + ok_head + "}"), "missing field `rows_observed`"),
      iv2(sf(R"({"rows_observed": 1})"), "missing field `corbelwick_version`"),
      iv2(sf("{" + ok_head + R"(, "rows_observed": 1, "review": [{"column": "a"}]})"), "missing field `reason`"),
      iv2(sf("{" + ok_head + R"(, "rows_observed": 1, "review": [["a"]]})"),
          "invalid length 1, expected struct SuggestedReviewAst with 2 elements"),
      iv2(sf("{" + ok_head + R"(, "rows_observed": 1, "review": ["a"]})"),
          "invalid type: string \"a\", expected struct SuggestedReviewAst"),
      iv2(sf(R"(["0.7.1", "fp", 1])"), "invalid length 3, expected struct SuggestedFromAst with 5 elements"),
      iv2(sf("5"), "invalid type: number, expected struct SuggestedFromAst"),
  });
}

// dataset_rules must be an object or an array: null is refused, an empty array is too short, and
// seventeen elements are one too many.
TEST(ContractErrors, Version2DatasetRulesMember) {
  // In the seventeen-element case with 7 in slot 15, which holds distinct_ratio, the map type
  // fault is reported before the length fault. In [null, null] the second slot is monotonicity,
  // which must be a sequence. In the last two cases composite_unique sorts before count, so its
  // fault wins, while count sorts before mean and is refused as unknown.
  run({
      iv2(v2(R"("dataset_rules": null)"), "invalid type: null, expected struct DatasetRulesAst"),
      iv2(v2(R"("dataset_rules": [])"), "invalid length 0, expected struct DatasetRulesAst with 16 elements"),
      iv2(v2(R"("dataset_rules": [null, null])"), "invalid type: null, expected a sequence"),
      iv2(v2(R"("dataset_rules": [null,[],[],[],[],[],[],[],[],[],[],[],[],{},{},{},5])"),
          "invalid length 17, expected fewer elements in array"),
      // Elements are read before the length is judged.
      iv2(v2(R"("dataset_rules": [null,[],[],[],[],[],[],[],[],[],[],[],[],{},{},7,5])"),
          "invalid type: number, expected a map"),
      iv2(rules(R"("row_count": [5])"), "invalid length 1, expected struct CountRangeAst with 3 elements"),
      iv2(rules(R"("row_count": [1, 2, 3, 4])"), "invalid length 4, expected fewer elements in array"),
      iv2(rules(R"("row_count": {"exact": -1})"), "invalid number"),
      iv2(rules(R"("row_count": {"min": 1.0})"), "invalid number"),
      iv2(rules(R"("row_count": {"max": 18446744073709551616})"), "invalid number"),
      iv2(rules(R"("row_count": {"min": "5"})"), "invalid type: string \"5\", expected u64"),
      iv2(rules(R"("row_count": {"minimum": 5})"), "unknown field `minimum`, expected one of `exact`, `min`, `max`"),
      iv2(rules(R"("row_count": true)"), "invalid type: boolean `true`, expected struct CountRangeAst"),
      iv2(rules(R"("null_ratio": [])"), "invalid type: sequence, expected a map"),
      iv2(rules(R"("null_ratio": null)"), "invalid type: null, expected a map"),
      iv2(rules(R"("null_ratio": {"a": null})"), "invalid type: null, expected struct RatioRangeAst"),
      iv2(rules(R"("distinct_count": {"a": null})"), "invalid type: null, expected struct CountRangeAst"),
      iv2(rules(R"("null_ratio": {"a": [0.1]})"), "invalid length 1, expected struct RatioRangeAst with 2 elements"),
      iv2(rules(R"("null_ratio": {"a": [0.1, 0.2, 0.3]})"), "invalid length 3, expected fewer elements in array"),
      iv2(rules(R"("null_ratio": {"a": {"minimum": 0}})"), "unknown field `minimum`, expected `min` or `max`"),
      iv2(rules(R"("distinct_ratio": {"a": {"max": "0.5"}})"), "invalid type: string \"0.5\", expected f64"),
      // Within a map the first failing column in byte order decides.
      iv2(rules(R"("distinct_count": {"b": {"min": -1}, "a": {"x": 1}})"),
          "unknown field `x`, expected one of `exact`, `min`, `max`"),
      // An unknown member is refused when reached: after a smaller failing
      // name, before a larger one.
      iv2(rules(R"("count": 1, "composite_unique": 5)"), "invalid type: number, expected a sequence"),
      iv2(rules(R"("count": 1, "mean": 5)"), "unknown field `count`, expected " + kDatasetNames),
  });
}

// mean and std_dev records read min and max as doubles, so a string bound names f64, while sum
// uses BoundAst and refuses a boolean with the untagged message. Positional records are judged by
// length: two elements are too few for StatisticAst and five too many.
TEST(ContractErrors, Version2AggregateAndReferenceReaders) {
  // The references member names in the order the reader lists them, which is their positional
  // order.
  const std::string ref_names = "one of `name`, `columns`, `reference`, `reference_columns`, `nulls`";
  // With "column": 3 beside "zzz", the type fault of column is reported before the unknown zzz
  // because column sorts first. Missing members are named in field order: columns when only name
  // is given, reference when it alone is left out.
  run({
      iv2(rules(R"("mean": null)"), "invalid type: null, expected a sequence"),
      iv2(rules(R"("std_dev": {})"), "invalid type: map, expected a sequence"),
      iv2(rules(R"("mean": [["m", "x"]])"), "invalid length 2, expected struct StatisticAst with 4 elements"),
      iv2(rules(R"("mean": [["m", "x", 1, 2, 3]])"), "invalid length 5, expected fewer elements in array"),
      iv2(rules(R"("mean": [{}])"), "missing field `name`"),
      iv2(rules(R"("mean": [{"name": "m"}])"), "missing field `column`"),
      iv2(rules(R"("mean": [{"name": "m", "column": "x", "min": "1"}])"), "invalid type: string \"1\", expected f64"),
      iv2(rules(R"("mean": [{"name": "m", "column": 3, "zzz": 1}])"), "invalid type: number, expected a string"),
      iv2(rules(R"("mean": [null])"), "invalid type: null, expected struct StatisticAst"),
      iv2(rules(R"("sum": [{"name": "s", "column": "x", "max": true}])"),
          "data did not match any variant of untagged enum BoundAst"),
      iv2(rules(R"("sum": [{"name": "s", "column": "x", "total": 1}])"),
          "unknown field `total`, expected one of `name`, `column`, `min`, `max`"),
      iv2(rules(R"("sum": [["s", "x"]])"), "invalid length 2, expected struct SumAst with 4 elements"),
      iv2(rules(R"("sum": ["s"])"), "invalid type: string \"s\", expected struct SumAst"),
      iv2(rules(R"("references": [{"name": "r", "columns": ["id"], "reference": "ref", "reference_column": ["k"]}])"),
          "unknown field `reference_column`, expected " + ref_names),
      iv2(rules(R"("references": [["r", ["id"], "ref"]])"),
          "invalid length 3, expected struct ReferenceAst with 5 elements"),
      iv2(rules(R"("references": [["r", ["id"], "ref", ["k"], "skip", 1]])"),
          "invalid length 6, expected fewer elements in array"),
      iv2(rules(R"("references": [{"name": "r", "columns": "id"}])"),
          "invalid type: string \"id\", expected a sequence"),
      iv2(rules(R"("references": [{"name": "r", "columns": ["id", 7]}])"), "invalid type: number, expected a string"),
      iv2(rules(
              R"("references": [{"name": "r", "columns": ["id"], "reference": "x", "reference_columns": ["k"], "nulls": null}])"),
          "invalid type: null, expected string or map"),
      iv2(rules(R"("references": [{"name": "r"}])"), "missing field `columns`"),
      iv2(rules(R"("references": [{"name": "r", "columns": ["a"], "reference_columns": ["b"]}])"),
          "missing field `reference`"),
  });
}

// direction names are lowercase and direction is required. gap_detection takes at most six
// positional elements; max_gaps is an integer, expected_step and tolerance are doubles, and a null
// tolerance is refused rather than defaulted.
TEST(ContractErrors, Version2SequenceReaders) {
  // The four directions, lowercase only.
  const std::string dirs = "one of `increasing`, `strictly_increasing`, `decreasing`, `strictly_decreasing`";
  // The gap_detection member names in positional order.
  const std::string gap_names = "one of `name`, `column`, `expected_step`, `tolerance`, `max_gaps`, `nulls`";
  run({
      iv2(rules(R"("monotonicity": [{"name": "r", "column": "c", "direction": "Increasing"}])"),
          "unknown variant `Increasing`, expected " + dirs),
      iv2(rules(R"("monotonicity": [{"name": "r", "column": "c"}])"), "missing field `direction`"),
      // Member errors come before missing members.
      iv2(rules(R"("monotonicity": [{"name": "r", "column": "c", "nulls": 5}])"),
          "invalid type: number, expected string or map"),
      iv2(rules(R"("monotonicity": [{"name": "r", "column": "c", "direction": "increasing", "nulls": "Skip"}])"),
          "unknown variant `Skip`, expected `skip` or `reject`"),
      iv2(rules(R"("monotonicity": [["r", "c"]])"),
          "invalid length 2, expected struct MonotonicityAst with 4 elements"),
      iv2(rules(R"("monotonicity": {})"), "invalid type: map, expected a sequence"),
      iv2(rules(R"("monotonicity": ["x"])"), "invalid type: string \"x\", expected struct MonotonicityAst"),
      iv2(rules(R"("gap_detection": [["g", "c", 1, 0, 0, "skip", 1]])"),
          "invalid length 7, expected fewer elements in array"),
      iv2(rules(R"("gap_detection": [["g", "c"]])"),
          "invalid length 2, expected struct GapDetectionAst with 6 elements"),
      iv2(rules(R"("gap_detection": [{"name": "g", "column": "c", "expected_step": 1, "step": 1}])"),
          "unknown field `step`, expected " + gap_names),
      iv2(rules(R"("gap_detection": [{"name": "g", "column": "c", "expected_step": 1, "max_gaps": 2.0}])"),
          "invalid number"),
      iv2(rules(R"("gap_detection": [{"name": "g", "column": "c", "expected_step": 1, "max_gaps": "2"}])"),
          "invalid type: string \"2\", expected u64"),
      iv2(rules(R"("gap_detection": [{"name": "g", "column": "c", "expected_step": "1"}])"),
          "invalid type: string \"1\", expected f64"),
      iv2(rules(R"("gap_detection": [{"name": "g", "column": "c", "expected_step": 1, "tolerance": null}])"),
          "invalid type: null, expected f64"),
      iv2(rules(R"("gap_detection": [{"name": "g", "column": "c"}])"), "missing field `expected_step`"),
  });
}

// conditional_unique's when goes straight to the compare reader, so the array form refused by the
// row-rule pre-pass is judged here by length: two elements are too few, five too many, and an
// unknown member is listed against the compare names.
TEST(ContractErrors, Version2KeyAndBalanceReaders) {
  // The compare member names in positional order.
  const std::string cmp_names = "one of `left`, `op`, `right`, `nulls`";
  // Mode names and null policies are lowercase only, and a mode map's value must be null.
  run({
      iv2(rules(R"("conditional_unique": [{"name": "u", "columns": ["a"]}])"), "missing field `when`"),
      iv2(rules(R"("conditional_unique": [{"name": "u", "columns": ["a"], "when": null}])"),
          "invalid type: null, expected struct CompareAst"),
      iv2(rules(R"("conditional_unique": [{"name": "u", "columns": ["a"], "when": "x"}])"),
          "invalid type: string \"x\", expected struct CompareAst"),
      iv2(rules(
              R"("conditional_unique": [{"name": "u", "columns": ["a"], "when": {"left": ["a"], "op": "gt", "right": [1], "extra": 1}}])"),
          "unknown field `extra`, expected " + cmp_names),
      iv2(rules(R"("conditional_unique": [{"name": "u", "columns": ["a"], "when": [["a"], "gt"]}])"),
          "invalid length 2, expected struct CompareAst with 4 elements"),
      iv2(rules(R"("conditional_unique": [{"name": "u", "columns": ["a"], "when": [["a"], "gt", [1], "skip", 0]}])"),
          "invalid length 5, expected fewer elements in array"),
      iv2(rules(R"("mutually_exclusive": [{"name": "m", "columns": ["a"], "mode": {"exactly_one": 1}}])"),
          "invalid type: number, expected unit"),
      iv2(rules(R"("mutually_exclusive": [{"name": "m", "columns": ["a"], "mode": "one"}])"),
          "unknown variant `one`, expected `at_most_one` or `exactly_one`"),
      iv2(rules(R"("composite_unique": [{"name": "k", "columns": ["a", "b"], "nulls": "Equal"}])"),
          "unknown variant `Equal`, expected `equal` or `reject`"),
      iv2(rules(R"("composite_unique": [{"name": "k", "column": "a"}])"),
          "unknown field `column`, expected one of `name`, `columns`, `nulls`"),
      iv2(rules(R"("composite_unique": [{"name": "k", "columns": "a"}])"),
          "invalid type: string \"a\", expected a sequence"),
      iv2(rules(R"("composite_unique": [["k"]])"),
          "invalid length 1, expected struct CompositeUniqueAst with 3 elements"),
      iv2(rules(R"("balance_equal": [["b", "l"]])"),
          "invalid length 2, expected struct BalanceEqualAst with 4 elements"),
      iv2(rules(R"("balance_equal": [{"name": "b", "left_column": "l"}])"), "missing field `right_column`"),
      iv2(rules(R"("max_dominant_value_ratio": [{"name": "d", "column": "c"}])"), "missing field `max`"),
      iv2(rules(R"("max_dominant_value_ratio": {})"), "invalid type: map, expected a sequence"),
      iv2(rules(R"("max_dominant_value_ratio": [["d", "c"]])"),
          "invalid length 2, expected struct DominantValueAst with 3 elements"),
      iv2(rules(R"("row_count_delta": [["d", "ref", 0.5]])"),
          "invalid length 3, expected struct RowCountDeltaAst with 4 elements"),
      iv2(rules(R"("row_count_delta": [{"name": "d"}])"), "missing field `against_reference`"),
      iv2(rules(R"("row_count_delta": [{"name": "d", "against_reference": "r", "min_ratio": "0.5"}])"),
          "invalid type: string \"0.5\", expected f64"),
  });
}

// Document checks run after reading, in a fixed order: row rule names, row rule shape, ratio
// ranges, composite uniqueness, then references. Within each ratio range the bounds must be finite
// and between zero and one before min is compared with max, and entries are taken in map order.
TEST(ContractErrors, Version2DocumentChecks) {
  // A valid compare rule named a, written twice to make a duplicate.
  const std::string cmp_rule = R"({"name": "a", "compare": )" + kCmp + "}";
  // A valid when and assert pair as member text.
  const std::string cond = R"("when": )" + kCmp + R"(, "assert": )" + kAssert;
  // In {"b": {"min": 0.9, "max": 0.1}, "a": {"max": 1.01}}, a's bound fault is reported rather
  // than b's order fault, because a is reached first. Infinite bounds from 1e400 and -1e400 fail
  // as not finite. A repeated composite_unique name passes, and that rule fails on its single
  // column. Reference checks run name, reference dataset, local columns, equal lengths, repeated
  // local column, then repeated reference column.
  run({
      {row(cmp_rule + ", " + cmp_rule), kDup, "Row rule name `a` is empty or duplicated", "$.row_rules[1].name"},
      {row(R"({"name": "", "compare": )" + kCmp + "}"), kDup, "Row rule name `` is empty or duplicated",
       "$.row_rules[0].name"},
      // The name check comes before the shape check of the same rule.
      {row(cmp_rule + R"(, {"name": "a"})"), kDup, "Row rule name `a` is empty or duplicated", "$.row_rules[1].name"},
      {row(R"({"name": "r"})"), kJson, kShape, "$.row_rules[0]"},
      {row(R"({"name": "r", "when": )" + kCmp + "}"), kJson, kShape, "$.row_rules[0]"},
      {row(R"({"name": "r", "assert": )" + kAssert + "}"), kJson, kShape, "$.row_rules[0]"},
      // compare beside when or assert would leave them unenforced: refused.
      {row(R"({"name": "r", "compare": )" + kCmp + R"(, "assert": )" + kAssert + "}"), kJson, kShape, "$.row_rules[0]"},
      {row(R"({"name": "r", "compare": )" + kCmp + R"(, "when": )" + kCmp + "}"), kJson, kShape, "$.row_rules[0]"},
      {row(R"({"name": "r", "compare": )" + kCmp + ", " + cond + "}"), kJson, kShape, "$.row_rules[0]"},
      {row(cmp_rule + R"(, {"name": "b", )" + cond + R"(}, {"name": "c"})"), kJson, kShape, "$.row_rules[2]"},
      // Ratio ranges: null_ratio first, then distinct_ratio, each in map order.
      {rules(R"("null_ratio": {"a": {"min": 1.5}})"), kRatio, kRatioBounds, "$.dataset_rules.null_ratio.a.min"},
      {rules(R"("null_ratio": {"a": {"max": 1e400}})"), kRatio, kRatioBounds, "$.dataset_rules.null_ratio.a.max"},
      {rules(R"("null_ratio": {"a": {"max": -0.1}})"), kRatio, kRatioBounds, "$.dataset_rules.null_ratio.a.max"},
      {rules(R"("null_ratio": {"a": {"min": -1e400}})"), kRatio, kRatioBounds, "$.dataset_rules.null_ratio.a.min"},
      {rules(R"("null_ratio": {"a": {"min": 0.5, "max": 0.2}})"), kRatio, "Ratio minimum exceeds maximum",
       "$.dataset_rules.null_ratio.a"},
      {rules(R"("null_ratio": {"a b": {"min": 2}})"), kRatio, kRatioBounds, "$.dataset_rules.null_ratio.a b.min"},
      {rules(R"("distinct_ratio": {"a": {"min": 2}}, "null_ratio": {"z": {"max": 2}})"), kRatio, kRatioBounds,
       "$.dataset_rules.null_ratio.z.max"},
      {rules(R"("distinct_ratio": {"b": {"min": 0.9, "max": 0.1}, "a": {"max": 1.01}})"), kRatio, kRatioBounds,
       "$.dataset_rules.distinct_ratio.a.max"},
      // Row rules are checked before the ratio ranges.
      {v2(R"("row_rules": [{"name": "r"}], "dataset_rules": {"null_ratio": {"a": {"min": 2}}})"), kJson, kShape,
       "$.row_rules[0]"},
      {rules(R"("composite_unique": [{"name": "k", "columns": ["a", "b"]}, {"name": "k", "columns": ["a"]}])"), kJson,
       "Composite uniqueness requires at least two columns", "$.dataset_rules.composite_unique[1].columns"},
      {rules(R"("composite_unique": [["k", []]])"), kJson, "Composite uniqueness requires at least two columns",
       "$.dataset_rules.composite_unique[0].columns"},
      // Ratio ranges before composite uniqueness, composite before references.
      {rules(R"("composite_unique": [["k", ["a"]]], "null_ratio": {"a": {"min": 2}})"), kRatio, kRatioBounds,
       "$.dataset_rules.null_ratio.a.min"},
      {rules(R"("composite_unique": [["k", ["a"]]], "references": [["", [], "", []]])"), kJson,
       "Composite uniqueness requires at least two columns", "$.dataset_rules.composite_unique[0].columns"},
      {rules(R"("references": [["r", ["a"], "ref", ["x"]], ["r", ["a"], "ref", ["x"]]])"), kDup,
       "Reference rule name `r` is empty or duplicated", "$.dataset_rules.references[1].name"},
      {rules(R"("references": [["", [], "", []]])"), kDup, "Reference rule name `` is empty or duplicated",
       "$.dataset_rules.references[0].name"},
      {rules(R"("references": [["r", [], "", []]])"), kJson,
       "A reference rule must name the reference dataset it binds to", "$.dataset_rules.references[0].reference"},
      {rules(R"("references": [["r", [], "ref", []]])"), kJson,
       "A reference rule requires at least one local key column", "$.dataset_rules.references[0].columns"},
      {rules(R"("references": [["r", ["a", "b"], "ref", ["x"]]])"), kJson,
       "A reference rule pairs key columns by position, so both sides need equal lengths",
       "$.dataset_rules.references[0].reference_columns"},
      {rules(R"("references": [["r", ["a", "a"], "ref", ["x", "x"]]])"), kJson,
       "A reference key repeats a local column", "$.dataset_rules.references[0].columns"},
      {rules(R"("references": [["r", ["a", "b"], "ref", ["x", "x"]]])"), kJson,
       "A reference key repeats a reference column", "$.dataset_rules.references[0].reference_columns"},
  });
}

// Text faults carry ContractInvalidJson, a message giving the position as line and column, and no
// path.
TEST(ContractErrors, MalformedText) {
  struct TextCase {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Invalid contract JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"version": "corbelwick.contract.v1"}})", "Invalid contract JSON: trailing characters at line 1 column 38"},
      {R"({"version": "corbelwick.contract.v1",})", "Invalid contract JSON: trailing comma at line 1 column 38"},
  };
  // Each text goes through parse_contract_document, so these are the only cases in the file that
  // reach the text reader.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_contract_document(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::ContractInvalidJson);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(e.path().has_value());
    }
  }
  // The text reader's nesting limit applies to contracts too.
  std::string deep =
      R"({"version": "corbelwick.contract.v2", "x": )" + std::string(127, '[') + std::string(127, ']') + "}";
  // The document object plus 127 nested arrays exceeds the limit; only the substring is checked,
  // so the rest of the message is not pinned.
  try {
    parse_contract_document(deep);
    ADD_FAILURE() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_NE(e.message().find("recursion limit exceeded"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace cw::contract
