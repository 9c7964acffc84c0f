// Strict record readers of the contract syntax tree. Every reader throws
// json::ReaderError; the document readers (read_document.cpp) turn those
// into contract errors.
#include <array>
#include <utility>

#include "contract/dataset_rules.h"
#include "contract/read.h"
#include "json/read.h"

namespace cw::contract {

using json::Captured;
using json::Field;
using json::Presence;
using json::ReaderError;
using json::Value;

namespace {

// The tag of a parameterized type is its index here: "decimal128" is 0 and "timestamp" is 1.
// parameterized_members treats 0 as decimal and every other tag as timestamp, so the order of this
// table is load-bearing.
constexpr std::array<std::string_view, 2> kTypeTags = {"decimal128", "timestamp"};

// Expectation texts for length errors in the sequence form of the two parameterized types. Each
// names a record of two elements.
constexpr std::string_view kDecimalRecord = "struct variant ParameterizedTypeAst::Decimal128 with 2 elements";
constexpr std::string_view kTimestampRecord = "struct variant ParameterizedTypeAst::Timestamp with 2 elements";

// json::read_enum yields the position of the matched name, and this casts that position to E. The
// order of `names` must therefore follow the enumerator order of E.
template <class E, std::size_t N>
E read_enum_as(const Value& v, const std::array<std::string_view, N>& names) {
  return static_cast<E>(json::read_enum(v, std::span<const std::string_view>(names)));
}

// The three adaptors below turn the library readers into one-argument readers for `into`. u64_of
// and usize_of differ only in the expectation text they pass to read_u64.
std::string string_of(const Value& v) { return json::read_string(v); }
std::uint64_t u64_of(const Value& v) { return json::read_u64(v, json::kExpectU64); }
std::uint64_t usize_of(const Value& v) { return json::read_u64(v, json::kExpectUsize); }

// The member reader of a record field: stores what `read` returns in `target`.
template <class T, class R>
auto into(T& target, R read) {
  // `target` is captured by reference, so the record object it points into must stay alive until
  // read_record returns. In this file it is always a local `r` of the calling reader.
  return [&target, read](const Value& x) { target = read(x); };
}

// The member reader of an enumeration field named by `names`.
template <class E, std::size_t N>
auto into_enum(E& target, const std::array<std::string_view, N>& names) {
  // `names` is captured by reference as well. The callers pass the namespace-level name tables,
  // which outlive the reader.
  return [&target, &names](const Value& x) { target = read_enum_as<E>(x, names); };
}

// --- column types ----------------------------------------------------------

PrimitiveTypeAst primitive_from_captured(const Captured& c) {
  // A captured value that is not one of the primitive names throws a ReaderError. read_type_ast
  // catches that and falls back to the parameterized form.
  return static_cast<PrimitiveTypeAst>(json::read_enum(c, kPrimitiveTypeNames));
}

// An explicit null means no timezone. Any other kind must be a string, or read_string throws.
std::optional<std::string> timezone_from_captured(const Captured& c) {
  if (c.kind == Captured::Kind::Null) return std::nullopt;
  return json::read_string(c);
}

TimestampUnitAst unit_from_captured(const Captured& c) {
  // Unlike the primitive lookup, the unit is read with allow_empty_object set.
  return static_cast<TimestampUnitAst>(json::read_enum(c, kTimestampUnitNames, /*allow_empty_object=*/true));
}

// This is a linear search. "timestamp" gives 1, and an unknown name throws unknown_variant listing
// both accepted tags.
std::size_t tag_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kTypeTags.size(); ++i) {
    if (kTypeTags[i] == name) return i;
  }
  throw json::unknown_variant(name, kTypeTags);
}

// The tag of a captured type object: strings by name, 0 and 1 by index.
std::size_t tag_from_captured(const Captured& c) {
  switch (c.kind) {
    case Captured::Kind::String: return tag_by_name(c.text);
    case Captured::Kind::Unsigned:
      if (c.u < kTypeTags.size()) return static_cast<std::size_t>(c.u);
      throw json::invalid_value(json::describe(c), "variant index 0 <= i < 2");
    default: throw json::invalid_type(json::describe(c), "variant identifier");
  }
}

// Members is either TypeMemberSeq or TypeMemberPairs, and overload resolution picks the matching
// member reader. Only tags 0 and 1 reach here, because tag_from_captured limits them.
template <class Members>
ParameterizedTypeAst parameterized_members(std::size_t tag, const Members& members) {
  if (tag == 0) return read_decimal128_members(members);
  return read_timestamp_members(members);
}

ParameterizedTypeAst parameterized_from_captured(const Captured& c) {
  // In sequence form the first item is the tag and the rest are the members in order. For example,
  // ["decimal128", 38, 9] gives tag 0 and members [38, 9].
  if (c.kind == Captured::Kind::Array) {
    // An empty array has no tag at all, so it is reported as a missing "name" rather than as a
    // length error.
    if (c.items.empty()) throw json::missing_field("name");
    std::size_t tag = tag_from_captured(c.items[0]);
    TypeMemberSeq rest(c.items.begin() + 1, c.items.end());
    return parameterized_members(tag, rest);
  }
  // In map form the "name" member picks the variant and the other members go to the member reader,
  // e.g. {"name": "timestamp", "unit": …}. With a repeated "name" the last one wins, because the
  // pointer is overwritten.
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
    // The tag is read only after every member has been sorted, so "name" may appear anywhere among
    // the keys.
    if (name == nullptr) throw json::missing_field("name");
    return parameterized_members(tag_from_captured(*name), rest);
  }
  // Scalars reach this point and are rejected.
  throw json::invalid_type(json::describe(c), kParameterizedTypeExpect);
}

// --- operands ----------------------------------------------------------------

// {"column": "<text>"} or ["<text>"]
std::optional<ColumnOperandAst> column_operand(const Captured& c) {
  if (c.kind == Captured::Kind::Object && c.members.size() == 1 && c.members[0].first == "column" &&
      c.members[0].second.kind == Captured::Kind::String) {
    return ColumnOperandAst{c.members[0].second.text};
  }
  if (c.kind == Captured::Kind::Array && c.items.size() == 1 && c.items[0].kind == Captured::Kind::String) {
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

}  // namespace

// ===========================================================================
// Column types

PrimitiveTypeAst read_primitive_type_ast(std::string_view name) {
  for (std::size_t i = 0; i < kPrimitiveTypeNames.size(); ++i) {
    if (kPrimitiveTypeNames[i] == name) return static_cast<PrimitiveTypeAst>(i);
  }
  throw json::unknown_variant(name, kPrimitiveTypeNames);
}

// Unlike tag_from_captured, this accepts only a string, not a variant index.
std::size_t read_type_tag_from_value(const Value& v) {
  if (!v.is_string()) throw json::invalid_type(v, "variant identifier");
  return tag_by_name(v.as_string());
}

// Precision is read as u8 and scale as i8. The length checks sit between the reads, so a bad
// precision is reported before a short list. [38] fails with length 1, and [38, 9, 0] fails with
// length 3.
Decimal128TypeAst read_decimal128_members(const TypeMemberSeq& members) {
  Decimal128TypeAst out;
  if (members.empty()) throw json::invalid_length(0, kDecimalRecord);
  out.precision = json::read_u8(members[0]);
  if (members.size() < 2) throw json::invalid_length(1, kDecimalRecord);
  out.scale = json::read_i8(members[1]);
  if (members.size() > 2) throw json::invalid_length(members.size(), "2 elements in sequence");
  return out;
}

// Keys other than "precision" and "scale" are skipped. A repeated key is read again, and its last
// value wins. Both keys must appear.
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

// Only the unit is required. ["…"] alone leaves the timezone at its default, while a second
// element may be null (no timezone) or a string. A third element fails with the full length.
TimestampTypeAst read_timestamp_members(const TypeMemberSeq& members) {
  TimestampTypeAst out;
  if (members.empty()) throw json::invalid_length(0, kTimestampRecord);
  out.unit = unit_from_captured(members[0]);
  if (members.size() >= 2) out.timezone = timezone_from_captured(members[1]);
  if (members.size() > 2) throw json::invalid_length(members.size(), "2 elements in sequence");
  return out;
}

// The timezone key is optional and unknown keys are skipped. For a repeated key, the last value
// wins.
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

// The value is captured once, so that both attempts read the same captured form.
TypeAst read_type_ast(const Value& v) {
  // Untagged: whatever goes wrong, the one error text is the untagged one.
  try {
    Captured c = json::capture(v);
    try {
      // Only ReaderError is swallowed here. Any other exception type passes through both try
      // blocks unchanged.
      return primitive_from_captured(c);
    } catch (const ReaderError&) {}
    return parameterized_from_captured(c);
  } catch (const ReaderError&) {
    // This also replaces failures of the capture itself and of the parameterized reader. A bad
    // precision, for example, surfaces only as the untagged TypeAst error.
    throw json::untagged("TypeAst");
  }
}

// ===========================================================================
// Bounds and NaN policy

std::optional<BoundAst> read_optional_bound(const Value& v) {
  // Null is checked before capturing, so a null bound is absent rather than an error.
  if (v.is_null()) return std::nullopt;
  Captured c = json::capture(v);  // a capture failure is reported as it stands
  switch (c.kind) {
    case Captured::Kind::Unsigned:
    case Captured::Kind::Signed:
    case Captured::Kind::Float:
    // Every numeric kind keeps its textual form from number_text rather than a converted value. A
    // long integer or a large exponent therefore keeps its digits for later comparison.
    case Captured::Kind::RawNumber: return BoundAst{BoundAst::Kind::Number, json::to_value(c).number_text()};
    // A string becomes a Text bound. Bools, arrays, objects and the remaining kinds end in the
    // untagged BoundAst error.
    case Captured::Kind::String: return BoundAst{BoundAst::Kind::Text, c.text};
    default: throw json::untagged("BoundAst");
  }
}

std::optional<NanPolicy> read_optional_nan_policy(const Value& v) {
  if (v.is_null()) return std::nullopt;
  // Null means no policy. Anything else must be one of kNanPolicyNames.
  return read_enum_as<NanPolicy>(v, kNanPolicyNames);
}

// ===========================================================================
// Column rules

RuleAst read_rule_ast(const Value& v) {
  // Each entry pairs a member name, its presence rule and a reader writing straight into `r`,
  // which is why `r` is built before read_record and returned after it.
  RuleAst r;
  json::read_record(v, "RuleAst",
                    {
                        {"required", Presence::Defaulted, into(r.required, json::read_bool)},
                        {"not_null", Presence::Defaulted, into(r.not_null, json::read_bool)},
                        {"unique", Presence::Defaulted, into(r.unique, json::read_bool)},
                        {"min", Presence::Optional, into(r.min, read_optional_bound)},
                        {"max", Presence::Optional, into(r.max, read_optional_bound)},
                        {"nan", Presence::Optional, into(r.nan, read_optional_nan_policy)},
                        {"pattern", Presence::Optional, into(r.pattern, string_of)},
                        {"allowed", Presence::Optional, into(r.allowed, json::read_string_set)},
                    });
  return r;
}

// This extends the first rule record with "type", "min_length" and "max_length". A failure in
// "type" surfaces as the untagged TypeAst error from read_type_ast.
RuleAstV2 read_rule_ast_v2(const Value& v) {
  RuleAstV2 r;
  json::read_record(v, "RuleAstV2",
                    {
                        {"required", Presence::Defaulted, into(r.required, json::read_bool)},
                        {"not_null", Presence::Defaulted, into(r.not_null, json::read_bool)},
                        {"unique", Presence::Defaulted, into(r.unique, json::read_bool)},
                        {"type", Presence::Optional, into(r.type, read_type_ast)},
                        {"min", Presence::Optional, into(r.min, read_optional_bound)},
                        {"max", Presence::Optional, into(r.max, read_optional_bound)},
                        {"nan", Presence::Optional, into(r.nan, read_optional_nan_policy)},
                        {"pattern", Presence::Optional, into(r.pattern, string_of)},
                        {"allowed", Presence::Optional, into(r.allowed, json::read_string_set)},
                        {"min_length", Presence::Optional, into(r.min_length, usize_of)},
                        {"max_length", Presence::Optional, into(r.max_length, usize_of)},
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

// Column rules keyed by column name, in the first rule format.
std::map<std::string, RuleAst> read_column_rules_v1(const Value& v) {
  return read_rules_map<RuleAst>(v, read_rule_ast);
}

// Column rules keyed by column name, in the second rule format.
std::map<std::string, RuleAstV2> read_column_rules_v2(const Value& v) {
  return read_rules_map<RuleAstV2>(v, read_rule_ast_v2);
}

// ===========================================================================
// Row rules

OperandAst read_operand_ast(const Value& v) {
  // The column form is tried before the literal form. A value matching neither, such as an object
  // with two members, gets the untagged OperandAst error.
  Captured c = json::capture(v);  // a capture failure is reported as it stands
  if (auto column = column_operand(c)) return *column;
  if (auto literal = literal_operand(c)) return *literal;
  throw json::untagged("OperandAst");
}

// Both operands and the operator are required, while "nulls" is Defaulted and read from
// kCompareNullsNames. Whether the operands are compatible is checked only when compiling against a
// schema.
CompareAst read_compare_ast(const Value& v) {
  CompareAst r;
  json::read_record(v, "CompareAst",
                    {
                        {"left", Presence::Required, into(r.left, read_operand_ast)},
                        {"op", Presence::Required, into_enum(r.op, kCompareOpNames)},
                        {"right", Presence::Required, into(r.right, read_operand_ast)},
                        {"nulls", Presence::Defaulted, into_enum(r.nulls, kCompareNullsNames)},
                    });
  return r;
}

// An assertion names its column and carries the value checks of a column rule, minus uniqueness
// and typing.
AssertionAst read_assertion_ast(const Value& v) {
  AssertionAst r;
  json::read_record(v, "AssertionAst",
                    {
                        {"column", Presence::Required, into(r.column, string_of)},
                        {"not_null", Presence::Defaulted, into(r.not_null, json::read_bool)},
                        {"min", Presence::Optional, into(r.min, read_optional_bound)},
                        {"max", Presence::Optional, into(r.max, read_optional_bound)},
                        {"nan", Presence::Optional, into(r.nan, read_optional_nan_policy)},
                        {"pattern", Presence::Optional, into(r.pattern, string_of)},
                        {"allowed", Presence::Optional, into(r.allowed, json::read_string_set)},
                    });
  return r;
}

// "compare", "when" and "assert" are all optional here. compile_row_rules later decides which form
// the rule takes and rejects a rule that has neither a compare nor both when and assert.
RowRuleAst read_row_rule(const Value& v) {
  RowRuleAst r;
  json::read_record(v, "RowRuleAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"compare", Presence::Optional, into(r.compare, read_compare_ast)},
                        {"when", Presence::Optional, into(r.when, read_compare_ast)},
                        {"assert", Presence::Optional, into(r.assertion, read_assertion_ast)},
                    });
  return r;
}

// The value is read as a list, each element through read_row_rule.
std::vector<RowRuleAst> read_row_rules(const Value& v) { return json::read_list<RowRuleAst>(v, read_row_rule); }

// ===========================================================================
// Provenance

namespace {
// A review hint needs both a column and a reason.
SuggestedReviewAst read_suggested_review(const Value& v) {
  SuggestedReviewAst r;
  json::read_record(v, "SuggestedReviewAst",
                    {
                        {"column", Presence::Required, into(r.column, string_of)},
                        {"reason", Presence::Required, into(r.reason, string_of)},
                    });
  return r;
}

std::vector<SuggestedReviewAst> read_suggested_reviews(const Value& v) {
  return json::read_list<SuggestedReviewAst>(v, read_suggested_review);
}
}  // namespace

// Null means no provenance. Otherwise every member except "review" is required, and
// "rows_observed" must fit in a u64.
std::optional<SuggestedFromAst> read_optional_suggested_from(const Value& v) {
  if (v.is_null()) return std::nullopt;
  SuggestedFromAst r;
  json::read_record(v, "SuggestedFromAst",
                    {
                        {"corbelwick_version", Presence::Required, into(r.corbelwick_version, string_of)},
                        {"dataset_fingerprint", Presence::Required, into(r.dataset_fingerprint, string_of)},
                        {"rows_observed", Presence::Required, into(r.rows_observed, u64_of)},
                        {"uniqueness_inferred", Presence::Required, into(r.uniqueness_inferred, json::read_bool)},
                        {"review", Presence::Defaulted, into(r.review, read_suggested_reviews)},
                    });
  return r;
}

// ===========================================================================
// Dataset rules

CountRangeAst read_count_range(const Value& v) {
  // The three counts are independent optional u64 values. Nothing here checks that "exact"
  // excludes "min" and "max", or that min is at most max.
  CountRangeAst r;
  json::read_record(v, "CountRangeAst",
                    {
                        {"exact", Presence::Optional, into(r.exact, u64_of)},
                        {"min", Presence::Optional, into(r.min, u64_of)},
                        {"max", Presence::Optional, into(r.max, u64_of)},
                    });
  return r;
}

RatioRangeAst read_ratio_range(const Value& v) {
  // The bounds are read as f64 with no range or ordering check here.
  RatioRangeAst r;
  json::read_record(v, "RatioRangeAst",
                    {
                        {"min", Presence::Optional, into(r.min, json::read_f64)},
                        {"max", Presence::Optional, into(r.max, json::read_f64)},
                    });
  return r;
}

// Keyed by member name through read_rules_map, so a repeated name keeps its first entry.
std::map<std::string, CountRangeAst> read_count_range_map(const Value& v) {
  return read_rules_map<CountRangeAst>(v, read_count_range);
}

// Keyed by member name through read_rules_map, so a repeated name keeps its first entry.
std::map<std::string, RatioRangeAst> read_ratio_range_map(const Value& v) {
  return read_rules_map<RatioRangeAst>(v, read_ratio_range);
}

namespace {

// Statistic bounds are plain f64 values, while sum bounds below keep their text through
// read_optional_bound.
StatisticAst read_statistic(const Value& v) {
  StatisticAst r;
  json::read_record(v, "StatisticAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"column", Presence::Required, into(r.column, string_of)},
                        {"min", Presence::Optional, into(r.min, json::read_f64)},
                        {"max", Presence::Optional, into(r.max, json::read_f64)},
                    });
  return r;
}

SumAst read_sum(const Value& v) {
  SumAst r;
  json::read_record(v, "SumAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"column", Presence::Required, into(r.column, string_of)},
                        {"min", Presence::Optional, into(r.min, read_optional_bound)},
                        {"max", Presence::Optional, into(r.max, read_optional_bound)},
                    });
  return r;
}

// Both column lists are required. Nothing here checks that they have equal lengths.
ReferenceAst read_reference(const Value& v) {
  ReferenceAst r;
  json::read_record(v, "ReferenceAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"columns", Presence::Required, into(r.columns, json::read_string_list)},
                        {"reference", Presence::Required, into(r.reference, string_of)},
                        {"reference_columns", Presence::Required, into(r.reference_columns, json::read_string_list)},
                        {"nulls", Presence::Defaulted, into_enum(r.nulls, kSkipRejectNullsNames)},
                    });
  return r;
}

MonotonicityAst read_monotonicity(const Value& v) {
  MonotonicityAst r;
  json::read_record(v, "MonotonicityAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"column", Presence::Required, into(r.column, string_of)},
                        {"direction", Presence::Required, into_enum(r.direction, kMonotonicDirectionNames)},
                        {"nulls", Presence::Defaulted, into_enum(r.nulls, kSkipRejectNullsNames)},
                    });
  return r;
}

// Only "expected_step" is required among the numbers. "tolerance" and "max_gaps" are Defaulted.
GapDetectionAst read_gap_detection(const Value& v) {
  GapDetectionAst r;
  json::read_record(v, "GapDetectionAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"column", Presence::Required, into(r.column, string_of)},
                        {"expected_step", Presence::Required, into(r.expected_step, json::read_f64)},
                        {"tolerance", Presence::Defaulted, into(r.tolerance, json::read_f64)},
                        {"max_gaps", Presence::Defaulted, into(r.max_gaps, u64_of)},
                        {"nulls", Presence::Defaulted, into_enum(r.nulls, kSkipRejectNullsNames)},
                    });
  return r;
}

// Uniqueness rules read "nulls" from kEqualRejectNullsNames, whereas reference, monotonicity and
// gap rules use kSkipRejectNullsNames.
CompositeUniqueAst read_composite_unique(const Value& v) {
  CompositeUniqueAst r;
  json::read_record(v, "CompositeUniqueAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"columns", Presence::Required, into(r.columns, json::read_string_list)},
                        {"nulls", Presence::Defaulted, into_enum(r.nulls, kEqualRejectNullsNames)},
                    });
  return r;
}

// The condition is a full CompareAst, read by the same reader as the row rules' "when".
ConditionalUniqueAst read_conditional_unique(const Value& v) {
  ConditionalUniqueAst r;
  json::read_record(v, "ConditionalUniqueAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"columns", Presence::Required, into(r.columns, json::read_string_list)},
                        {"when", Presence::Required, into(r.when, read_compare_ast)},
                        {"nulls", Presence::Defaulted, into_enum(r.nulls, kEqualRejectNullsNames)},
                    });
  return r;
}

MutuallyExclusiveAst read_mutually_exclusive(const Value& v) {
  MutuallyExclusiveAst r;
  json::read_record(v, "MutuallyExclusiveAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"columns", Presence::Required, into(r.columns, json::read_string_list)},
                        {"mode", Presence::Defaulted, into_enum(r.mode, kExclusiveModeNames)},
                    });
  return r;
}

BalanceEqualAst read_balance_equal(const Value& v) {
  BalanceEqualAst r;
  json::read_record(v, "BalanceEqualAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"left_column", Presence::Required, into(r.left_column, string_of)},
                        {"right_column", Presence::Required, into(r.right_column, string_of)},
                        {"tolerance", Presence::Defaulted, into(r.tolerance, json::read_f64)},
                    });
  return r;
}

DominantValueAst read_dominant_value(const Value& v) {
  DominantValueAst r;
  json::read_record(v, "DominantValueAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"column", Presence::Required, into(r.column, string_of)},
                        {"max", Presence::Required, into(r.max, json::read_f64)},
                    });
  return r;
}

// Both ratio bounds are optional f64 values, and nothing here relates them to each other.
RowCountDeltaAst read_row_count_delta(const Value& v) {
  RowCountDeltaAst r;
  json::read_record(v, "RowCountDeltaAst",
                    {
                        {"name", Presence::Required, into(r.name, string_of)},
                        {"against_reference", Presence::Required, into(r.against_reference, string_of)},
                        {"min_ratio", Presence::Optional, into(r.min_ratio, json::read_f64)},
                        {"max_ratio", Presence::Optional, into(r.max_ratio, json::read_f64)},
                    });
  return r;
}

}  // namespace

// Each list reader below applies its element reader to every element of a JSON list.
std::vector<StatisticAst> read_statistic_rules(const Value& v) {
  return json::read_list<StatisticAst>(v, read_statistic);
}
std::vector<SumAst> read_sum_rules(const Value& v) { return json::read_list<SumAst>(v, read_sum); }
std::vector<ReferenceAst> read_reference_rules(const Value& v) {
  return json::read_list<ReferenceAst>(v, read_reference);
}
std::vector<MonotonicityAst> read_monotonicity_rules(const Value& v) {
  return json::read_list<MonotonicityAst>(v, read_monotonicity);
}
std::vector<GapDetectionAst> read_gap_detection_rules(const Value& v) {
  return json::read_list<GapDetectionAst>(v, read_gap_detection);
}
std::vector<CompositeUniqueAst> read_composite_unique_rules(const Value& v) {
  return json::read_list<CompositeUniqueAst>(v, read_composite_unique);
}
std::vector<ConditionalUniqueAst> read_conditional_unique_rules(const Value& v) {
  return json::read_list<ConditionalUniqueAst>(v, read_conditional_unique);
}
std::vector<MutuallyExclusiveAst> read_mutually_exclusive_rules(const Value& v) {
  return json::read_list<MutuallyExclusiveAst>(v, read_mutually_exclusive);
}
std::vector<BalanceEqualAst> read_balance_equal_rules(const Value& v) {
  return json::read_list<BalanceEqualAst>(v, read_balance_equal);
}
std::vector<DominantValueAst> read_dominant_value_rules(const Value& v) {
  return json::read_list<DominantValueAst>(v, read_dominant_value);
}
std::vector<RowCountDeltaAst> read_row_count_delta_rules(const Value& v) {
  return json::read_list<RowCountDeltaAst>(v, read_row_count_delta);
}

DatasetRulesAst read_dataset_rules(const Value& v) {
  // The members come from the one table of dataset-rule kinds, in their
  // record order.
  DatasetRulesAst r;
  // Each field goes into the slot given by document_position, so the record order does not depend
  // on the order of the table. Any position left unfilled keeps a default Field.
  std::array<Field, kDatasetRuleKindCount> fields;
  for (const DatasetRuleKind& kind : dataset_rule_kinds()) {
    fields[kind.document_position] =
        Field{kind.member, kind.presence, [&r, &kind](const Value& x) { kind.read(x, r); }};
  }
  json::read_record(v, "DatasetRulesAst", fields);
  return r;
}

// ===========================================================================
// Documents

ContractAst read_contract_ast(const Value& v) {
  ContractAst r;
  // Only "version" is required, read from kContractVersionNames. "columns" uses the first rule
  // format.
  json::read_record(v, "ContractAst",
                    {
                        {"version", Presence::Required, into_enum(r.version, kContractVersionNames)},
                        {"columns", Presence::Defaulted, into(r.columns, read_column_rules_v1)},
                        {"max_findings", Presence::Defaulted, into(r.max_findings, usize_of)},
                    });
  return r;
}

ContractAstV2 read_contract_ast_v2(const Value& v) {
  ContractAstV2 r;
  // "version" is read from the same name table as in the first format, so it alone does not pick
  // this reader. The caller chooses between the two document readers.
  json::read_record(v, "ContractAstV2",
                    {
                        {"version", Presence::Required, into_enum(r.version, kContractVersionNames)},
                        {"status", Presence::Defaulted, into_enum(r.status, kContractStatusNames)},
                        {"suggested_from", Presence::Optional, into(r.suggested_from, read_optional_suggested_from)},
                        {"columns", Presence::Defaulted, into(r.columns, read_column_rules_v2)},
                        {"row_rules", Presence::Defaulted, into(r.row_rules, read_row_rules)},
                        {"dataset_rules", Presence::Defaulted, into(r.dataset_rules, read_dataset_rules)},
                        {"max_findings", Presence::Defaulted, into(r.max_findings, usize_of)},
                    });
  return r;
}

}  // namespace cw::contract
