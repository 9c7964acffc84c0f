// The syntax tree of contract documents, as read from their JSON text by
// parse_contract_document (contract/read.h). Version 1 documents read into a
// ContractAst, version 2 documents into a ContractAstV2. The tree holds what
// the document says and nothing more: columns, bounds and literals are bound
// to a schema later by the contract compiler.
//
// Conventions: maps are ordered by the bytes of their keys (std::string
// compares as unsigned bytes); lists keep document order; JSON numbers that
// must keep their exact text (bounds, literals) are held as text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/types.h"
#include "json/read.h"
#include "json/value.h"
#include "contract/types.h"

namespace cw::contract {

// Every enumeration below has one table of the names a contract writes for
// it, indexed by the enumerator's value; the reader and the *_name functions
// both use it. The names are string literals, so each data() is terminated.

// ---------------------------------------------------------------------------
// Document head

enum class ContractVersion : std::uint8_t {
  V1 = 0,  // "corbelwick.contract.v1"
  V2 = 1,  // "corbelwick.contract.v2"
};
inline constexpr std::array<std::string_view, 2> kContractVersionNames = {"corbelwick.contract.v1",
                                                                          "corbelwick.contract.v2"};
const char* contract_version_name(ContractVersion v);

enum class ContractStatus : std::uint8_t {
  Active = 0,  // "active" (default)
  Draft = 1,   // "draft": reads like any other; the compiler refuses to run it
};
inline constexpr std::array<std::string_view, 2> kContractStatusNames = {"active", "draft"};
const char* contract_status_name(ContractStatus s);

// ---------------------------------------------------------------------------
// Bounds and NaN policy

// A `min` or `max` as the document wrote it: the text of a JSON number
// (exact, apart from the capture rewrites: -0 -> 0, 0.000001 -> 1e-6) or the
// text of a JSON string. The compiler interprets the text for the column type.
struct BoundAst {
  enum class Kind : std::uint8_t { Number = 0, Text = 1 };
  Kind kind = Kind::Number;
  std::string text;
  bool operator==(const BoundAst&) const = default;
};

enum class NanPolicy : std::uint8_t {
  Reject = 0,  // "reject"
  Allow = 1,   // "allow"
};
inline constexpr std::array<std::string_view, 2> kNanPolicyNames = {"reject", "allow"};
const char* nan_policy_name(NanPolicy p);

// ---------------------------------------------------------------------------
// Column types (version 2 "type")

// "boolean", "int8", ..., "binary_view" (what a contract writes).
const char* primitive_type_json_name(PrimitiveTypeAst t);
// "Boolean", "Int8", ..., "Uint8", ..., "BinaryView" (debug names).
const char* primitive_type_debug_name(PrimitiveTypeAst t);

enum class TimestampUnitAst : std::uint8_t {
  S = 0,   // "s"
  Ms = 1,  // "ms"
  Us = 2,  // "us"
  Ns = 3,  // "ns"
};
inline constexpr std::array<std::string_view, 4> kTimestampUnitNames = {"s", "ms", "us", "ns"};
const char* timestamp_unit_json_name(TimestampUnitAst u);
const char* timestamp_unit_debug_name(TimestampUnitAst u);  // "S", "Ms", "Us", "Ns"

struct Decimal128TypeAst {
  std::uint8_t precision = 0;
  std::int8_t scale = 0;
  bool operator==(const Decimal128TypeAst&) const = default;
};

struct TimestampTypeAst {
  TimestampUnitAst unit = TimestampUnitAst::S;
  std::optional<std::string> timezone;  // absent matches only an absent timezone
  bool operator==(const TimestampTypeAst&) const = default;
};

// Alternative 0: Decimal128 (tag "decimal128"); 1: Timestamp (tag "timestamp").
using ParameterizedTypeAst = std::variant<Decimal128TypeAst, TimestampTypeAst>;
// Alternative 0: Primitive; 1: Parameterized.
using TypeAst = std::variant<PrimitiveTypeAst, ParameterizedTypeAst>;

// One-line debug text: Primitive(Int64),
// Parameterized(Decimal128 { precision: 10, scale: 2 }),
// Parameterized(Timestamp { unit: Ms, timezone: Some("UTC") }).
std::string type_ast_debug_text(const TypeAst& t);

// ---------------------------------------------------------------------------
// Column rules

struct RuleAst {
  bool required = false;
  bool not_null = false;
  bool unique = false;
  std::optional<BoundAst> min;
  std::optional<BoundAst> max;
  std::optional<NanPolicy> nan;
  std::optional<std::string> pattern;
  // Present and empty differs from absent.
  std::optional<std::set<std::string>> allowed;
};

struct RuleAstV2 {
  bool required = false;
  bool not_null = false;
  bool unique = false;
  std::optional<TypeAst> type;
  std::optional<BoundAst> min;
  std::optional<BoundAst> max;
  std::optional<NanPolicy> nan;
  std::optional<std::string> pattern;
  std::optional<std::set<std::string>> allowed;
  std::optional<std::uint64_t> min_length;  // counted in Unicode scalar values
  std::optional<std::uint64_t> max_length;
};

// ---------------------------------------------------------------------------
// Row rules

enum class CompareOp : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Lte = 3, Gt = 4, Gte = 5 };
inline constexpr std::array<std::string_view, 6> kCompareOpNames = {"eq", "ne", "lt", "lte", "gt", "gte"};
const char* compare_op_name(CompareOp op);  // "eq", "ne", "lt", "lte", "gt", "gte"

// What a comparison yields when either operand is null in a row.
enum class CompareNulls : std::uint8_t {
  Skip = 0,   // "skip" (default): neither holds nor fails
  Fail = 1,   // "fail": the comparison fails
  Equal = 2,  // "equal": nulls compare as values
};
inline constexpr std::array<std::string_view, 3> kCompareNullsNames = {"skip", "fail", "equal"};
const char* compare_nulls_name(CompareNulls n);

struct ColumnOperandAst {
  std::string column;
};

// Any JSON value; numbers (also nested) hold their captured text.
struct LiteralOperandAst {
  json::Value literal;
};

// Alternative 0: column operand; 1: literal operand.
using OperandAst = std::variant<ColumnOperandAst, LiteralOperandAst>;

struct CompareAst {
  OperandAst left;
  CompareOp op = CompareOp::Eq;
  OperandAst right;
  CompareNulls nulls = CompareNulls::Skip;
};

struct AssertionAst {
  std::string column;
  bool not_null = false;
  std::optional<BoundAst> min;
  std::optional<BoundAst> max;
  std::optional<NanPolicy> nan;
  std::optional<std::string> pattern;
  std::optional<std::set<std::string>> allowed;
};

// A document's row rule has either `compare`, or both `when` and `assertion`
// (the document member "assert"); the reader refuses every other shape.
struct RowRuleAst {
  std::string name;
  std::optional<CompareAst> compare;
  std::optional<CompareAst> when;
  std::optional<AssertionAst> assertion;  // member "assert"
};

// ---------------------------------------------------------------------------
// Suggested-contract provenance

struct SuggestedReviewAst {
  std::string column;
  std::string reason;
};

struct SuggestedFromAst {
  std::string corbelwick_version;
  std::string dataset_fingerprint;
  std::uint64_t rows_observed = 0;
  bool uniqueness_inferred = false;
  std::vector<SuggestedReviewAst> review;
};

// ---------------------------------------------------------------------------
// Dataset rules

struct CountRangeAst {
  std::optional<std::uint64_t> exact;
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
};

// After a successful document read: each present bound is finite, within
// [0, 1], and min <= max.
struct RatioRangeAst {
  std::optional<double> min;
  std::optional<double> max;
};

struct StatisticAst {  // entries of `mean` and `std_dev`
  std::string name;
  std::string column;
  std::optional<double> min;
  std::optional<double> max;
};

struct SumAst {
  std::string name;
  std::string column;
  std::optional<BoundAst> min;  // kept as written
  std::optional<BoundAst> max;
};

enum class SkipRejectNulls : std::uint8_t { Skip = 0, Reject = 1 };  // "skip" (default), "reject"
inline constexpr std::array<std::string_view, 2> kSkipRejectNullsNames = {"skip", "reject"};
const char* skip_reject_nulls_name(SkipRejectNulls n);

// After a successful document read: non-empty unique name, non-empty
// `reference`, non-empty `columns` of the same length as
// `reference_columns`, no name repeated on either side.
struct ReferenceAst {
  std::string name;
  std::vector<std::string> columns;
  std::string reference;  // binding name of the reference dataset
  std::vector<std::string> reference_columns;
  SkipRejectNulls nulls = SkipRejectNulls::Skip;
};

enum class MonotonicDirection : std::uint8_t {
  Increasing = 0,
  StrictlyIncreasing = 1,
  Decreasing = 2,
  StrictlyDecreasing = 3,
};
inline constexpr std::array<std::string_view, 4> kMonotonicDirectionNames = {"increasing", "strictly_increasing",
                                                                             "decreasing", "strictly_decreasing"};
const char* monotonic_direction_name(MonotonicDirection d);

struct MonotonicityAst {
  std::string name;
  std::string column;
  MonotonicDirection direction = MonotonicDirection::Increasing;
  SkipRejectNulls nulls = SkipRejectNulls::Skip;
};

struct GapDetectionAst {
  std::string name;
  std::string column;
  double expected_step = 0.0;
  double tolerance = 0.0;
  std::uint64_t max_gaps = 0;
  SkipRejectNulls nulls = SkipRejectNulls::Skip;
};

enum class EqualRejectNulls : std::uint8_t { Equal = 0, Reject = 1 };  // "equal" (default), "reject"
inline constexpr std::array<std::string_view, 2> kEqualRejectNullsNames = {"equal", "reject"};
const char* equal_reject_nulls_name(EqualRejectNulls n);

enum class ExclusiveMode : std::uint8_t { AtMostOne = 0, ExactlyOne = 1 };  // "at_most_one", "exactly_one"
inline constexpr std::array<std::string_view, 2> kExclusiveModeNames = {"at_most_one", "exactly_one"};
const char* exclusive_mode_name(ExclusiveMode m);

// After a successful document read: at least two columns.
struct CompositeUniqueAst {
  std::string name;
  std::vector<std::string> columns;
  EqualRejectNulls nulls = EqualRejectNulls::Equal;
};

struct ConditionalUniqueAst {
  std::string name;
  std::vector<std::string> columns;  // may be empty
  CompareAst when;
  EqualRejectNulls nulls = EqualRejectNulls::Equal;
};

struct MutuallyExclusiveAst {
  std::string name;
  std::vector<std::string> columns;
  ExclusiveMode mode = ExclusiveMode::AtMostOne;
};

struct BalanceEqualAst {
  std::string name;
  std::string left_column;
  std::string right_column;
  double tolerance = 0.0;
};

struct DominantValueAst {  // entries of `max_dominant_value_ratio`
  std::string name;
  std::string column;
  double max = 0.0;
};

struct RowCountDeltaAst {
  std::string name;
  std::string against_reference;  // may be empty
  std::optional<double> min_ratio;
  std::optional<double> max_ratio;
};

struct DatasetRulesAst {
  std::optional<CountRangeAst> row_count;
  std::vector<MonotonicityAst> monotonicity;
  std::vector<GapDetectionAst> gap_detection;
  std::vector<MutuallyExclusiveAst> mutually_exclusive;
  std::vector<SumAst> sum;
  std::vector<StatisticAst> mean;
  std::vector<StatisticAst> std_dev;
  std::vector<CompositeUniqueAst> composite_unique;
  std::vector<ConditionalUniqueAst> conditional_unique;
  std::vector<RowCountDeltaAst> row_count_delta;
  std::vector<BalanceEqualAst> balance_equal;
  std::vector<DominantValueAst> max_dominant_value_ratio;
  std::vector<ReferenceAst> references;
  std::map<std::string, RatioRangeAst> null_ratio;
  std::map<std::string, CountRangeAst> distinct_count;
  std::map<std::string, RatioRangeAst> distinct_ratio;
};

// ---------------------------------------------------------------------------
// Documents

inline constexpr std::uint64_t kDefaultMaxFindings = 100;

struct ContractAst {
  ContractVersion version = ContractVersion::V1;
  std::map<std::string, RuleAst> columns;
  std::uint64_t max_findings = kDefaultMaxFindings;
};

struct ContractAstV2 {
  ContractVersion version = ContractVersion::V2;
  ContractStatus status = ContractStatus::Active;
  std::optional<SuggestedFromAst> suggested_from;
  std::map<std::string, RuleAstV2> columns;
  std::vector<RowRuleAst> row_rules;  // names non-empty and unique
  DatasetRulesAst dataset_rules;
  std::uint64_t max_findings = kDefaultMaxFindings;
};

// A parsed contract of either version. Owns everything; holds no reference
// to the contract text.
struct ContractDocument {
  std::variant<ContractAst, ContractAstV2> value;

  ContractVersion version() const { return value.index() == 0 ? ContractVersion::V1 : ContractVersion::V2; }
  const ContractAst* v1() const { return std::get_if<ContractAst>(&value); }
  const ContractAstV2* v2() const { return std::get_if<ContractAstV2>(&value); }
};

// ---------------------------------------------------------------------------
// JSON paths of contract diagnostics

// The path notation is shared with the other readers of JSON documents.
using json::join_json_path;

}  // namespace cw::contract
