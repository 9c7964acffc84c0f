/*
 * Binds a parsed contract to the Arrow schema of the input and yields a CompiledPlan.
 * compile_contract dispatches on the contract version; both paths first check each contract column
 * against the schema (absence, and for version 2 also draft status and declared type) and only
 * then walk the schema fields in order, compiling one CompiledColumn per field that carries a
 * checking rule, so plan.columns follows schema order rather than contract order. Version 2 then
 * adds row rules and dataset rules to the same plan. The plan keeps its own schema built from the
 * input's fields and a copy of its metadata.
 */
#include "contract/compile.h"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "contract/column_rules.h"
#include "contract/dataset_rules.h"
#include "contract/row.h"
#include "encoding/type_display.h"
#include "lib/arrow_util.h"
#include "lib/error.h"

namespace cw {
namespace {

using contract::join_json_path;

// Metadata is taken through Copy() so the plan's schema has its own KeyValueMetadata object; the
// field pointers are the input schema's own.
std::shared_ptr<arrow::Schema> plan_schema(const arrow::Schema& schema) {
  std::shared_ptr<const arrow::KeyValueMetadata> metadata;
  if (schema.metadata()) metadata = schema.metadata()->Copy();
  return arrow::schema(schema.fields(), metadata);
}

// Both wordings use MissingColumn and the column's path; only the opening words differ.
[[noreturn]] void throw_absent(const std::string& name, bool required_wording) {
  throw EngineError::contract(ErrorCode::MissingColumn,
                              std::string(required_wording ? "Required contract column `" : "Contract column `") +
                                  name + "` is absent from the Arrow schema",
                              column_path(name));
}

// `required` alone is not a checking rule: a required-only version 1 column is tested for presence
// but adds no CompiledColumn.
bool has_checking_rule(const contract::RuleAst& r) {
  return r.not_null || r.unique || r.min || r.max || r.nan || r.pattern || r.allowed;
}

// Version 2 also counts the length bounds as checking rules.
bool has_checking_rule(const contract::RuleAstV2& r) {
  return r.not_null || r.unique || r.min || r.max || r.nan || r.pattern || r.allowed || r.min_length || r.max_length;
}

// A version 2 column whose keys have no effect (no `required`, `type` or checking rule) may be
// absent without error.
bool has_key_with_effect(const contract::RuleAstV2& r) { return r.required || r.type || has_checking_rule(r); }

// Adds `required` and `unique`, which only column rules carry, to the input shared with
// conditional assertions.
template <typename Rule>
ColumnRuleInput rule_input(const Rule& r) {
  ColumnRuleInput in = value_rule_input(r);
  in.required = r.required;
  in.unique = r.unique;
  return in;
}

// index is the field's position in the schema; rules compile against that field's own Arrow type.
CompiledColumn compile_column(const arrow::Schema& schema, int index, const ColumnRuleInput& rules,
                              std::optional<std::uint64_t> min_length, std::optional<std::uint64_t> max_length) {
  CompiledColumn col;
  col.field = schema.field(index);
  col.index = static_cast<std::uint64_t>(index);
  const auto& type = *col.field->type();
  col.column_type = compiled_type_of(type);
  col.rules = compile_column_rules(col.field->name(), type, col.column_type, rules, min_length, max_length);
  return col;
}

CompiledPlan compile_v1(const contract::ContractAst& doc, const arrow::Schema& schema) {
  // A column that is both required and checked gets the "Required" wording, since that test comes
  // first; present columns are skipped whatever their rules.
  for (const auto& [name, rules] : doc.columns) {
    if (first_field_index(schema, name)) continue;
    if (rules.required) throw_absent(name, true);
    if (has_checking_rule(rules)) throw_absent(name, false);
  }
  CompiledPlan plan;
  // Fields are visited in schema order and looked up by name, so each field whose name has
  // checking rules is compiled, a second field with the same name included.
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto it = doc.columns.find(schema.field(i)->name());
    if (it == doc.columns.end() || !has_checking_rule(it->second)) continue;
    plan.columns.push_back(compile_column(schema, i, rule_input(it->second), std::nullopt, std::nullopt));
  }
  plan.schema = plan_schema(schema);
  plan.max_findings = doc.max_findings;
  plan.is_v2 = false;
  return plan;
}

CompiledPlan compile_v2(const contract::ContractAstV2& doc, const arrow::Schema& schema) {
  // Draft status is rejected before any column is looked at.
  if (doc.status == contract::ContractStatus::Draft) {
    throw EngineError::contract(
        ErrorCode::ContractDraft,
        "Draft contracts cannot be executed; review the suggested rules and set `status` to `active`", "$.status");
  }
  for (const auto& [name, rules] : doc.columns) {
    const auto index = first_field_index(schema, name);
    if (!index) {
      // Version 2 absence errors always use the plain wording, even for a required column.
      if (has_key_with_effect(rules)) throw_absent(name, false);
      continue;
    }
    // A declared type is checked even when the column has no checking rule and so gets no
    // CompiledColumn.
    if (rules.type) {
      const auto& actual = *schema.field(*index)->type();
      if (!declared_type_matches(*rules.type, actual)) {
        throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                                    "Column `" + name + "` requires `" + contract::type_ast_debug_text(*rules.type) +
                                        "`, found `" + type_display(actual) + "`",
                                    join_json_path(column_path(name), "type"));
      }
    }
  }
  CompiledPlan plan;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto it = doc.columns.find(schema.field(i)->name());
    if (it == doc.columns.end() || !has_checking_rule(it->second)) continue;
    plan.columns.push_back(
        compile_column(schema, i, rule_input(it->second), it->second.min_length, it->second.max_length));
  }
  // Row rules compile after all column checks; dataset rules then append directly into the plan
  // instead of returning a value.
  plan.row_rules = compile_row_rules(doc.row_rules, schema);
  compile_dataset_rules(doc.dataset_rules, schema, plan);
  plan.schema = plan_schema(schema);
  plan.max_findings = doc.max_findings;
  plan.is_v2 = true;
  return plan;
}

// Maps the contract's units to Arrow's; a value outside the four cases is treated as an internal
// fault.
arrow::TimeUnit::type unit_of(contract::TimestampUnitAst u) {
  switch (u) {
    case contract::TimestampUnitAst::S: return arrow::TimeUnit::SECOND;
    case contract::TimestampUnitAst::Ms: return arrow::TimeUnit::MILLI;
    case contract::TimestampUnitAst::Us: return arrow::TimeUnit::MICRO;
    case contract::TimestampUnitAst::Ns: return arrow::TimeUnit::NANO;
  }
  internal_fault("timestamp unit outside its closed set");
}

}  // namespace

bool declared_type_matches(const contract::TypeAst& declared, const arrow::DataType& actual) {
  // A primitive declaration compares only the Arrow type id.
  if (const auto* prim = std::get_if<contract::PrimitiveTypeAst>(&declared)) {
    return actual.id() == primitive_type(*prim).arrow_id;
  }
  const auto& param = std::get<contract::ParameterizedTypeAst>(declared);
  if (const auto* dec = std::get_if<contract::Decimal128TypeAst>(&param)) {
    if (actual.id() != arrow::Type::DECIMAL128) return false;
    const auto& d = static_cast<const arrow::Decimal128Type&>(actual);
    // Precision and scale must both be equal, e.g. declared decimal128(10, 2) does not match an
    // Arrow decimal128(12, 2).
    return d.precision() == dec->precision && d.scale() == dec->scale;
  }
  const auto& ts = std::get<contract::TimestampTypeAst>(param);
  if (actual.id() != arrow::Type::TIMESTAMP) return false;
  const auto& t = static_cast<const arrow::TimestampType&>(actual);
  if (t.unit() != unit_of(ts.unit)) return false;
  // Arrow spells "no time zone" as the empty text.
  if (!ts.timezone) return t.timezone().empty();
  return !t.timezone().empty() && t.timezone() == *ts.timezone;
}

CompiledPlan compile_contract(const contract::ContractDocument& document, const arrow::Schema& schema) {
  // v1() is non-null only for a version 1 document; any other document is read through v2().
  if (const auto* v1 = document.v1()) return compile_v1(*v1, schema);
  return compile_v2(*document.v2(), schema);
}

}  // namespace cw
