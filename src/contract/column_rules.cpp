/*
 * Checks one column's contract rules against its compiled type and turns them into a
 * CompiledColumnRules, throwing a contract EngineError at the first problem found.
 * compile_column_rules runs fixed stages in order: whether each rule applies to the type kind,
 * then the bound literals through parse_bound_literal, then min/max order through bound_less, then
 * the pattern, the allowed set and the length order. Every error path starts at
 * column_path(column) and, except the min/max order error, ends in the name of the offending rule.
 */
#include "contract/column_rules.h"

#include <arrow/type.h>

#include "contract/ast.h"
#include "contract/bounds.h"
#include "contract/pattern.h"
#include "encoding/type_display.h"
#include "lib/error.h"

namespace cw {
using contract::join_json_path;

namespace {

using K = CompiledTypeKind;

// Kinds that accept `min`/`max`: the numeric kinds, both date kinds, Decimal128 and Timestamp; a
// string column with a bound fails as a type mismatch.
bool takes_bounds(K k) {
  return is_numeric_kind(k) || k == K::Date32 || k == K::Date64 || k == K::Decimal128 || k == K::Timestamp;
}

// max < min in the order of the bound kind.
bool bound_less(const CompiledBound& a, const CompiledBound& b) {
  // Both bounds were parsed against the same column type, so only a's kind is read and b is taken
  // to share it; Int and Timestamp compare the same int_value member.
  switch (a.kind) {
    case BoundKind::Int:
    case BoundKind::Timestamp: return a.int_value < b.int_value;
    case BoundKind::UInt: return a.uint_value < b.uint_value;
    case BoundKind::Float32: return a.f32 < b.f32;
    case BoundKind::Float64: return a.f64 < b.f64;
    case BoundKind::Decimal128: return a.decimal < b.decimal;
  }
  // Reached only for a kind outside the listed cases; false means "not less", so the order check
  // then passes.
  return false;
}

}  // namespace

std::string column_path(const std::string& column) { return join_json_path("$.columns", column); }

// Builds the text described in the header; the path points at the rule itself, e.g. column `price`
// with rule "pattern" gets join_json_path(column_path("price"), "pattern").
void throw_rule_type_mismatch(const std::string& column, const arrow::DataType& type, std::string_view rule,
                              std::string_view value_class) {
  std::string msg = "Rule `";
  msg += rule;
  msg += "` on column `" + column + "` requires ";
  msg += value_class;
  msg += " values, found `" + type_display(type) + "`";
  throw EngineError::contract(ErrorCode::ContractTypeMismatch, std::move(msg),
                              join_json_path(column_path(column), std::string(rule)));
}

// The values end up in one AllowedSet held through a shared pointer to const, so every holder of
// the compiled rules sees the same set.
std::shared_ptr<const AllowedSet> build_allowed_set(const std::set<std::string>& values) {
  return std::make_shared<const AllowedSet>(values);
}

CompiledColumnRules compile_column_rules(const std::string& column, const arrow::DataType& type,
                                         const CompiledType& compiled, const ColumnRuleInput& rules,
                                         std::optional<std::uint64_t> min_length,
                                         std::optional<std::uint64_t> max_length) {
  // Every applicability check below tests this kind, not the Arrow type directly.
  const K kind = compiled.kind;
  // 1. Applicability.
  if ((rules.min || rules.max) && !takes_bounds(kind)) {
    // When both bounds are given the error names `min`, since it is tested first; each check
    // throws, so only the first mismatch in this order is reported.
    throw_rule_type_mismatch(column, type, rules.min ? "min" : "max", "numeric, decimal, date, or timestamp");
  }
  if (rules.pattern && !is_string_type(kind)) throw_rule_type_mismatch(column, type, "pattern", "UTF-8");
  if (rules.allowed && !is_string_type(kind)) throw_rule_type_mismatch(column, type, "allowed", "UTF-8");
  if (rules.nan_allow && !is_float_type(kind)) throw_rule_type_mismatch(column, type, "nan", "floating point");
  // `unique` is refused only for NullOnly columns; every other kind passes this step.
  if (rules.unique && kind == K::NullOnly) throw_rule_type_mismatch(column, type, "unique", "canonically encodable");

  CompiledColumnRules out;
  out.required = rules.required;
  out.not_null = rules.not_null;
  out.unique = rules.unique;
  // An absent `nan` rule means NaN is not allowed.
  out.nan_allowed = rules.nan_allow.value_or(false);
  // Set when any bound or an explicit `nan` rule is present, including `nan: allow`; with none of
  // them NaN values are not watched at all.
  out.nan_guarded = rules.min || rules.max || rules.nan_allow;
  out.min_length = min_length;
  out.max_length = max_length;

  // 2-3. Bounds and their order.
  const std::string path = column_path(column);
  // Parsed against the exact Arrow type, so the bound is held in the column's own representation;
  // a bad literal throws at the path ending in "min".
  if (rules.min) out.min = parse_bound_literal(*rules.min, type, join_json_path(path, "min"));
  if (rules.max) out.max = parse_bound_literal(*rules.max, type, join_json_path(path, "max"));
  // Tested only once both bounds parsed; equal bounds pass because only a strict max < min fails,
  // and this error's path is the column path alone.
  if (out.min && out.max && bound_less(*out.max, *out.min)) {
    throw EngineError::contract(ErrorCode::ContractInvalidBound,
                                "Contract minimum exceeds maximum for column `" + column + "`", path);
  }
  // 4. Pattern.
  if (rules.pattern) {
    // compile_pattern signals failure with an empty pattern plus error text instead of throwing,
    // so the message is wrapped here.
    auto compiled_pattern = compile_pattern(*rules.pattern);
    if (!compiled_pattern.pattern) {
      throw EngineError::contract(ErrorCode::ContractInvalidBound,
                                  "Invalid regular expression for column `" + column + "`: " + compiled_pattern.error,
                                  join_json_path(path, "pattern"));
    }
    // Keeps the source text next to the compiled pattern.
    out.pattern = CompiledPattern{std::string(*rules.pattern), std::move(compiled_pattern.pattern)};
  }
  // 5. Allowed set.
  if (rules.allowed) out.allowed = build_allowed_set(*rules.allowed);
  // 6. Length bounds.
  if (min_length && max_length && *max_length < *min_length) {
    // Equal lengths pass; only max below min fails, reported at `min_length`. Length bounds arrive
    // as separate arguments because compile_v1 always passes nullopt for them.
    throw EngineError::contract(ErrorCode::ContractInvalidBound,
                                "`min_length` exceeds `max_length` for column `" + column + "`",
                                join_json_path(path, "min_length"));
  }
  return out;
}

}  // namespace cw
