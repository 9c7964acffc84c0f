// Strict record readers of the contract syntax tree. Every reader throws
// json::ReaderError; the document readers (read_document.cpp) turn those
// into contract errors.
#include <array>
#include <utility>

#include "contract/read.h"
#include "json/read.h"

namespace cw::contract {

using json::Captured;
using json::Field;
using json::Presence;
using json::ReaderError;
using json::Value;

namespace {

constexpr std::array<std::string_view, 2> kVersionNames = {"corbelwick.contract.v1",
                                                           "corbelwick.contract.v2"};
constexpr std::array<std::string_view, 2> kStatusNames = {"active", "draft"};
constexpr std::array<std::string_view, 2> kNanNames = {"reject", "allow"};
constexpr std::array<std::string_view, kPrimitiveTypeCount> kPrimitiveNames = {
    "boolean", "int8",    "int16",   "int32",  "int64",      "uint8",     "uint16",
    "uint32",  "uint64",  "float32", "float64", "date32",    "date64",    "utf8",
    "large_utf8", "utf8_view", "binary", "large_binary", "binary_view",
};
constexpr std::array<std::string_view, 2> kTypeTags = {"decimal128", "timestamp"};
constexpr std::array<std::string_view, 4> kUnitNames = {"s", "ms", "us", "ns"};
constexpr std::array<std::string_view, 6> kCompareOpNames = {"eq", "ne", "lt", "lte", "gt", "gte"};
constexpr std::array<std::string_view, 3> kCompareNullsNames = {"skip", "fail", "equal"};
constexpr std::array<std::string_view, 2> kSkipRejectNames = {"skip", "reject"};
constexpr std::array<std::string_view, 2> kEqualRejectNames = {"equal", "reject"};
constexpr std::array<std::string_view, 2> kExclusiveModeNames = {"at_most_one", "exactly_one"};
constexpr std::array<std::string_view, 4> kDirectionNames = {"increasing", "strictly_increasing",
                                                             "decreasing", "strictly_decreasing"};

constexpr std::string_view kParameterizedExpect = "internally tagged enum ParameterizedTypeAst";
constexpr std::string_view kDecimalRecord = "struct variant ParameterizedTypeAst::Decimal128 with 2 elements";
constexpr std::string_view kTimestampRecord = "struct variant ParameterizedTypeAst::Timestamp with 2 elements";

template <class E, std::size_t N>
E read_enum_as(const Value& v, const std::array<std::string_view, N>& names) {
  return static_cast<E>(json::read_enum(v, std::span<const std::string_view>(names)));
}

std::string string_of(const Value& v) { return json::read_string(v); }

// --- column types ----------------------------------------------------------

PrimitiveTypeAst primitive_from_captured(const Captured& c) {
  return static_cast<PrimitiveTypeAst>(json::read_enum(c, kPrimitiveNames));
}

std::optional<std::string> timezone_from_captured(const Captured& c) {
  if (c.kind == Captured::Kind::Null) return std::nullopt;
  return json::read_string(c);
}

TimestampUnitAst unit_from_captured(const Captured& c) {
  return static_cast<TimestampUnitAst>(json::read_enum(c, kUnitNames, /*allow_empty_object=*/true));
}

// The tag of a captured type object: strings by name, 0 and 1 by index.
std::size_t tag_from_captured(const Captured& c) {
  switch (c.kind) {
    case Captured::Kind::String:
      for (std::size_t i = 0; i < kTypeTags.size(); ++i) {
        if (kTypeTags[i] == c.text) return i;
      }
      throw json::unknown_variant(c.text, kTypeTags);
    case Captured::Kind::Unsigned:
      if (c.u < kTypeTags.size()) return static_cast<std::size_t>(c.u);
      throw json::invalid_value(json::describe(c), "variant index 0 <= i < 2");
    default:
      throw json::invalid_type(json::describe(c), "variant identifier");
  }
}

template <class Members>
ParameterizedTypeAst parameterized_members(std::size_t tag, const Members& members) {
  if (tag == 0) return read_decimal128_members(members);
  return read_timestamp_members(members);
}

ParameterizedTypeAst parameterized_from_captured(const Captured& c) {
  if (c.kind == Captured::Kind::Array) {
    if (c.items.empty()) throw json::missing_field("name");
    std::size_t tag = tag_from_captured(c.items[0]);
    TypeMemberSeq rest(c.items.begin() + 1, c.items.end());
    return parameterized_members(tag, rest);
  }
  if (c.is_object_like()) {
    auto members = c.object_members();
    const Captured* name = nullptr;
    TypeMemberPairs rest;
    for (auto& [key, value] : members) {
      if (key == "name") {
        name = &value;
      } else {
        rest.emplace_back(key, value);
      }
    }
    if (name == nullptr) throw json::missing_field("name");
    return parameterized_members(tag_from_captured(*name), rest);
  }
  throw json::invalid_type(json::describe(c), kParameterizedExpect);
}

// --- operands ----------------------------------------------------------------

// {"column": "<text>"} or ["<text>"]
std::optional<ColumnOperandAst> column_operand(const Captured& c) {
  if (c.kind == Captured::Kind::Object && c.members.size() == 1 && c.members[0].first == "column" &&
      c.members[0].second.kind == Captured::Kind::String) {
    return ColumnOperandAst{c.members[0].second.text};
  }
  if (c.kind == Captured::Kind::Array && c.items.size() == 1 &&
      c.items[0].kind == Captured::Kind::String) {
    return ColumnOperandAst{c.items[0].text};
  }
  return std::nullopt;
}

// {"literal": <any>} or [<any>]
std::optional<LiteralOperandAst> literal_operand(const Captured& c) {
  if (c.kind == Captured::Kind::Object && c.members.size() == 1 && c.members[0].first == "literal") {
    return LiteralOperandAst{json::to_value(c.members[0].second)};
  }
  if (c.kind == Captured::Kind::Array && c.items.size() == 1) {
    return LiteralOperandAst{json::to_value(c.items[0])};
  }
  return std::nullopt;
}

// --- generic list helpers ----------------------------------------------------

template <class T, class F>
std::vector<T> list_of(const Value& v, F element) {
  return json::read_list<T>(v, element);
}

}  // namespace

// ===========================================================================
// Column types

PrimitiveTypeAst read_primitive_type_ast(std::string_view name) {
  for (std::size_t i = 0; i < kPrimitiveNames.size(); ++i) {
    if (kPrimitiveNames[i] == name) return static_cast<PrimitiveTypeAst>(i);
  }
  throw json::unknown_variant(name, kPrimitiveNames);
}

std::size_t read_type_tag_from_value(const Value& v) {
  if (!v.is_string()) throw json::invalid_type(v, "variant identifier");
  for (std::size_t i = 0; i < kTypeTags.size(); ++i) {
    if (kTypeTags[i] == v.as_string()) return i;
  }
  throw json::unknown_variant(v.as_string(), kTypeTags);
}

Decimal128TypeAst read_decimal128_members(const TypeMemberSeq& members) {
  Decimal128TypeAst out;
  if (members.empty()) throw json::invalid_length(0, kDecimalRecord);
  out.precision = json::read_u8(members[0]);
  if (members.size() < 2) throw json::invalid_length(1, kDecimalRecord);
  out.scale = json::read_i8(members[1]);
  if (members.size() > 2) throw json::invalid_length(members.size(), "2 elements in sequence");
  return out;
}

Decimal128TypeAst read_decimal128_members(const TypeMemberPairs& members) {
  Decimal128TypeAst out;
  bool precision = false, scale = false;
  for (const auto& [name, value] : members) {
    if (name == "precision") {
      out.precision = json::read_u8(value);
      precision = true;
    } else if (name == "scale") {
      out.scale = json::read_i8(value);
      scale = true;
    }
  }
  if (!precision) throw json::missing_field("precision");
  if (!scale) throw json::missing_field("scale");
  return out;
}

TimestampTypeAst read_timestamp_members(const TypeMemberSeq& members) {
  TimestampTypeAst out;
  if (members.empty()) throw json::invalid_length(0, kTimestampRecord);
  out.unit = unit_from_captured(members[0]);
  if (members.size() >= 2) out.timezone = timezone_from_captured(members[1]);
  if (members.size() > 2) throw json::invalid_length(members.size(), "2 elements in sequence");
  return out;
}

TimestampTypeAst read_timestamp_members(const TypeMemberPairs& members) {
  TimestampTypeAst out;
  bool unit = false;
  for (const auto& [name, value] : members) {
    if (name == "timezone") {
      out.timezone = timezone_from_captured(value);
    } else if (name == "unit") {
      out.unit = unit_from_captured(value);
      unit = true;
    }
  }
  if (!unit) throw json::missing_field("unit");
  return out;
}

TypeAst read_type_ast(const Value& v) {
  // Untagged: whatever goes wrong, the one error text is the untagged one.
  try {
    Captured c = json::capture(v);
    try {
      return primitive_from_captured(c);
    } catch (const ReaderError&) {
    }
    return parameterized_from_captured(c);
  } catch (const ReaderError&) {
    throw json::untagged("TypeAst");
  }
}

// ===========================================================================
// Bounds and NaN policy

std::optional<BoundAst> read_optional_bound(const Value& v) {
  if (v.is_null()) return std::nullopt;
  Captured c = json::capture(v);  // a capture failure is reported as it stands
  switch (c.kind) {
    case Captured::Kind::Unsigned:
    case Captured::Kind::Signed:
    case Captured::Kind::Float:
    case Captured::Kind::RawNumber:
      return BoundAst{BoundAst::Kind::Number, json::to_value(c).number_text()};
    case Captured::Kind::String:
      return BoundAst{BoundAst::Kind::Text, c.text};
    default:
      throw json::untagged("BoundAst");
  }
}

std::optional<NanPolicy> read_optional_nan_policy(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return read_enum_as<NanPolicy>(v, kNanNames);
}

// ===========================================================================
// Column rules

RuleAst read_rule_ast(const Value& v) {
  RuleAst r;
  json::read_record(
      v, "RuleAst",
      {
          {"required", Presence::Defaulted, [&](const Value& x) { r.required = json::read_bool(x); }},
          {"not_null", Presence::Defaulted, [&](const Value& x) { r.not_null = json::read_bool(x); }},
          {"unique", Presence::Defaulted, [&](const Value& x) { r.unique = json::read_bool(x); }},
          {"min", Presence::Optional, [&](const Value& x) { r.min = read_optional_bound(x); }},
          {"max", Presence::Optional, [&](const Value& x) { r.max = read_optional_bound(x); }},
          {"nan", Presence::Optional, [&](const Value& x) { r.nan = read_optional_nan_policy(x); }},
          {"pattern", Presence::Optional, [&](const Value& x) { r.pattern = string_of(x); }},
          {"allowed", Presence::Optional, [&](const Value& x) { r.allowed = json::read_string_set(x); }},
      });
  return r;
}

RuleAstV2 read_rule_ast_v2(const Value& v) {
  RuleAstV2 r;
  json::read_record(
      v, "RuleAstV2",
      {
          {"required", Presence::Defaulted, [&](const Value& x) { r.required = json::read_bool(x); }},
          {"not_null", Presence::Defaulted, [&](const Value& x) { r.not_null = json::read_bool(x); }},
          {"unique", Presence::Defaulted, [&](const Value& x) { r.unique = json::read_bool(x); }},
          {"type", Presence::Optional, [&](const Value& x) { r.type = read_type_ast(x); }},
          {"min", Presence::Optional, [&](const Value& x) { r.min = read_optional_bound(x); }},
          {"max", Presence::Optional, [&](const Value& x) { r.max = read_optional_bound(x); }},
          {"nan", Presence::Optional, [&](const Value& x) { r.nan = read_optional_nan_policy(x); }},
          {"pattern", Presence::Optional, [&](const Value& x) { r.pattern = string_of(x); }},
          {"allowed", Presence::Optional, [&](const Value& x) { r.allowed = json::read_string_set(x); }},
          {"min_length", Presence::Optional,
           [&](const Value& x) { r.min_length = json::read_u64(x, json::kExpectUsize); }},
          {"max_length", Presence::Optional,
           [&](const Value& x) { r.max_length = json::read_u64(x, json::kExpectUsize); }},
      });
  return r;
}

namespace {
template <class Rule, class F>
std::map<std::string, Rule> read_rules_map(const Value& v, F read) {
  if (!v.is_object()) throw json::invalid_type(v, json::kExpectMap);
  std::map<std::string, Rule> out;
  for (const json::Member& m : v.members()) out.emplace_hint(out.end(), m.name, read(m.value));
  return out;
}
}  // namespace

std::map<std::string, RuleAst> read_column_rules_v1(const Value& v) {
  return read_rules_map<RuleAst>(v, read_rule_ast);
}

std::map<std::string, RuleAstV2> read_column_rules_v2(const Value& v) {
  return read_rules_map<RuleAstV2>(v, read_rule_ast_v2);
}

// ===========================================================================
// Row rules

OperandAst read_operand_ast(const Value& v) {
  Captured c = json::capture(v);  // a capture failure is reported as it stands
  if (auto column = column_operand(c)) return *column;
  if (auto literal = literal_operand(c)) return *literal;
  throw json::untagged("OperandAst");
}

CompareAst read_compare_ast(const Value& v) {
  CompareAst r;
  json::read_record(
      v, "CompareAst",
      {
          {"left", Presence::Required, [&](const Value& x) { r.left = read_operand_ast(x); }},
          {"op", Presence::Required, [&](const Value& x) { r.op = read_enum_as<CompareOp>(x, kCompareOpNames); }},
          {"right", Presence::Required, [&](const Value& x) { r.right = read_operand_ast(x); }},
          {"nulls", Presence::Defaulted,
           [&](const Value& x) { r.nulls = read_enum_as<CompareNulls>(x, kCompareNullsNames); }},
      });
  return r;
}

AssertionAst read_assertion_ast(const Value& v) {
  AssertionAst r;
  json::read_record(
      v, "AssertionAst",
      {
          {"column", Presence::Required, [&](const Value& x) { r.column = string_of(x); }},
          {"not_null", Presence::Defaulted, [&](const Value& x) { r.not_null = json::read_bool(x); }},
          {"min", Presence::Optional, [&](const Value& x) { r.min = read_optional_bound(x); }},
          {"max", Presence::Optional, [&](const Value& x) { r.max = read_optional_bound(x); }},
          {"nan", Presence::Optional, [&](const Value& x) { r.nan = read_optional_nan_policy(x); }},
          {"pattern", Presence::Optional, [&](const Value& x) { r.pattern = string_of(x); }},
          {"allowed", Presence::Optional, [&](const Value& x) { r.allowed = json::read_string_set(x); }},
      });
  return r;
}

RowRuleAst read_row_rule(const Value& v) {
  RowRuleAst r;
  json::read_record(v, "RowRuleAst",
                    {
                        {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
                        {"compare", Presence::Optional, [&](const Value& x) { r.compare = read_compare_ast(x); }},
                        {"when", Presence::Optional, [&](const Value& x) { r.when = read_compare_ast(x); }},
                        {"assert", Presence::Optional, [&](const Value& x) { r.assertion = read_assertion_ast(x); }},
                    });
  return r;
}

std::vector<RowRuleAst> read_row_rules(const Value& v) { return list_of<RowRuleAst>(v, read_row_rule); }

// ===========================================================================
// Provenance

namespace {
SuggestedReviewAst read_suggested_review(const Value& v) {
  SuggestedReviewAst r;
  json::read_record(v, "SuggestedReviewAst",
                    {
                        {"column", Presence::Required, [&](const Value& x) { r.column = string_of(x); }},
                        {"reason", Presence::Required, [&](const Value& x) { r.reason = string_of(x); }},
                    });
  return r;
}
}  // namespace

std::optional<SuggestedFromAst> read_optional_suggested_from(const Value& v) {
  if (v.is_null()) return std::nullopt;
  SuggestedFromAst r;
  json::read_record(
      v, "SuggestedFromAst",
      {
          {"corbelwick_version", Presence::Required, [&](const Value& x) { r.corbelwick_version = string_of(x); }},
          {"dataset_fingerprint", Presence::Required,
           [&](const Value& x) { r.dataset_fingerprint = string_of(x); }},
          {"rows_observed", Presence::Required, [&](const Value& x) { r.rows_observed = json::read_u64(x, json::kExpectU64); }},
          {"uniqueness_inferred", Presence::Required,
           [&](const Value& x) { r.uniqueness_inferred = json::read_bool(x); }},
          {"review", Presence::Defaulted,
           [&](const Value& x) { r.review = list_of<SuggestedReviewAst>(x, read_suggested_review); }},
      });
  return r;
}

// ===========================================================================
// Dataset rules

CountRangeAst read_count_range(const Value& v) {
  CountRangeAst r;
  json::read_record(v, "CountRangeAst",
                    {
                        {"exact", Presence::Optional, [&](const Value& x) { r.exact = json::read_u64(x, json::kExpectU64); }},
                        {"min", Presence::Optional, [&](const Value& x) { r.min = json::read_u64(x, json::kExpectU64); }},
                        {"max", Presence::Optional, [&](const Value& x) { r.max = json::read_u64(x, json::kExpectU64); }},
                    });
  return r;
}

RatioRangeAst read_ratio_range(const Value& v) {
  RatioRangeAst r;
  json::read_record(v, "RatioRangeAst",
                    {
                        {"min", Presence::Optional, [&](const Value& x) { r.min = json::read_f64(x); }},
                        {"max", Presence::Optional, [&](const Value& x) { r.max = json::read_f64(x); }},
                    });
  return r;
}

std::map<std::string, CountRangeAst> read_count_range_map(const Value& v) {
  return read_rules_map<CountRangeAst>(v, read_count_range);
}

std::map<std::string, RatioRangeAst> read_ratio_range_map(const Value& v) {
  return read_rules_map<RatioRangeAst>(v, read_ratio_range);
}

namespace {

StatisticAst read_statistic(const Value& v) {
  StatisticAst r;
  json::read_record(v, "StatisticAst",
                    {
                        {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
                        {"column", Presence::Required, [&](const Value& x) { r.column = string_of(x); }},
                        {"min", Presence::Optional, [&](const Value& x) { r.min = json::read_f64(x); }},
                        {"max", Presence::Optional, [&](const Value& x) { r.max = json::read_f64(x); }},
                    });
  return r;
}

SumAst read_sum(const Value& v) {
  SumAst r;
  json::read_record(v, "SumAst",
                    {
                        {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
                        {"column", Presence::Required, [&](const Value& x) { r.column = string_of(x); }},
                        {"min", Presence::Optional, [&](const Value& x) { r.min = read_optional_bound(x); }},
                        {"max", Presence::Optional, [&](const Value& x) { r.max = read_optional_bound(x); }},
                    });
  return r;
}

ReferenceAst read_reference(const Value& v) {
  ReferenceAst r;
  json::read_record(
      v, "ReferenceAst",
      {
          {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
          {"columns", Presence::Required, [&](const Value& x) { r.columns = json::read_string_list(x); }},
          {"reference", Presence::Required, [&](const Value& x) { r.reference = string_of(x); }},
          {"reference_columns", Presence::Required,
           [&](const Value& x) { r.reference_columns = json::read_string_list(x); }},
          {"nulls", Presence::Defaulted,
           [&](const Value& x) { r.nulls = read_enum_as<SkipRejectNulls>(x, kSkipRejectNames); }},
      });
  return r;
}

MonotonicityAst read_monotonicity(const Value& v) {
  MonotonicityAst r;
  json::read_record(
      v, "MonotonicityAst",
      {
          {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
          {"column", Presence::Required, [&](const Value& x) { r.column = string_of(x); }},
          {"direction", Presence::Required,
           [&](const Value& x) { r.direction = read_enum_as<MonotonicDirection>(x, kDirectionNames); }},
          {"nulls", Presence::Defaulted,
           [&](const Value& x) { r.nulls = read_enum_as<SkipRejectNulls>(x, kSkipRejectNames); }},
      });
  return r;
}

GapDetectionAst read_gap_detection(const Value& v) {
  GapDetectionAst r;
  json::read_record(
      v, "GapDetectionAst",
      {
          {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
          {"column", Presence::Required, [&](const Value& x) { r.column = string_of(x); }},
          {"expected_step", Presence::Required, [&](const Value& x) { r.expected_step = json::read_f64(x); }},
          {"tolerance", Presence::Defaulted, [&](const Value& x) { r.tolerance = json::read_f64(x); }},
          {"max_gaps", Presence::Defaulted, [&](const Value& x) { r.max_gaps = json::read_u64(x, json::kExpectU64); }},
          {"nulls", Presence::Defaulted,
           [&](const Value& x) { r.nulls = read_enum_as<SkipRejectNulls>(x, kSkipRejectNames); }},
      });
  return r;
}

CompositeUniqueAst read_composite_unique(const Value& v) {
  CompositeUniqueAst r;
  json::read_record(
      v, "CompositeUniqueAst",
      {
          {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
          {"columns", Presence::Required, [&](const Value& x) { r.columns = json::read_string_list(x); }},
          {"nulls", Presence::Defaulted,
           [&](const Value& x) { r.nulls = read_enum_as<EqualRejectNulls>(x, kEqualRejectNames); }},
      });
  return r;
}

ConditionalUniqueAst read_conditional_unique(const Value& v) {
  ConditionalUniqueAst r;
  json::read_record(
      v, "ConditionalUniqueAst",
      {
          {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
          {"columns", Presence::Required, [&](const Value& x) { r.columns = json::read_string_list(x); }},
          {"when", Presence::Required, [&](const Value& x) { r.when = read_compare_ast(x); }},
          {"nulls", Presence::Defaulted,
           [&](const Value& x) { r.nulls = read_enum_as<EqualRejectNulls>(x, kEqualRejectNames); }},
      });
  return r;
}

MutuallyExclusiveAst read_mutually_exclusive(const Value& v) {
  MutuallyExclusiveAst r;
  json::read_record(
      v, "MutuallyExclusiveAst",
      {
          {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
          {"columns", Presence::Required, [&](const Value& x) { r.columns = json::read_string_list(x); }},
          {"mode", Presence::Defaulted,
           [&](const Value& x) { r.mode = read_enum_as<ExclusiveMode>(x, kExclusiveModeNames); }},
      });
  return r;
}

BalanceEqualAst read_balance_equal(const Value& v) {
  BalanceEqualAst r;
  json::read_record(v, "BalanceEqualAst",
                    {
                        {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
                        {"left_column", Presence::Required, [&](const Value& x) { r.left_column = string_of(x); }},
                        {"right_column", Presence::Required, [&](const Value& x) { r.right_column = string_of(x); }},
                        {"tolerance", Presence::Defaulted, [&](const Value& x) { r.tolerance = json::read_f64(x); }},
                    });
  return r;
}

DominantValueAst read_dominant_value(const Value& v) {
  DominantValueAst r;
  json::read_record(v, "DominantValueAst",
                    {
                        {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
                        {"column", Presence::Required, [&](const Value& x) { r.column = string_of(x); }},
                        {"max", Presence::Required, [&](const Value& x) { r.max = json::read_f64(x); }},
                    });
  return r;
}

RowCountDeltaAst read_row_count_delta(const Value& v) {
  RowCountDeltaAst r;
  json::read_record(
      v, "RowCountDeltaAst",
      {
          {"name", Presence::Required, [&](const Value& x) { r.name = string_of(x); }},
          {"against_reference", Presence::Required, [&](const Value& x) { r.against_reference = string_of(x); }},
          {"min_ratio", Presence::Optional, [&](const Value& x) { r.min_ratio = json::read_f64(x); }},
          {"max_ratio", Presence::Optional, [&](const Value& x) { r.max_ratio = json::read_f64(x); }},
      });
  return r;
}

}  // namespace

std::vector<StatisticAst> read_statistic_rules(const Value& v) { return list_of<StatisticAst>(v, read_statistic); }
std::vector<SumAst> read_sum_rules(const Value& v) { return list_of<SumAst>(v, read_sum); }
std::vector<ReferenceAst> read_reference_rules(const Value& v) { return list_of<ReferenceAst>(v, read_reference); }
std::vector<MonotonicityAst> read_monotonicity_rules(const Value& v) {
  return list_of<MonotonicityAst>(v, read_monotonicity);
}
std::vector<GapDetectionAst> read_gap_detection_rules(const Value& v) {
  return list_of<GapDetectionAst>(v, read_gap_detection);
}
std::vector<CompositeUniqueAst> read_composite_unique_rules(const Value& v) {
  return list_of<CompositeUniqueAst>(v, read_composite_unique);
}
std::vector<ConditionalUniqueAst> read_conditional_unique_rules(const Value& v) {
  return list_of<ConditionalUniqueAst>(v, read_conditional_unique);
}
std::vector<MutuallyExclusiveAst> read_mutually_exclusive_rules(const Value& v) {
  return list_of<MutuallyExclusiveAst>(v, read_mutually_exclusive);
}
std::vector<BalanceEqualAst> read_balance_equal_rules(const Value& v) {
  return list_of<BalanceEqualAst>(v, read_balance_equal);
}
std::vector<DominantValueAst> read_dominant_value_rules(const Value& v) {
  return list_of<DominantValueAst>(v, read_dominant_value);
}
std::vector<RowCountDeltaAst> read_row_count_delta_rules(const Value& v) {
  return list_of<RowCountDeltaAst>(v, read_row_count_delta);
}

DatasetRulesAst read_dataset_rules(const Value& v) {
  DatasetRulesAst r;
  json::read_record(
      v, "DatasetRulesAst",
      {
          {"row_count", Presence::Optional, [&](const Value& x) { r.row_count = read_count_range(x); }},
          {"monotonicity", Presence::Defaulted, [&](const Value& x) { r.monotonicity = read_monotonicity_rules(x); }},
          {"gap_detection", Presence::Defaulted,
           [&](const Value& x) { r.gap_detection = read_gap_detection_rules(x); }},
          {"mutually_exclusive", Presence::Defaulted,
           [&](const Value& x) { r.mutually_exclusive = read_mutually_exclusive_rules(x); }},
          {"sum", Presence::Defaulted, [&](const Value& x) { r.sum = read_sum_rules(x); }},
          {"mean", Presence::Defaulted, [&](const Value& x) { r.mean = read_statistic_rules(x); }},
          {"std_dev", Presence::Defaulted, [&](const Value& x) { r.std_dev = read_statistic_rules(x); }},
          {"composite_unique", Presence::Defaulted,
           [&](const Value& x) { r.composite_unique = read_composite_unique_rules(x); }},
          {"conditional_unique", Presence::Defaulted,
           [&](const Value& x) { r.conditional_unique = read_conditional_unique_rules(x); }},
          {"row_count_delta", Presence::Defaulted,
           [&](const Value& x) { r.row_count_delta = read_row_count_delta_rules(x); }},
          {"balance_equal", Presence::Defaulted,
           [&](const Value& x) { r.balance_equal = read_balance_equal_rules(x); }},
          {"max_dominant_value_ratio", Presence::Defaulted,
           [&](const Value& x) { r.max_dominant_value_ratio = read_dominant_value_rules(x); }},
          {"references", Presence::Defaulted, [&](const Value& x) { r.references = read_reference_rules(x); }},
          {"null_ratio", Presence::Defaulted, [&](const Value& x) { r.null_ratio = read_ratio_range_map(x); }},
          {"distinct_count", Presence::Defaulted,
           [&](const Value& x) { r.distinct_count = read_count_range_map(x); }},
          {"distinct_ratio", Presence::Defaulted,
           [&](const Value& x) { r.distinct_ratio = read_ratio_range_map(x); }},
      });
  return r;
}

// ===========================================================================
// Documents

ContractAst read_contract_ast(const Value& v) {
  ContractAst r;
  json::read_record(
      v, "ContractAst",
      {
          {"version", Presence::Required,
           [&](const Value& x) { r.version = read_enum_as<ContractVersion>(x, kVersionNames); }},
          {"columns", Presence::Defaulted, [&](const Value& x) { r.columns = read_column_rules_v1(x); }},
          {"max_findings", Presence::Defaulted,
           [&](const Value& x) { r.max_findings = json::read_u64(x, json::kExpectUsize); }},
      });
  return r;
}

ContractAstV2 read_contract_ast_v2(const Value& v) {
  ContractAstV2 r;
  json::read_record(
      v, "ContractAstV2",
      {
          {"version", Presence::Required,
           [&](const Value& x) { r.version = read_enum_as<ContractVersion>(x, kVersionNames); }},
          {"status", Presence::Defaulted,
           [&](const Value& x) { r.status = read_enum_as<ContractStatus>(x, kStatusNames); }},
          {"suggested_from", Presence::Optional,
           [&](const Value& x) { r.suggested_from = read_optional_suggested_from(x); }},
          {"columns", Presence::Defaulted, [&](const Value& x) { r.columns = read_column_rules_v2(x); }},
          {"row_rules", Presence::Defaulted, [&](const Value& x) { r.row_rules = read_row_rules(x); }},
          {"dataset_rules", Presence::Defaulted, [&](const Value& x) { r.dataset_rules = read_dataset_rules(x); }},
          {"max_findings", Presence::Defaulted,
           [&](const Value& x) { r.max_findings = json::read_u64(x, json::kExpectUsize); }},
      });
  return r;
}

}  // namespace cw::contract
