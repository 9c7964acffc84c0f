// The compiled plan: a contract bound to one Arrow schema.
//
// compile_contract (contract/compile.h) builds it once per check; after that
// it is read-only and shared by the batch loop, the column and row kernels,
// the partition workers and the digests. Everything a kernel needs is decided
// here, so the kernels never parse, convert or round at run time:
//
//  * every CompiledColumn names its batch column by position (`index`) and
//    carries the CompiledType the kernel switches on once per column;
//  * bounds are already in the column's own representation (integer of the
//    column's domain, float of its width, Decimal128 unscaled value at the
//    column's scale, day/millisecond counts for dates, ticks in the column's
//    unit for timestamps), so a kernel compares raw values;
//  * a rule is present only on a type it applies to, and min <= max holds;
//  * row-rule comparisons have at least one column operand, both columns of
//    one comparison have equal Arrow types, literals already have the kind
//    the column type admits, and Boolean comparisons use eq/ne only.
//
// The structures are plain aggregates: a tag plus the fields of every
// variant, where only the fields named for the tag are meaningful.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <arrow/type.h>

#include "contract/ast.h"
#include "contract/pattern.h"
#include "contract/types.h"

namespace cw {

// ---------------------------------------------------------------------------
// Column types

// A column type. `precision`/`scale` are meaningful for Decimal128 only,
// `unit` for Timestamp only (Arrow's unit order: SECOND 0, MILLI 1, MICRO 2,
// NANO 3). The time zone of a timestamp is not part of its CompiledType.
struct CompiledType {
  CompiledTypeKind kind = CompiledTypeKind::NullOnly;
  std::uint8_t precision = 0;
  std::int8_t scale = 0;
  arrow::TimeUnit::type unit = arrow::TimeUnit::SECOND;

  bool operator==(const CompiledType& o) const {
    if (kind != o.kind) return false;
    if (kind == CompiledTypeKind::Decimal128) return precision == o.precision && scale == o.scale;
    if (kind == CompiledTypeKind::Timestamp) return unit == o.unit;
    return true;
  }
};

// The one mapping from an Arrow data type to its CompiledType. Total except
// for a Decimal128 whose scale does not fit one signed byte, which throws
// EngineError::unsupported_type (the plan keeps the scale as a signed byte).
CompiledType compiled_type_of(const arrow::DataType& type);

// "I64", "Decimal128 { precision: 10, scale: 2 }", "Timestamp(Millisecond)".
std::string debug_text(const CompiledType& type);
// "None" or "Some(<debug text>)".
std::string debug_text(const std::optional<CompiledType>& type);
// "Second", "Millisecond", "Microsecond", "Nanosecond".
const char* time_unit_name(arrow::TimeUnit::type unit);

inline bool is_string_type(CompiledTypeKind k) {
  return k == CompiledTypeKind::Utf8 || k == CompiledTypeKind::LargeUtf8 || k == CompiledTypeKind::Utf8View;
}
inline bool is_float_type(CompiledTypeKind k) { return k == CompiledTypeKind::F32 || k == CompiledTypeKind::F64; }

// ---------------------------------------------------------------------------
// Bounds

// The kind is a function of the column type alone, so a column's min and max
// always share it:
//   Int        Int8..Int64; Date32 (days since 1970-01-01);
//              Date64 (milliseconds since the epoch)       -> `int_value`
//   UInt       UInt8..UInt64                               -> `uint_value`
//   Float32    Float32 (finite)                            -> `f32`
//   Float64    Float64 (finite)                            -> `f64`
//   Decimal128 Decimal128: unscaled value at the column's scale
//                                                           -> `decimal`, `scale`
//   Timestamp  Timestamp: ticks in the column's unit        -> `int_value`, `unit`
enum class BoundKind : std::uint8_t {
  Int = 0,
  UInt = 1,
  Float32 = 2,
  Float64 = 3,
  Decimal128 = 4,
  Timestamp = 5,
};

struct CompiledBound {
  BoundKind kind = BoundKind::Int;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  float f32 = 0.0f;
  double f64 = 0.0;
  __int128 decimal = 0;
  std::int8_t scale = 0;
  arrow::TimeUnit::type unit = arrow::TimeUnit::SECOND;

  static CompiledBound make_int(std::int64_t v) {
    CompiledBound b;
    b.kind = BoundKind::Int;
    b.int_value = v;
    return b;
  }
  static CompiledBound make_uint(std::uint64_t v) {
    CompiledBound b;
    b.kind = BoundKind::UInt;
    b.uint_value = v;
    return b;
  }
  static CompiledBound make_f32(float v) {
    CompiledBound b;
    b.kind = BoundKind::Float32;
    b.f32 = v;
    return b;
  }
  static CompiledBound make_f64(double v) {
    CompiledBound b;
    b.kind = BoundKind::Float64;
    b.f64 = v;
    return b;
  }
  static CompiledBound make_decimal(std::int8_t scale, __int128 unscaled) {
    CompiledBound b;
    b.kind = BoundKind::Decimal128;
    b.scale = scale;
    b.decimal = unscaled;
    return b;
  }
  static CompiledBound make_timestamp(arrow::TimeUnit::type unit, std::int64_t ticks) {
    CompiledBound b;
    b.kind = BoundKind::Timestamp;
    b.unit = unit;
    b.int_value = ticks;
    return b;
  }
};

// ---------------------------------------------------------------------------
// Column rules

// A compiled pattern with the source text the contract wrote (the digest
// hashes the source). The pattern is linear-time and shared by the threads
// of a run; kernels search for a match anywhere in the value, each thread
// through a Pattern::Searcher of its own.
struct CompiledPattern {
  std::string source;
  std::shared_ptr<const Pattern> compiled;
};

// The allowed values of a column: exact byte equality, looked up with a
// string_view straight from the array (no allocation per cell).
class AllowedSet {
 public:
  template <typename Range>
  explicit AllowedSet(const Range& values) {
    set_.reserve(values.size());
    for (const auto& v : values) set_.emplace(v);
  }
  bool contains(std::string_view value) const { return set_.find(value) != set_.end(); }
  std::size_t size() const { return set_.size(); }
  // The values in ascending byte order (for hashing; allocates).
  std::vector<std::string> sorted_values() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
};

struct CompiledColumnRules {
  bool required = false;  // no effect in the kernels; hashed
  bool not_null = false;
  bool unique = false;
  // A NaN value is a finding exactly when nan_guarded && !nan_allowed.
  bool nan_guarded = false;  // any of min, max, nan given
  bool nan_allowed = false;  // nan: allow
  std::optional<CompiledBound> min;
  std::optional<CompiledBound> max;
  std::optional<CompiledPattern> pattern;     // string columns only
  std::shared_ptr<const AllowedSet> allowed;  // null when absent; string columns only
  std::optional<std::uint64_t> min_length;    // Unicode scalar values; enforced
  std::optional<std::uint64_t> max_length;    // on string columns only

  bool reports_nan() const { return nan_guarded && !nan_allowed; }
};

struct CompiledColumn {
  CompiledColumnRules rules;
  std::shared_ptr<arrow::Field> field;  // name used in findings and digests
  std::uint64_t index = 0;              // position in the schema and in every batch
  CompiledType column_type;
};

// ---------------------------------------------------------------------------
// Row rules

// The syntax tree's enumerations; their byte values are stored and hashed:
// CompareOp eq 0, ne 1, lt 2, lte 3, gt 4, gte 5; CompareNulls skip 0,
// fail 1, equal 2.
using CompareOp = contract::CompareOp;
using CompareNulls = contract::CompareNulls;

// A literal already converted for the column it is compared with:
//   Bool  Boolean column                                  -> `bool_value`
//   Int   Int8..Int64, Date32 (days), Date64 (ms),
//         Timestamp (ticks in the column's unit)          -> `int_value`
//   UInt  UInt8..UInt64                                   -> `uint_value`
//   Float Float32 (already rounded to f32, widened) and
//         Float64                                         -> `float_value`
//   Utf8  Utf8, LargeUtf8, Utf8View                       -> `text`
// No literal exists for Decimal128 or binary columns.
struct CompiledLiteral {
  enum class Kind : std::uint8_t { Bool = 0, Int = 1, UInt = 2, Float = 3, Utf8 = 4 };
  Kind kind = Kind::Bool;
  bool bool_value = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0.0;
  std::string text;
};

struct CompiledOperand {
  enum class Tag : std::uint8_t { Column = 0, Literal = 1 };
  Tag tag = Tag::Column;
  // Column operand.
  CompiledType column_type;
  std::uint64_t index = 0;
  std::shared_ptr<arrow::Field> field;
  // Literal operand.
  CompiledLiteral literal;

  bool is_column() const { return tag == Tag::Column; }
};

struct CompiledComparison {
  CompiledOperand left;
  CompiledOperand right;
  CompareNulls nulls = CompareNulls::Skip;
  CompareOp op = CompareOp::Eq;

  // The type the comparison works on: the left column's, else the right's.
  const CompiledType& column_type() const { return left.is_column() ? left.column_type : right.column_type; }
};

struct CompiledRowRule {
  enum class Tag : std::uint8_t { Compare = 0, Conditional = 1 };
  Tag tag = Tag::Compare;
  // Compare: the comparison every row must satisfy.
  // Conditional: the `when` comparison selecting the rows the assertion
  // applies to.
  CompiledComparison comparison;
  // Conditional only: the asserted column and its compiled rules.
  std::uint64_t assertion_index = 0;
  std::shared_ptr<arrow::Field> assertion_field;
  CompiledColumnRules assertion;
  std::string name;
};

// ---------------------------------------------------------------------------
// The plan

struct CompiledRowCountRule {
  std::optional<std::uint64_t> exact;
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
};

// ---------------------------------------------------------------------------
// Dataset rules
//
// One record per rule, in the contract's order (maps in the byte order of
// their column names). Every column is bound by its schema position, which
// is also its position in every batch. The field order of each record is
// the order in which the plan digest hashes it; fields after the last
// hashed one are noted.

// The syntax tree's one-byte enumerations; their values are stored and
// hashed: MonotonicDirection increasing 0, strictly_increasing 1,
// decreasing 2, strictly_decreasing 3; SkipRejectNulls skip 0, reject 1;
// EqualRejectNulls equal 0, reject 1; ExclusiveMode at_most_one 0,
// exactly_one 1.
using MonotonicDirection = contract::MonotonicDirection;
using SkipRejectNulls = contract::SkipRejectNulls;
using EqualRejectNulls = contract::EqualRejectNulls;
using ExclusiveMode = contract::ExclusiveMode;

// The list a statistic rule came from.
enum class StatisticKind : std::uint8_t { Mean = 0, StdDev = 1 };

// null_ratio and distinct_ratio.
struct CompiledRatioRule {
  std::uint64_t column_index = 0;
  std::string column;
  std::optional<double> min;
  std::optional<double> max;
  CompiledType column_type;
};

struct CompiledDistinctCountRule {
  std::uint64_t column_index = 0;
  std::string column;
  std::optional<std::uint64_t> exact;
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
  CompiledType column_type;
};

struct CompiledCompositeUniqueRule {
  std::string name;
  std::vector<std::uint64_t> column_indices;  // the rule's order; may repeat
  EqualRejectNulls nulls = EqualRejectNulls::Equal;
};

struct CompiledReferenceRule {
  std::string name;
  std::string reference;  // binding name of the reference dataset
  std::vector<std::uint64_t> key_indices;
  // Copies of the local key fields (name, type, nullability, metadata).
  std::vector<std::shared_ptr<arrow::Field>> key_fields;
  std::vector<std::string> reference_columns;  // checked when the dataset is bound
  SkipRejectNulls nulls = SkipRejectNulls::Skip;
};

struct CompiledMonotonicityRule {
  std::string name;
  std::uint64_t column_index = 0;
  std::string column;
  CompiledType column_type;  // any type
  MonotonicDirection direction = MonotonicDirection::Increasing;
  SkipRejectNulls nulls = SkipRejectNulls::Skip;
};

struct CompiledGapDetectionRule {
  std::string name;
  std::uint64_t column_index = 0;
  std::string column;
  CompiledType column_type;    // numeric, date or timestamp
  double expected_step = 0.0;  // finite, positive
  double tolerance = 0.0;      // finite, not negative
  std::uint64_t max_gaps = 0;
  SkipRejectNulls nulls = SkipRejectNulls::Skip;
  // Not hashed: what a step is counted in ("units", "days", "seconds", ...).
  const char* step_unit = "units";
};

struct CompiledMutuallyExclusiveRule {
  std::string name;
  std::vector<std::uint64_t> column_indices;  // at least two; may repeat
  ExclusiveMode mode = ExclusiveMode::AtMostOne;
  // Not hashed: the column names, in the order of the indices.
  std::vector<std::string> columns;
};

// The bounds of a sum, by the column's class: Integer for integer columns,
// Float for float columns.
struct CompiledTotalBounds {
  enum class Tag : std::uint8_t { Integer = 0, Float = 1 };
  Tag tag = Tag::Integer;
  std::optional<__int128> int_min;
  std::optional<__int128> int_max;
  std::optional<double> float_min;  // finite
  std::optional<double> float_max;
};

struct CompiledSumRule {
  std::string name;
  std::uint64_t column_index = 0;
  std::string column;
  CompiledType column_type;  // numeric
  CompiledTotalBounds bounds;
};

struct CompiledStatisticRule {
  std::string name;
  std::uint64_t column_index = 0;
  std::string column;
  CompiledType column_type;  // numeric
  StatisticKind kind = StatisticKind::Mean;
  std::optional<double> min;  // finite
  std::optional<double> max;
};

struct CompiledConditionalUniqueRule {
  std::string name;
  std::vector<std::uint64_t> key_indices;  // at least one; may repeat
  EqualRejectNulls nulls = EqualRejectNulls::Equal;
  CompiledComparison when;
};

struct CompiledRowCountDeltaRule {
  std::string name;
  std::string against_reference;    // binding name, not empty
  std::optional<double> min_ratio;  // finite
  std::optional<double> max_ratio;
};

struct CompiledBalanceEqualRule {
  std::string name;
  std::uint64_t left_index = 0;
  std::uint64_t right_index = 0;
  CompiledType left_type;  // numeric
  CompiledType right_type;
  double tolerance = 0.0;  // finite, not negative
  // Not hashed.
  std::string left_column;
  std::string right_column;
};

struct CompiledDominantValueRule {
  std::string name;
  std::uint64_t column_index = 0;
  std::string column;
  double max = 0.0;  // a ratio between 0 and 1
};

struct CompiledPlan {
  // The schema the plan was compiled for (the caller's field handles and a
  // copy of its metadata). Every batch schema is compared with it.
  std::shared_ptr<arrow::Schema> schema;
  std::uint64_t max_findings = contract::kDefaultMaxFindings;
  bool is_v2 = false;
  // Schema order, one per field matched by a contract column that has at
  // least one checking rule.
  std::vector<CompiledColumn> columns;
  // Contract order (version 2 only).
  std::vector<CompiledRowRule> row_rules;
  std::optional<CompiledRowCountRule> row_count;
  // Dataset rules (version 2 only), one list per kind; the contract's order.
  std::vector<CompiledRatioRule> null_ratio;
  std::vector<CompiledDistinctCountRule> distinct_count;
  std::vector<CompiledRatioRule> distinct_ratio;
  std::vector<CompiledCompositeUniqueRule> composite_unique;
  std::vector<CompiledReferenceRule> references;
  std::vector<CompiledMonotonicityRule> monotonicity;
  std::vector<CompiledGapDetectionRule> gap_detection;
  std::vector<CompiledMutuallyExclusiveRule> mutually_exclusive;
  std::vector<CompiledSumRule> sum;
  std::vector<CompiledStatisticRule> statistics;  // every mean rule, then every std_dev rule
  std::vector<CompiledConditionalUniqueRule> conditional_unique;
  std::vector<CompiledRowCountDeltaRule> row_count_delta;
  std::vector<CompiledBalanceEqualRule> balance_equal;
  std::vector<CompiledDominantValueRule> dominant_value;  // max_dominant_value_ratio
};

// Whether the plan carries any dataset rule of any kind, the row_count rule
// included.
bool plan_has_dataset_rules(const CompiledPlan& plan);

}  // namespace cw
