// Contract documents: version dispatch, the document checks of both
// versions, and the conversion of reader errors into contract errors.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "contract/read.h"
#include "json/parse.h"
#include "json/read.h"
#include "lib/text.h"

namespace cw::contract {

using json::Captured;
using json::ReaderError;
using json::Value;

namespace {

// The members each object may have, sorted: searched by bisection.
constexpr std::array<std::string_view, 3> kV1DocumentFields = {"columns", "max_findings", "version"};
// Each list is searched by std::binary_search in first_unknown_member, so it has to stay in
// ascending byte order. A name added out of order fails the static_assert below.
constexpr std::array<std::string_view, 8> kV1ColumnFields = {"allowed",  "max",     "min",      "nan",
                                                             "not_null", "pattern", "required", "unique"};

// Top-level members a version 2 document may have. `status` and `suggested_from` are allowed here,
// while parse_contract_v1 rejects `status` with its own message.
constexpr std::array<std::string_view, 7> kV2DocumentFields = {"columns", "dataset_rules",  "max_findings", "row_rules",
                                                               "status",  "suggested_from", "version"};
constexpr std::array<std::string_view, 11> kV2ColumnFields = {
    "allowed", "max", "max_length", "min", "min_length", "nan", "not_null", "pattern", "required", "type", "unique"};
// The `assert` member is checked against kV2AssertFields, and `compare` and `when` against
// kV2CompareFields, in v2_prepass.
constexpr std::array<std::string_view, 4> kV2RowRuleFields = {"assert", "compare", "name", "when"};
// Shared by `compare` and `when`, so a condition accepts exactly the members a comparison does.
constexpr std::array<std::string_view, 4> kV2CompareFields = {"left", "nulls", "op", "right"};
constexpr std::array<std::string_view, 7> kV2AssertFields = {"allowed", "column",   "max",    "min",
                                                             "nan",     "not_null", "pattern"};
// Turns an unsorted list into a compile error. Otherwise the bisection could silently miss an
// allowed name and report it as an unknown field.
static_assert(std::is_sorted(kV1DocumentFields.begin(), kV1DocumentFields.end()) &&
              std::is_sorted(kV1ColumnFields.begin(), kV1ColumnFields.end()) &&
              std::is_sorted(kV2DocumentFields.begin(), kV2DocumentFields.end()) &&
              std::is_sorted(kV2ColumnFields.begin(), kV2ColumnFields.end()) &&
              std::is_sorted(kV2RowRuleFields.begin(), kV2RowRuleFields.end()) &&
              std::is_sorted(kV2CompareFields.begin(), kV2CompareFields.end()) &&
              std::is_sorted(kV2AssertFields.begin(), kV2AssertFields.end()));

// Every fault of this file leaves through EngineError::contract, with an optional JSON path.
EngineError contract_error(ErrorCode code, std::string message, std::optional<std::string> path) {
  return EngineError::contract(code, std::move(message), std::move(path));
}

// Used only where version 2 needs an object. Version 1 columns get the more specific
// column_rules_not_object_error instead.
EngineError expected_object(std::string path) {
  return contract_invalid_json_error("Expected a JSON object", std::move(path));
}

// The first member of `object` whose name is not in `allowed`, or null.
const json::Member* first_unknown_member(const Value& object, std::span<const std::string_view> allowed) {
  // Members are visited in the order members() yields them, and only the first unknown one is
  // returned. Later unknown members go unreported.
  for (const json::Member& m : object.members()) {
    if (!std::binary_search(allowed.begin(), allowed.end(), m.name)) return &m;
  }
  // Also the result for an object with no members.
  return nullptr;
}

EngineError unknown_field_error(const std::string& name, std::string path) {
  return contract_error(ErrorCode::ContractUnknownField, "Unknown contract field `" + name + "`", std::move(path));
}

// The syntax tree that `read` makes of a document the checks before it
// passed: a reader failure is "{failure_prefix}{failure}", a tree of
// another version `wrong_version` at "$.version".
template <class Ast>
Ast read_document_ast(const Value& document, Ast (*read)(const Value&), std::string_view failure_prefix,
                      ContractVersion version, const char* wrong_version) {
  // Default-constructed and then assigned, so Ast must support both.
  Ast ast;
  try {
    ast = read(document);
  } catch (const ReaderError& e) {
    // Reader failures carry no JSON path, only the prefixed display text, for example "Invalid V2
    // contract value: " followed by e.display().
    throw contract_invalid_json_error(std::string(failure_prefix) + e.display(), std::nullopt);
  }
  // Runs only after a successful read. The version of the produced tree is compared, and a
  // mismatch is reported at "$.version" with the caller's text.
  if (ast.version != version) throw contract_invalid_json_error(wrong_version, "$.version");
  return ast;
}

// --- version 1 -----------------------------------------------------------------

ContractAst parse_contract_v1(const Value& document) {
  // Checked before the unknown-field pass. A V1 document carrying `status` therefore gets this
  // hint at "$.version" rather than a plain unknown-field error at "$.status".
  if (document.find("status") != nullptr) {
    throw contract_error(ErrorCode::ContractUnknownField,
                         "The field `status` belongs to V2: set version to \"corbelwick.contract.v2\"; "
                         "omitted Python versions default to V1",
                         "$.version");
  }
  check_contract_fields_v1(document, kV1DocumentFields, "$");
  // `columns` is optional. When it is present, each column's members are checked before any reader
  // runs.
  if (const Value* columns = document.find("columns")) {
    if (!columns->is_object()) {
      throw contract_invalid_json_error("Contract field `columns` must be a JSON object", "$.columns");
    }
    for (const json::Member& column : columns->members()) {
      // join_json_path decides the quoting of the name, unlike version 2, which appends names
      // unchanged.
      std::string path = join_json_path("$.columns", column.name);
      if (!column.value.is_object()) throw column_rules_not_object_error(path, column.name);
      check_contract_fields_v1(column.value, kV1ColumnFields, path);
    }
  }
  // Reached only when every member name passed, so reader failures here concern values rather than
  // unknown fields.
  return read_document_ast(document, read_contract_ast, "Invalid contract value: ", ContractVersion::V1,
                           "ContractAst accepts only corbelwick.contract.v1; use ContractDocument for V2");
}

// --- version 2: pre-pass -------------------------------------------------------

void check_compare_or_assert(const Value& rule, const std::string& rule_path, std::string_view member,
                             std::span<const std::string_view> allowed) {
  // An absent member is accepted here. Which combination of compare, when and assert must be
  // present is enforced after reading, by v2_row_rule_checks.
  const Value* value = rule.find(member);
  if (value == nullptr) return;
  std::string path = rule_path + "." + std::string(member);
  if (!value->is_object()) throw expected_object(path);
  check_contract_fields_v2(*value, allowed, path);
}

void v2_prepass(const Value& document) {
  // The caller parse_contract_v2 has already rejected a non-object document, so members() is valid
  // here.
  check_contract_fields_v2(document, kV2DocumentFields, "$");
  if (const Value* columns = document.find("columns")) {
    if (!columns->is_object()) throw expected_object("$.columns");
    for (const json::Member& column : columns->members()) {
      // The name is inserted as is, e.g. column "a b" gives "$.columns.a b".
      std::string path = "$.columns." + column.name;
      if (!column.value.is_object()) throw expected_object(path);
      check_contract_fields_v2(column.value, kV2ColumnFields, path);
    }
  }
  if (const Value* rules = document.find("row_rules")) {
    // Unlike `columns`, a wrong kind here gets its own message rather than "Expected a JSON
    // object".
    if (!rules->is_array()) throw contract_invalid_json_error("row_rules must be an array", "$.row_rules");
    // Paths carry the index, e.g. the third rule is "$.row_rules[2]". The first faulty rule stops
    // the pass.
    for (std::size_t i = 0; i < rules->items().size(); ++i) {
      const Value& rule = rules->items()[i];
      std::string path = "$.row_rules[" + std::to_string(i) + "]";
      if (!rule.is_object()) throw expected_object(path);
      check_contract_fields_v2(rule, kV2RowRuleFields, path);
      check_compare_or_assert(rule, path, "compare", kV2CompareFields);
      check_compare_or_assert(rule, path, "when", kV2CompareFields);
      check_compare_or_assert(rule, path, "assert", kV2AssertFields);
    }
  }
}

// --- version 2: column-type diagnostic -------------------------------------------

// Reads the members after a type tag and returns the error text they give,
// or nothing when they read.
template <class Members>
std::optional<std::string> members_error(std::size_t tag, const Members& members) {
  // Only the outcome matters and the read value is discarded. Tag 0 selects decimal128; any other
  // tag is read as timestamp.
  try {
    if (tag == 0) {
      read_decimal128_members(members);
    } else {
      read_timestamp_members(members);
    }
    return std::nullopt;
  } catch (const ReaderError& e) {
    // The bare message, without the prefix that display adds, because the caller wraps it in its
    // own sentence.
    return e.message();
  }
}

// Why a "type" value does not read, as specifically as the value allows.
std::string type_failure_text(const Value& v) {
  // A ReaderError thrown anywhere in the switch, including from read_type_tag_from_value or
  // read_primitive_type_ast, ends up as the returned text in the outer catch.
  try {
    switch (v.kind()) {
      // An unknown primitive name throws and its message is returned. A name that reads falls
      // through to the untagged message at the end.
      case Value::Kind::String: read_primitive_type_ast(v.as_string()); break;
      case Value::Kind::Bool: return json::invalid_type(json::describe(v), kParameterizedTypeExpect).message();
      case Value::Kind::Number: {
        // When describe_captured_number gives a description, the number is reported as a wrong
        // type. Otherwise the fault is the missing `name`.
        auto found = json::describe_captured_number(v.number_text());
        if (found) return json::invalid_type(*found, kParameterizedTypeExpect).message();
        return json::missing_field("name").message();
      }
      case Value::Kind::Array: {
        const auto& items = v.items();
        // An empty array has no tag element, so it is reported like an object without `name`.
        if (items.empty()) return json::missing_field("name").message();
        // Array form: element 0 is the tag and the remaining elements are captured as the
        // variant's members.
        std::size_t tag = read_type_tag_from_value(items[0]);
        TypeMemberSeq rest;
        for (std::size_t i = 1; i < items.size(); ++i) rest.push_back(json::capture(items[i]));
        if (auto text = members_error(tag, rest)) return *text;
        break;
      }
      case Value::Kind::Object: {
        const Value* name = v.find("name");
        if (name == nullptr) return json::missing_field("name").message();
        std::size_t tag = read_type_tag_from_value(*name);
        TypeMemberPairs rest;
        for (const json::Member& m : v.members()) {
          if (m.name == "name") continue;
          // Only the members the variant reads are looked at.
          bool used =
              tag == 0 ? (m.name == "precision" || m.name == "scale") : (m.name == "timezone" || m.name == "unit");
          if (used) rest.emplace_back(m.name, json::capture(m.value));
        }
        if (auto text = members_error(tag, rest)) return *text;
        break;
      }
      // A null type is never passed in by v2_column_types, which skips it. Here it gets the
      // generic untagged message.
      case Value::Kind::Null: break;
    }
  } catch (const ReaderError& e) {
    return e.message();
  }
  // Nothing more specific to say.
  return json::untagged("TypeAst").message();
}

// Returns a suffix beginning with a space, or an empty view for non-strings and names without
// advice. For example, the string "integer" adds the int64 advice.
std::string_view type_hint(const Value& v) {
  if (!v.is_string()) return "";
  const std::string& s = v.as_string();
  if (s == "string") return " Use `utf8` for Arrow strings.";
  if (s == "integer") return " Choose the Arrow width explicitly, for example `int64`.";
  if (s == "timestamp") return " Use an object with name, unit and optional timezone.";
  if (s == "decimal128") return " Use an object with name, precision and scale.";
  return "";
}

// Relies on v2_prepass having run, which guarantees that `columns` and each column value are
// objects before find is called on them.
void v2_column_types(const Value& document) {
  const Value* columns = document.find("columns");
  if (columns == nullptr) return;
  for (const json::Member& column : columns->members()) {
    const Value* type = column.value.find("type");
    // A missing or null `type` is not checked.
    if (type == nullptr || type->is_null()) continue;
    try {
      // The reader's own error is discarded. On failure the message is rebuilt by
      // type_failure_text to be as specific as the value allows.
      read_type_ast(*type);
      continue;
    } catch (const ReaderError&) {}
    // The same quoted name appears in the message and in the bracketed path, which differs from
    // the dot form used by v2_prepass.
    std::string name = text::quoted(column.name);
    std::string message =
        "Column " + name + ", field `type`: " + type_failure_text(*type) + "." + std::string(type_hint(*type));
    // Thrown for the first failing column, so columns after it are not examined.
    throw contract_error(ErrorCode::ContractInvalidType, std::move(message), "$.columns[" + name + "].type");
  }
}

// --- version 2: document-level checks --------------------------------------------

// Calls check(rule, path) for each rule of `rules`, at "{base}[i]", once
// its name is known to be neither empty nor taken by an earlier rule.
template <class Rule, class Check>
void check_named_rules(const std::vector<Rule>& rules, const std::string& base, std::string_view what, Check&& check) {
  // Names seen so far. A rule passes only if its name is non-empty and not used by an earlier rule
  // of the same list.
  std::set<std::string> names;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    const std::string path = base + "[" + std::to_string(i) + "]";
    // An empty name short-circuits before insert, so it is never recorded. A second rule named
    // like the first fails at, e.g., "$.row_rules[1].name".
    if (rule.name.empty() || !names.insert(rule.name).second) {
      throw contract_error(ErrorCode::ContractDuplicateRule,
                           std::string(what) + " name `" + rule.name + "` is empty or duplicated", path + ".name");
    }
    // The per-rule check runs only after that rule's name passed, and before the next rule's name
    // is looked at.
    check(rule, path);
  }
}

void v2_row_rule_checks(const ContractAstV2& ast) {
  check_named_rules(ast.row_rules, "$.row_rules", "Row rule", [](const RowRuleAst& rule, const std::string& path) {
    // Either a comparison rule or a conditional rule, never a mixture: a
    // `when` or `assert` beside `compare` would otherwise be silently ignored.
    bool comparison = rule.compare && !rule.when && !rule.assertion;
    // For example, `when` without `assert`, or `compare` together with `when`, satisfies neither
    // form and is rejected at the rule's path.
    bool conditional = !rule.compare && rule.when && rule.assertion;
    if (!comparison && !conditional) {
      throw contract_invalid_json_error("A row rule must contain either compare or both when and assert", path);
    }
  });
}

void v2_ratio_checks(const DatasetRulesAst& rules) {
  // Column names are appended unquoted, e.g. "$.dataset_rules.null_ratio.price".
  for (const auto& [column, range] : rules.null_ratio) {
    check_ratio_range(range, "$.dataset_rules.null_ratio." + column);
  }
  for (const auto& [column, range] : rules.distinct_ratio) {
    check_ratio_range(range, "$.dataset_rules.distinct_ratio." + column);
  }
}

void v2_composite_checks(const DatasetRulesAst& rules) {
  for (std::size_t i = 0; i < rules.composite_unique.size(); ++i) {
    // Zero or one column fails, and the path points at the first such rule's `columns`.
    if (rules.composite_unique[i].columns.size() < 2) {
      throw contract_invalid_json_error("Composite uniqueness requires at least two columns",
                                        "$.dataset_rules.composite_unique[" + std::to_string(i) + "].columns");
    }
  }
}

bool has_repeat(const std::vector<std::string>& names) {
  // Views into `names`, which outlives the set, so no copies are made.
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    if (!seen.insert(n).second) return true;
  }
  return false;
}

// One reference rule, whose name check_named_rules has checked.
void check_reference(const ReferenceAst& ref, const std::string& path) {
  // The checks run in a fixed order, and the first failure wins. Once `columns` is non-empty and
  // the lengths match, `reference_columns` is non-empty too. For example, columns [a, b] against
  // [x] fails at ".reference_columns".
  if (ref.reference.empty()) {
    throw contract_invalid_json_error("A reference rule must name the reference dataset it binds to",
                                      path + ".reference");
  }
  if (ref.columns.empty()) {
    throw contract_invalid_json_error("A reference rule requires at least one local key column", path + ".columns");
  }
  if (ref.columns.size() != ref.reference_columns.size()) {
    throw contract_invalid_json_error(
        "A reference rule pairs key columns by position, so both sides need equal lengths",
        path + ".reference_columns");
  }
  if (has_repeat(ref.columns)) {
    throw contract_invalid_json_error("A reference key repeats a local column", path + ".columns");
  }
  if (has_repeat(ref.reference_columns)) {
    throw contract_invalid_json_error("A reference key repeats a reference column", path + ".reference_columns");
  }
}

void v2_reference_checks(const DatasetRulesAst& rules) {
  // Duplicate or empty names are checked across all reference rules before each rule's own checks.
  check_named_rules(rules.references, "$.dataset_rules.references", "Reference rule", check_reference);
}

}  // namespace

// ===========================================================================

EngineError contract_invalid_json_error(std::string message, std::optional<std::string> path) {
  // The code shared by every structural fault; type, ratio, duplicate and unknown-field faults use
  // their own codes.
  return contract_error(ErrorCode::ContractInvalidJson, std::move(message), std::move(path));
}

EngineError column_rules_not_object_error(std::string path, std::string_view name) {
  return contract_invalid_json_error("Rules for column `" + std::string(name) + "` must be a JSON object",
                                     std::move(path));
}

// Version 1 paths quote names that are no identifiers; version 2 paths
// insert every name as it is.
void check_contract_fields_v1(const Value& object, std::span<const std::string_view> allowed, std::string_view base) {
  // Only the first unknown member is reported, at a path built by join_json_path.
  if (const json::Member* m = first_unknown_member(object, allowed)) {
    throw unknown_field_error(m->name, join_json_path(base, m->name));
  }
}

void check_contract_fields_v2(const Value& object, std::span<const std::string_view> allowed, std::string_view base) {
  // The path is the base, a dot and the raw name, e.g. "$.columns.a.bogus".
  if (const json::Member* m = first_unknown_member(object, allowed)) {
    throw unknown_field_error(m->name, std::string(base) + "." + m->name);
  }
}

void check_ratio_range(const RatioRangeAst& range, std::string_view base) {
  // isfinite rejects NaN and both infinities. Zero and one themselves are allowed.
  auto in_range = [](double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; };
  const char* bounds = "Ratio bounds must be finite values between zero and one";
  // Each bound is range-checked before the two are compared. With min 1.5 and max 0.2, the fault
  // is reported at ".min".
  if (range.min && !in_range(*range.min)) {
    throw contract_error(ErrorCode::ContractInvalidRatio, bounds, std::string(base) + ".min");
  }
  if (range.max && !in_range(*range.max)) {
    throw contract_error(ErrorCode::ContractInvalidRatio, bounds, std::string(base) + ".max");
  }
  // Equal bounds such as 0.5 and 0.5 pass. Only a strictly larger minimum fails, at the base path
  // itself.
  if (range.min && range.max && *range.min > *range.max) {
    throw contract_error(ErrorCode::ContractInvalidRatio, "Ratio minimum exceeds maximum", std::string(base));
  }
}

ContractAstV2 parse_contract_v2(const Value& document) {
  // Needed because this function is also declared for direct use: parse_contract_value only calls
  // it for objects.
  if (!document.is_object()) throw expected_object("$");
  // The order matters. Member names and shapes come first, column types need the object shapes the
  // pre-pass ensured, the reader comes third, and the semantic checks run on the read tree.
  v2_prepass(document);
  v2_column_types(document);
  ContractAstV2 ast =
      read_document_ast(document, read_contract_ast_v2, "Invalid V2 contract value: ", ContractVersion::V2,
                        "V2 contract has an incompatible version");
  v2_row_rule_checks(ast);
  v2_ratio_checks(ast.dataset_rules);
  v2_composite_checks(ast.dataset_rules);
  v2_reference_checks(ast.dataset_rules);
  return ast;
}

ContractDocument parse_contract_value(const Value& document) {
  // A non-object document has no version, so it gets the same error as a missing or non-string
  // version.
  const Value* version = document.is_object() ? document.find("version") : nullptr;
  if (version == nullptr || !version->is_string()) {
    throw contract_invalid_json_error(
        "Contract version must be a string: use \"corbelwick.contract.v1\" or \"corbelwick.contract.v2\" "
        "(not a number)",
        "$.version");
  }
  const std::string& name = version->as_string();
  // Only an exact match of a version name is accepted. Any other string is reported as unsupported
  // at "$.version".
  if (name == contract_version_name(ContractVersion::V2)) return ContractDocument{parse_contract_v2(document)};
  if (name == contract_version_name(ContractVersion::V1)) return ContractDocument{parse_contract_v1(document)};
  throw contract_invalid_json_error("Unsupported contract version `" + name + "`", "$.version");
}

Value parse_contract_json(std::string_view contract_json) {
  try {
    // Text syntax faults become contract errors with no JSON path.
    return json::parse(contract_json);
  } catch (const ReaderError& e) {
    throw contract_invalid_json_error("Invalid contract JSON: " + e.display(), std::nullopt);
  }
}

ContractDocument parse_contract_document(std::string_view contract_json) {
  // Text parsing comes first and its failure stops before any version dispatch.
  return parse_contract_value(parse_contract_json(contract_json));
}

}  // namespace cw::contract
