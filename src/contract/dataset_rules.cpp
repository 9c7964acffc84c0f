/*
 * Compiles and digests the dataset-level rules of a version 2 contract through one table, kKinds,
 * with a row per rule kind holding its member name, document position, presence, reader into
 * DatasetRulesAst, compile function and hash function. compile_dataset_rules and
 * hash_dataset_rules walk that table in id order, so plan lists are filled and digest sections
 * written in id order whatever order the document used. Each compile function resolves its columns
 * by first matching field name, checks its numbers and appends to a list on the plan; a failure
 * throws a contract error at a JSON path under "$.dataset_rules". Hash functions write a list
 * either every time (count then records) or, through `section`, only when it has records, under
 * that kind's tag.
 */
#include "contract/dataset_rules.h"

#include <cmath>
#include <cstring>

#include <arrow/type.h>

#include "contract/bounds.h"
#include "contract/digest.h"
#include "contract/read.h"
#include "contract/row.h"
#include "encoding/type_display.h"
#include "lib/arrow_util.h"
#include "lib/digest_tags.h"
#include "lib/error.h"

namespace cw {
namespace {

using contract::DatasetRulesAst;

// ---------------------------------------------------------------------------
// Column resolution and number tests

// A rule's column bound to the schema: the first field of that exact name.
struct ResolvedColumn {
  // Schema position of the field, widened to the unsigned type the plan stores.
  std::uint64_t index = 0;
  std::shared_ptr<arrow::Field> field;
  // Derived from the field's Arrow type at resolve time.
  CompiledType type;
};

// Returns nullopt instead of throwing so each caller picks its own message and error path.
std::optional<ResolvedColumn> resolve(const arrow::Schema& schema, const std::string& name) {
  const auto i = first_field_index(schema, name);
  if (!i) return std::nullopt;
  ResolvedColumn out;
  out.index = static_cast<std::uint64_t>(*i);
  out.field = schema.field(*i);
  out.type = compiled_type_of(*out.field->type());
  return out;
}

// Being noreturn lets callers write `if (bad) fail(...)` and go on as if the value were good.
[[noreturn]] void fail(ErrorCode code, std::string message, std::string path) {
  throw EngineError::contract(code, std::move(message), std::move(path));
}

// `what` names the column's role in the message, e.g. "Sum column `x` is absent" at
// "$.dataset_rules.sum[0].column".
ResolvedColumn resolve_or_fail(const arrow::Schema& schema, const std::string& name, std::string_view what,
                               std::string path) {
  auto column = resolve(schema, name);
  if (!column) fail(ErrorCode::MissingColumn, std::string(what) + " `" + name + "` is absent", std::move(path));
  return *column;
}

// Counts every kind declared from I8 through U64 in CompiledTypeKind as an integer, so the result
// rests on that enum order.
bool is_integer(CompiledTypeKind k) { return k >= CompiledTypeKind::I8 && k <= CompiledTypeKind::U64; }
// Same kinds as a column min/max accepts, except Decimal128.
bool is_ordered_numeric_or_temporal(CompiledTypeKind k) {
  return is_numeric_kind(k) || k == CompiledTypeKind::Date32 || k == CompiledTypeKind::Date64 ||
         k == CompiledTypeKind::Timestamp;
}

// isfinite is tested first, so NaN and infinities fail each of these; 0.0 fails finite_positive
// but passes finite_non_negative.
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }
bool finite_non_negative(double x) { return std::isfinite(x) && x >= 0.0; }  // -0.0 passes
// Both ends are inclusive: 0 and 1 are valid ratios.
bool ratio_0_1(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

// indexed("$.dataset_rules.sum", 2) gives "$.dataset_rules.sum[2]".
std::string indexed(std::string_view base, std::size_t i) { return std::string(base) + "[" + std::to_string(i) + "]"; }

// The word reported with a gap step: for Timestamp it follows the column's unit, for dates their
// stored unit, and any other kind gets "units".
const char* step_unit_of(const CompiledType& type) {
  switch (type.kind) {
    case CompiledTypeKind::Date32: return "days";
    case CompiledTypeKind::Date64: return "milliseconds";
    case CompiledTypeKind::Timestamp:
      switch (type.unit) {
        case arrow::TimeUnit::SECOND: return "seconds";
        case arrow::TimeUnit::MILLI: return "milliseconds";
        case arrow::TimeUnit::MICRO: return "microseconds";
        case arrow::TimeUnit::NANO: return "nanoseconds";
      }
      // Used only for a unit outside the four listed cases.
      return "seconds";
    default: return "units";
  }
}

// ---------------------------------------------------------------------------
// Compilation, one function per kind

void compile_row_count(const DatasetRulesAst& d, const arrow::Schema&, CompiledPlan& plan) {
  // The count range is stored as the document gave it; nothing is checked here.
  if (d.row_count) plan.row_count = CompiledRowCountRule{d.row_count->exact, d.row_count->min, d.row_count->max};
}

// `rule` feeds only the error path. std::map walks its keys in sorted order, so the list comes out
// by column name: a document giving `b` then `a` compiles as `a`, `b`.
std::vector<CompiledRatioRule> compile_ratio_rules(std::string_view rule,
                                                   const std::map<std::string, contract::RatioRangeAst>& map,
                                                   const arrow::Schema& schema) {
  std::vector<CompiledRatioRule> out;
  for (const auto& [name, range] : map) {
    // Map members put the column name after a dot, e.g. "$.dataset_rules.null_ratio.price", not a
    // bracketed index.
    const ResolvedColumn c =
        resolve_or_fail(schema, name, "Dataset rule column", "$.dataset_rules." + std::string(rule) + "." + name);
    // min and max go into the plan unchecked; no range test happens here.
    out.push_back(CompiledRatioRule{c.index, name, range.min, range.max, c.type});
  }
  return out;
}

void compile_null_ratio(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  plan.null_ratio = compile_ratio_rules("null_ratio", d.null_ratio, schema);
}

void compile_distinct_ratio(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  plan.distinct_ratio = compile_ratio_rules("distinct_ratio", d.distinct_ratio, schema);
}

void compile_distinct_count(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  // Same pattern as the ratio rules: resolution only, with exact/min/max stored as given.
  for (const auto& [name, range] : d.distinct_count) {
    const ResolvedColumn c =
        resolve_or_fail(schema, name, "Distinct-count column", "$.dataset_rules.distinct_count." + name);
    plan.distinct_count.push_back(CompiledDistinctCountRule{c.index, name, range.exact, range.min, range.max, c.type});
  }
}

// The key columns of a rule, each resolved in order; the first missing one
// fails at "<base>[i].columns[j]".
std::vector<ResolvedColumn> resolve_columns(const arrow::Schema& schema, const std::vector<std::string>& names,
                                            std::string_view what, const std::string& rule_path) {
  // Stops at the first name that is absent; an empty list resolves to an empty vector without
  // error, which is why some callers test for emptiness first.
  std::vector<ResolvedColumn> out;
  out.reserve(names.size());
  for (std::size_t j = 0; j < names.size(); ++j)
    out.push_back(resolve_or_fail(schema, names[j], what, indexed(rule_path + ".columns", j)));
  return out;
}

std::vector<std::uint64_t> indices_of(const std::vector<ResolvedColumn>& columns) {
  std::vector<std::uint64_t> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.index);
  return out;
}

void compile_composite_unique(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  // Plan order follows the document's list order; the key list may be empty here, since only
  // conditional_unique and mutually_exclusive check their counts.
  for (std::size_t i = 0; i < d.composite_unique.size(); ++i) {
    const auto& r = d.composite_unique[i];
    const auto columns =
        resolve_columns(schema, r.columns, "Composite key column", indexed("$.dataset_rules.composite_unique", i));
    plan.composite_unique.push_back(CompiledCompositeUniqueRule{r.name, indices_of(columns), r.nulls});
  }
}

void compile_references(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.references.size(); ++i) {
    const auto& r = d.references[i];
    const auto columns =
        resolve_columns(schema, r.columns, "Reference key column", indexed("$.dataset_rules.references", i));
    // key_fields are built alongside key_indices from the same resolved columns, so both vectors
    // have the same length.
    CompiledReferenceRule out;
    out.name = r.name;
    out.reference = r.reference;
    out.key_indices = indices_of(columns);
    for (const auto& c : columns) {
      const auto& f = *c.field;
      // A new Field with the schema field's name, type, nullability and metadata.
      out.key_fields.push_back(std::make_shared<arrow::Field>(f.name(), f.type(), f.nullable(), f.metadata()));
    }
    out.reference_columns = r.reference_columns;
    out.nulls = r.nulls;
    plan.references.push_back(std::move(out));
  }
}

void compile_monotonicity(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.monotonicity.size(); ++i) {
    const auto& r = d.monotonicity[i];
    const ResolvedColumn c = resolve_or_fail(schema, r.column, "Monotonicity column",
                                             indexed("$.dataset_rules.monotonicity", i) + ".column");
    plan.monotonicity.push_back(CompiledMonotonicityRule{r.name, c.index, r.column, c.type, r.direction, r.nulls});
  }
}

void compile_gap_detection(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.gap_detection.size(); ++i) {
    const auto& r = d.gap_detection[i];
    const std::string path = indexed("$.dataset_rules.gap_detection", i);
    // The numbers are checked before the column is resolved, so a bad step is reported even when
    // the column is also absent.
    if (!finite_positive(r.expected_step))
      fail(ErrorCode::ContractInvalidBound, "`expected_step` must be a finite positive number",
           path + ".expected_step");
    if (!finite_non_negative(r.tolerance))
      fail(ErrorCode::ContractInvalidBound, "`tolerance` must be a finite non-negative number", path + ".tolerance");
    const ResolvedColumn c = resolve_or_fail(schema, r.column, "Gap detection column", path + ".column");
    // Decimal128 and string columns fail here with UnsupportedType.
    if (!is_ordered_numeric_or_temporal(c.type.kind)) {
      fail(ErrorCode::UnsupportedType,
           "Gap detection needs an ordered numeric or temporal column; `" + r.column + "` is `" +
               type_display(*c.field->type()) + "`",
           path + ".column");
    }
    CompiledGapDetectionRule out;
    out.name = r.name;
    out.column_index = c.index;
    out.column = r.column;
    out.column_type = c.type;
    out.expected_step = r.expected_step;
    out.tolerance = r.tolerance;
    out.max_gaps = r.max_gaps;
    out.nulls = r.nulls;
    // The unit word matches the column type, e.g. "milliseconds" for a Date64 column.
    out.step_unit = step_unit_of(c.type);
    plan.gap_detection.push_back(std::move(out));
  }
}

void compile_mutually_exclusive(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.mutually_exclusive.size(); ++i) {
    const auto& r = d.mutually_exclusive[i];
    const std::string path = indexed("$.dataset_rules.mutually_exclusive", i);
    // Checked before resolving, so a single-column rule fails at ".columns" rather than at one of
    // its entries.
    if (r.columns.size() < 2)
      fail(ErrorCode::ContractInvalidBound, "`mutually_exclusive` needs at least two columns", path + ".columns");
    // Passing the rule path lets resolve_columns report a missing name at ".columns[j]".
    const auto columns = resolve_columns(schema, r.columns, "Mutually exclusive column", path);
    plan.mutually_exclusive.push_back(CompiledMutuallyExclusiveRule{r.name, indices_of(columns), r.mode, r.columns});
  }
}

void compile_sum(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.sum.size(); ++i) {
    const auto& r = d.sum[i];
    const std::string path = indexed("$.dataset_rules.sum", i);
    const ResolvedColumn c = resolve_or_fail(schema, r.column, "Sum column", path + ".column");
    // Only numeric kinds can be summed; dates and decimals are refused.
    if (!is_numeric_kind(c.type.kind)) {
      fail(ErrorCode::UnsupportedType,
           "A total needs a numeric column; `" + r.column + "` is `" + type_display(*c.field->type()) + "`",
           path + ".column");
    }
    CompiledTotalBounds bounds;
    // Integer columns keep exact 128-bit bounds and floating columns keep doubles; the tag decides
    // which pair is filled and later hashed.
    bounds.tag = is_integer(c.type.kind) ? CompiledTotalBounds::Tag::Integer : CompiledTotalBounds::Tag::Float;
    // Fills only the member matching the tag, leaving the other pair nullopt; an absent bound
    // leaves both untouched.
    auto bound = [&](const std::optional<contract::BoundAst>& b, std::optional<__int128>& int_out,
                     std::optional<double>& float_out, const char* member) {
      if (!b) return;
      if (bounds.tag == CompiledTotalBounds::Tag::Integer) {
        // Digits with an optional sign only: "-5" gives -5, while "1.5" and "1e3" fail.
        int_out = parse_integer_total_bound(b->text);
        if (!int_out)
          fail(ErrorCode::ContractInvalidBound, "`" + b->text + "` is not an integer total bound", path + "." + member);
      } else {
        // read_f64_text also reads inf and nan, and a value beyond double range becomes infinite,
        // so "1e400" is refused by the finiteness test.
        const auto v = read_f64_text(b->text);
        if (!v || !std::isfinite(*v))
          fail(ErrorCode::ContractInvalidBound, "`" + b->text + "` is not a finite total bound", path + "." + member);
        float_out = *v;
      }
    };
    bound(r.min, bounds.int_min, bounds.float_min, "min");
    bound(r.max, bounds.int_max, bounds.float_max, "max");
    plan.sum.push_back(CompiledSumRule{r.name, c.index, r.column, c.type, bounds});
  }
}

void compile_statistic_list(const std::vector<contract::StatisticAst>& list, StatisticKind kind,
                            std::string_view member, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& r = list[i];
    const std::string path = indexed("$.dataset_rules." + std::string(member), i);
    // Both numbers are checked before the column is resolved; min above max is not tested here.
    if (r.min && !std::isfinite(*r.min))
      fail(ErrorCode::ContractInvalidBound, "`min` must be a finite number", path + ".min");
    if (r.max && !std::isfinite(*r.max))
      fail(ErrorCode::ContractInvalidBound, "`max` must be a finite number", path + ".max");
    const ResolvedColumn c = resolve_or_fail(schema, r.column, "Statistic column", path + ".column");
    if (!is_numeric_kind(c.type.kind)) {
      fail(ErrorCode::UnsupportedType,
           "A statistic needs a numeric column; `" + r.column + "` is `" + type_display(*c.field->type()) + "`",
           path + ".column");
    }
    // mean and std_dev rules share this list and differ only by `kind`.
    plan.statistics.push_back(CompiledStatisticRule{r.name, c.index, r.column, c.type, kind, r.min, r.max});
  }
}

// Both lists go into `statistics`: every mean rule, then every std_dev rule.
void compile_statistics(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  // Called once for both lists, since the StdDev row in kKinds has no compile function of its own;
  // means therefore precede standard deviations.
  compile_statistic_list(d.mean, StatisticKind::Mean, "mean", schema, plan);
  compile_statistic_list(d.std_dev, StatisticKind::StdDev, "std_dev", schema, plan);
}

void compile_conditional_unique(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.conditional_unique.size(); ++i) {
    const auto& r = d.conditional_unique[i];
    const std::string path = indexed("$.dataset_rules.conditional_unique", i);
    // An empty key list is refused here before resolve_columns, which would accept it.
    if (r.columns.empty())
      fail(ErrorCode::ContractInvalidBound, "`conditional_unique` needs at least one column", path + ".columns");
    const auto columns = resolve_columns(schema, r.columns, "Conditional key column", path);
    // The condition's own errors are reported under ".when".
    CompiledComparison when = compile_relational_comparison(r.when, schema, path + ".when");
    plan.conditional_unique.push_back(
        CompiledConditionalUniqueRule{r.name, indices_of(columns), r.nulls, std::move(when)});
  }
}

void compile_row_count_delta(const DatasetRulesAst& d, const arrow::Schema&, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.row_count_delta.size(); ++i) {
    const auto& r = d.row_count_delta[i];
    const std::string path = indexed("$.dataset_rules.row_count_delta", i);
    // Ratios are only required to be finite; negative values and min above max are not tested
    // here.
    if (r.min_ratio && !std::isfinite(*r.min_ratio))
      fail(ErrorCode::ContractInvalidBound, "`min_ratio` must be a finite number", path + ".min_ratio");
    if (r.max_ratio && !std::isfinite(*r.max_ratio))
      fail(ErrorCode::ContractInvalidBound, "`max_ratio` must be a finite number", path + ".max_ratio");
    // Only emptiness is tested; the named dataset is not looked up here.
    if (r.against_reference.empty())
      fail(ErrorCode::ContractInvalidBound, "`against_reference` must name a dataset", path + ".against_reference");
    plan.row_count_delta.push_back(CompiledRowCountDeltaRule{r.name, r.against_reference, r.min_ratio, r.max_ratio});
  }
}

// Like resolve_or_fail but also demands a numeric kind, with messages that carry no role word.
ResolvedColumn resolve_balance_column(const arrow::Schema& schema, const std::string& name, const std::string& path) {
  const auto c = resolve(schema, name);
  if (!c) fail(ErrorCode::MissingColumn, "Column `" + name + "` is absent", path);
  if (!is_numeric_kind(c->type.kind)) {
    fail(ErrorCode::UnsupportedType,
         "A balance needs numeric columns; `" + name + "` is `" + type_display(*c->field->type()) + "`", path);
  }
  return *c;
}

void compile_balance_equal(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.balance_equal.size(); ++i) {
    const auto& r = d.balance_equal[i];
    const std::string path = indexed("$.dataset_rules.balance_equal", i);
    // The tolerance is checked before either column is resolved.
    if (!finite_non_negative(r.tolerance))
      fail(ErrorCode::ContractInvalidBound, "`tolerance` must be a finite non-negative number", path + ".tolerance");
    const ResolvedColumn left = resolve_balance_column(schema, r.left_column, path + ".left_column");
    const ResolvedColumn right = resolve_balance_column(schema, r.right_column, path + ".right_column");
    // The two columns may have different numeric types; both types are kept.
    plan.balance_equal.push_back(CompiledBalanceEqualRule{r.name, left.index, right.index, left.type, right.type,
                                                          r.tolerance, r.left_column, r.right_column});
  }
}

void compile_dominant_value(const DatasetRulesAst& d, const arrow::Schema& schema, CompiledPlan& plan) {
  for (std::size_t i = 0; i < d.max_dominant_value_ratio.size(); ++i) {
    const auto& r = d.max_dominant_value_ratio[i];
    const std::string path = indexed("$.dataset_rules.max_dominant_value_ratio", i);
    // The ratio is checked before the column; 0 and 1 are accepted.
    if (!ratio_0_1(r.max))
      fail(ErrorCode::ContractInvalidBound, "`max` must be a ratio between 0 and 1", path + ".max");
    const auto c = resolve(schema, r.column);
    if (!c) fail(ErrorCode::MissingColumn, "Column `" + r.column + "` is absent", path + ".column");
    // Any column type is accepted and no type is stored for this rule.
    plan.dominant_value.push_back(CompiledDominantValueRule{r.name, c->index, r.column, r.max});
  }
}

// ---------------------------------------------------------------------------
// Plan digest sections

void put_indices(Blake3& h, const std::vector<std::uint64_t>& indices) {
  // The count goes first so list boundaries stay unambiguous: [1, 2] then [3] digests differently
  // from [1] then [2, 3].
  h.update_u64_le(indices.size());
  for (const std::uint64_t i : indices) h.update_u64_le(i);
}

// A list that is always written: its count, then its records.
template <typename Rule, typename F>
void always(Blake3& h, const std::vector<Rule>& list, F&& record) {
  // The count is written even when zero, so an empty list still changes the digest.
  h.update_u64_le(list.size());
  for (const auto& r : list) record(r);
}

// A list written only when it has records: its tag, its count, its records.
template <typename Rule, typename F>
void section(Blake3& h, std::string_view tag, const std::vector<Rule>& list, F&& record) {
  // An empty list writes nothing at all, so a plan without rules of this kind digests as if the
  // section did not exist.
  if (list.empty()) return;
  h.update_tag(tag);
  always(h, list, std::forward<F>(record));
}

void hash_row_count(Blake3& h, const CompiledPlan& plan) {
  // A presence byte separates an absent rule from a present one whose range is all empty.
  if (!plan.row_count) {
    h.update_byte(0);
    return;
  }
  h.update_byte(1);
  // The three optional counts are digested by the shared range writer.
  hash_count_range(h, plan.row_count->exact, plan.row_count->min, plan.row_count->max);
}

void hash_ratio_list(Blake3& h, const std::vector<CompiledRatioRule>& list) {
  always(h, list, [&](const CompiledRatioRule& r) {
    // The record is written in this order: index, name, min, max, type; changing the order changes
    // every digest.
    h.update_u64_le(r.column_index);
    h.update_framed(r.column);
    put_optional_f64(h, r.min);
    put_optional_f64(h, r.max);
    hash_compiled_type(h, r.column_type);
  });
}

void hash_null_ratio(Blake3& h, const CompiledPlan& plan) { hash_ratio_list(h, plan.null_ratio); }
void hash_distinct_ratio(Blake3& h, const CompiledPlan& plan) { hash_ratio_list(h, plan.distinct_ratio); }

void hash_distinct_count(Blake3& h, const CompiledPlan& plan) {
  always(h, plan.distinct_count, [&](const CompiledDistinctCountRule& r) {
    h.update_u64_le(r.column_index);
    h.update_framed(r.column);
    hash_count_range(h, r.exact, r.min, r.max);
    hash_compiled_type(h, r.column_type);
  });
}

void hash_composite_unique(Blake3& h, const CompiledPlan& plan) {
  always(h, plan.composite_unique, [&](const CompiledCompositeUniqueRule& r) {
    h.update_framed(r.name);
    put_indices(h, r.column_indices);
    h.update_byte(static_cast<std::uint8_t>(r.nulls));
  });
}

void hash_references(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanReferencesV1, plan.references, [&](const CompiledReferenceRule& r) {
    h.update_framed(r.name);
    h.update_framed(r.reference);
    h.update_u64_le(r.key_indices.size());
    // The count written is key_indices.size(); compile_references fills both vectors from the same
    // columns, so for plans it builds every key is written.
    const std::size_t keys = std::min(r.key_indices.size(), r.key_fields.size());
    for (std::size_t k = 0; k < keys; ++k) {
      h.update_u64_le(r.key_indices[k]);
      h.update_framed(r.key_fields[k]->name());
      // The key's type is recomputed from the stored field rather than kept on the rule.
      hash_compiled_type(h, compiled_type_of(*r.key_fields[k]->type()));
    }
    for (const auto& name : r.reference_columns) h.update_framed(name);
    h.update_byte(static_cast<std::uint8_t>(r.nulls));
  });
}

void hash_monotonicity(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanMonotonicityV1, plan.monotonicity, [&](const CompiledMonotonicityRule& r) {
    h.update_framed(r.name);
    h.update_u64_le(r.column_index);
    h.update_framed(r.column);
    hash_compiled_type(h, r.column_type);
    h.update_byte(static_cast<std::uint8_t>(r.direction));
    h.update_byte(static_cast<std::uint8_t>(r.nulls));
  });
}

void hash_gap_detection(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanGapDetectionV1, plan.gap_detection, [&](const CompiledGapDetectionRule& r) {
    h.update_framed(r.name);
    h.update_u64_le(r.column_index);
    h.update_framed(r.column);
    hash_compiled_type(h, r.column_type);
    put_f64(h, r.expected_step);
    put_f64(h, r.tolerance);
    h.update_u64_le(r.max_gaps);
    h.update_byte(static_cast<std::uint8_t>(r.nulls));
  });
}

void hash_mutually_exclusive(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanMutuallyExclusiveV1, plan.mutually_exclusive,
          [&](const CompiledMutuallyExclusiveRule& r) {
            h.update_framed(r.name);
            put_indices(h, r.column_indices);
            h.update_byte(static_cast<std::uint8_t>(r.mode));
          });
}

void hash_sum(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanSumV1, plan.sum, [&](const CompiledSumRule& r) {
    h.update_framed(r.name);
    h.update_u64_le(r.column_index);
    h.update_framed(r.column);
    hash_compiled_type(h, r.column_type);
    // The tag precedes the bounds, so the reader of the digest knows which pair follows.
    h.update_byte(static_cast<std::uint8_t>(r.bounds.tag));
    if (r.bounds.tag == CompiledTotalBounds::Tag::Integer) {
      // Integer totals are digested as 128-bit values through put_i128.
      put_optional(h, r.bounds.int_min, put_i128);
      put_optional(h, r.bounds.int_max, put_i128);
    } else {
      put_optional_f64(h, r.bounds.float_min);
      put_optional_f64(h, r.bounds.float_max);
    }
  });
}

void hash_statistics(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanStatisticV1, plan.statistics, [&](const CompiledStatisticRule& r) {
    h.update_framed(r.name);
    h.update_u64_le(r.column_index);
    h.update_framed(r.column);
    hash_compiled_type(h, r.column_type);
    h.update_byte(static_cast<std::uint8_t>(r.kind));
    put_optional_f64(h, r.min);
    put_optional_f64(h, r.max);
  });
}

void hash_conditional_unique(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanConditionalUniqueV1, plan.conditional_unique,
          [&](const CompiledConditionalUniqueRule& r) {
            h.update_framed(r.name);
            put_indices(h, r.key_indices);
            h.update_byte(static_cast<std::uint8_t>(r.nulls));
            // The condition is digested by the same routine used for compiled comparisons
            // elsewhere.
            hash_comparison(h, r.when);
          });
}

void hash_row_count_delta(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanRowCountDeltaV1, plan.row_count_delta, [&](const CompiledRowCountDeltaRule& r) {
    h.update_framed(r.name);
    h.update_framed(r.against_reference);
    put_optional_f64(h, r.min_ratio);
    put_optional_f64(h, r.max_ratio);
  });
}

void hash_balance_equal(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanBalanceEqualV1, plan.balance_equal, [&](const CompiledBalanceEqualRule& r) {
    h.update_framed(r.name);
    h.update_u64_le(r.left_index);
    h.update_u64_le(r.right_index);
    hash_compiled_type(h, r.left_type);
    hash_compiled_type(h, r.right_type);
    put_f64(h, r.tolerance);
  });
}

void hash_dominant_value(Blake3& h, const CompiledPlan& plan) {
  section(h, tags::kCompiledPlanDominantValueV1, plan.dominant_value, [&](const CompiledDominantValueRule& r) {
    h.update_framed(r.name);
    h.update_u64_le(r.column_index);
    h.update_framed(r.column);
    put_f64(h, r.max);
  });
}

// ---------------------------------------------------------------------------
// The table

using json::Presence;
using Id = DatasetRuleKindId;

// A row's `read`: the member's value read by `Read` into the syntax tree's
// `Member`.
template <auto Member, auto Read>
void reads(const json::Value& v, DatasetRulesAst& r) {
  // Stores the reader's result in the member named by the pointer-to-member template argument.
  r.*Member = Read(v);
}

// Row i must have id i (checked below). StdDev has null compile and hash entries because the Mean
// row's functions already handle both lists; the walkers skip null entries.
constexpr std::array<DatasetRuleKind, kDatasetRuleKindCount> kKinds = {{
    {Id::RowCount, "row_count", 0, Presence::Optional, reads<&DatasetRulesAst::row_count, contract::read_count_range>,
     compile_row_count, hash_row_count},
    {Id::NullRatio, "null_ratio", 13, Presence::Defaulted,
     reads<&DatasetRulesAst::null_ratio, contract::read_ratio_range_map>, compile_null_ratio, hash_null_ratio},
    {Id::DistinctCount, "distinct_count", 14, Presence::Defaulted,
     reads<&DatasetRulesAst::distinct_count, contract::read_count_range_map>, compile_distinct_count,
     hash_distinct_count},
    {Id::DistinctRatio, "distinct_ratio", 15, Presence::Defaulted,
     reads<&DatasetRulesAst::distinct_ratio, contract::read_ratio_range_map>, compile_distinct_ratio,
     hash_distinct_ratio},
    {Id::CompositeUnique, "composite_unique", 7, Presence::Defaulted,
     reads<&DatasetRulesAst::composite_unique, contract::read_composite_unique_rules>, compile_composite_unique,
     hash_composite_unique},
    {Id::References, "references", 12, Presence::Defaulted,
     reads<&DatasetRulesAst::references, contract::read_reference_rules>, compile_references, hash_references},
    {Id::Monotonicity, "monotonicity", 1, Presence::Defaulted,
     reads<&DatasetRulesAst::monotonicity, contract::read_monotonicity_rules>, compile_monotonicity, hash_monotonicity},
    {Id::GapDetection, "gap_detection", 2, Presence::Defaulted,
     reads<&DatasetRulesAst::gap_detection, contract::read_gap_detection_rules>, compile_gap_detection,
     hash_gap_detection},
    {Id::MutuallyExclusive, "mutually_exclusive", 3, Presence::Defaulted,
     reads<&DatasetRulesAst::mutually_exclusive, contract::read_mutually_exclusive_rules>, compile_mutually_exclusive,
     hash_mutually_exclusive},
    {Id::Sum, "sum", 4, Presence::Defaulted, reads<&DatasetRulesAst::sum, contract::read_sum_rules>, compile_sum,
     hash_sum},
    // mean and std_dev share one plan list and one digest section.
    {Id::Mean, "mean", 5, Presence::Defaulted, reads<&DatasetRulesAst::mean, contract::read_statistic_rules>,
     compile_statistics, hash_statistics},
    {Id::StdDev, "std_dev", 6, Presence::Defaulted, reads<&DatasetRulesAst::std_dev, contract::read_statistic_rules>,
     nullptr, nullptr},
    {Id::ConditionalUnique, "conditional_unique", 8, Presence::Defaulted,
     reads<&DatasetRulesAst::conditional_unique, contract::read_conditional_unique_rules>, compile_conditional_unique,
     hash_conditional_unique},
    {Id::RowCountDelta, "row_count_delta", 9, Presence::Defaulted,
     reads<&DatasetRulesAst::row_count_delta, contract::read_row_count_delta_rules>, compile_row_count_delta,
     hash_row_count_delta},
    {Id::BalanceEqual, "balance_equal", 10, Presence::Defaulted,
     reads<&DatasetRulesAst::balance_equal, contract::read_balance_equal_rules>, compile_balance_equal,
     hash_balance_equal},
    {Id::DominantValue, "max_dominant_value_ratio", 11, Presence::Defaulted,
     reads<&DatasetRulesAst::max_dominant_value_ratio, contract::read_dominant_value_rules>, compile_dominant_value,
     hash_dominant_value},
}};

// This lets dataset_rule_kind index the table directly by id.
constexpr bool ids_in_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<std::size_t>(kKinds[i].id) != i) return false;
  return true;
}
static_assert(ids_in_order(), "row i of the dataset-rule table has id i");

// Every position must be below the kind count and unused; with one row per kind the positions are
// then exactly 0 to count minus 1, each once.
constexpr bool document_positions_distinct() {
  std::array<bool, kDatasetRuleKindCount> seen{};
  for (const auto& k : kKinds) {
    if (k.document_position >= kDatasetRuleKindCount || seen[k.document_position]) return false;
    seen[k.document_position] = true;
  }
  return true;
}
static_assert(document_positions_distinct(), "every member has its own place in the record form");

}  // namespace

// A view of the static table, valid for the whole run.
std::span<const DatasetRuleKind> dataset_rule_kinds() { return kKinds; }

// Direct indexing is valid because row i has id i.
const DatasetRuleKind& dataset_rule_kind(DatasetRuleKindId id) { return kKinds[static_cast<std::size_t>(id)]; }

void compile_dataset_rules(const DatasetRulesAst& rules, const arrow::Schema& schema, CompiledPlan& plan) {
  // Skips rows without a compile function, such as StdDev.
  for (const auto& kind : kKinds)
    if (kind.compile) kind.compile(rules, schema, plan);
}

void hash_dataset_rules(Blake3& h, const CompiledPlan& plan) {
  // Skips rows without a hash function; sections come out in table order.
  for (const auto& kind : kKinds)
    if (kind.hash) kind.hash(h, plan);
}

// Accepts an optional sign and one or more ASCII digits, nothing else, and returns nullopt unless
// the value fits a signed 128-bit integer.
std::optional<__int128> parse_integer_total_bound(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A lone sign or empty text fails.
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative value: the range's negative side is one larger.
  constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  __int128 v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Division truncates toward zero, which for this negative quotient is the ceiling, so this is
    // exactly "v * 10 - d would fall below kMin". Same rule in eight bits: -128 + 9 = -119, / 10 =
    // -11; v = -12 would give -129, so it fails.
    if (v < (kMin + d) / 10) return std::nullopt;
    // Subtracting keeps v at or below zero through the loop.
    v = v * 10 - d;
  }
  // "-0" gives 0.
  if (negative) return v;
  // The magnitude 2^127 fits only as a negative value, so "+" or unsigned text of that size fails
  // while its "-" form is returned.
  if (v == kMin) return std::nullopt;
  return -v;
}

}  // namespace cw
