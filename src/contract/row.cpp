/*
 * Compiles parsed row rules against an Arrow schema. Column operands are resolved to their first
 * matching field, and JSON literals are converted to the Arrow type of the other operand, with
 * range checks. compile_row_rules walks the rules in order. A rule with "compare" becomes a plain
 * comparison, and any other rule must have both "when" and "assert", whose assertion is compiled
 * as column rules. Every failure is an EngineError contract error carrying a JSON path such as
 * $.row_rules[2].compare.left.column.
 */
#include "contract/row.h"

#include <cmath>
#include <limits>

#include <arrow/type.h>

#include "contract/bounds.h"
#include "contract/column_rules.h"
#include "encoding/type_display.h"
#include "lib/arrow_util.h"
#include "lib/error.h"

namespace cw {
namespace {

// Being noreturn lets the lambdas and switch cases below end in this call without returning a
// value.
[[noreturn]] void literal_error(const arrow::DataType& type, const std::string& path) {
  throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                              "Literal is not representable as Arrow type `" + type_display(type) + "`", path);
}

using Literal = CompiledLiteral::Kind;

CompiledLiteral int_literal(std::int64_t v) { return CompiledLiteral{.kind = Literal::Int, .int_value = v}; }

// Comparisons are refused for these kinds: binary data, nested values and null-only columns.
bool unusable_in_comparison(CompiledTypeKind k) {
  using K = CompiledTypeKind;
  return k == K::Binary || k == K::LargeBinary || k == K::BinaryView || k == K::Nested || k == K::NullOnly;
}

}  // namespace

// This returns the error rather than throwing it, so the caller decides where it is thrown.
EngineError boolean_relational_op_error(const std::string& op_path) {
  return EngineError::contract(ErrorCode::ContractTypeMismatch, "Boolean relational rules support only `eq` and `ne`",
                               op_path);
}

CompiledOperand resolve_relational_column(const std::string& name, const arrow::Schema& schema,
                                          const std::string& operand_path) {
  // The first field with this name is used, and an absent name is reported at the operand's
  // ".column" path.
  const auto index = first_field_index(schema, name);
  if (!index) {
    throw EngineError::contract(ErrorCode::MissingColumn, "Relational column `" + name + "` is absent",
                                operand_path + ".column");
  }
  CompiledOperand out;
  out.tag = CompiledOperand::Tag::Column;
  out.field = schema.field(*index);
  out.index = static_cast<std::uint64_t>(*index);
  out.column_type = compiled_type_of(*out.field->type());
  return out;
}

// The literal is converted according to the column's Arrow type id. Integers are parsed from the
// literal's number text within the type's range, so 200 for INT8 or a fraction for UINT16 fails.
// DATE32 shares the int32 range, and DATE64 and TIMESTAMP share the int64 range.
CompiledLiteral convert_relational_literal(const json::Value& literal, const arrow::DataType& type,
                                           const std::string& path) {
  using I64 = std::numeric_limits<std::int64_t>;
  // Rejecting non-numbers here keeps strings and bools from reaching the integer parsers.
  auto number_text = [&]() -> const std::string& {
    if (!literal.is_number()) literal_error(type, path);
    return literal.number_text();
  };
  auto signed_in = [&](std::int64_t lo, std::int64_t hi) {
    auto v = read_signed_text(number_text(), lo, hi);
    if (!v) literal_error(type, path);
    return int_literal(*v);
  };
  auto unsigned_in = [&](std::uint64_t hi) {
    auto v = read_unsigned_text(number_text(), hi);
    if (!v) literal_error(type, path);
    return CompiledLiteral{.kind = Literal::UInt, .uint_value = *v};
  };
  switch (type.id()) {
    case arrow::Type::BOOL: {
      if (!literal.is_bool()) literal_error(type, path);
      return CompiledLiteral{.kind = Literal::Bool, .bool_value = literal.as_bool()};
    }
    case arrow::Type::INT8: return signed_in(-128, 127);
    case arrow::Type::INT16: return signed_in(-32768, 32767);
    case arrow::Type::INT32:
    case arrow::Type::DATE32:
      return signed_in(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case arrow::Type::INT64:
    case arrow::Type::DATE64:
    case arrow::Type::TIMESTAMP: return signed_in(I64::min(), I64::max());
    case arrow::Type::UINT8: return unsigned_in(0xFF);
    case arrow::Type::UINT16: return unsigned_in(0xFFFF);
    case arrow::Type::UINT32: return unsigned_in(0xFFFFFFFFull);
    case arrow::Type::UINT64: return unsigned_in(std::numeric_limits<std::uint64_t>::max());
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE: {
      auto v = read_f64_text(number_text());
      // Text that parses to an infinity or NaN is rejected for both widths.
      if (!v || !std::isfinite(*v)) literal_error(type, path);
      double value = *v;
      if (type.id() == arrow::Type::FLOAT) {
        // Round to the nearest f32: from 2^128 - 2^103 on that is infinite
        // (checked first, the narrowing of such a double being undefined).
        constexpr double kF32Overflow = 0x1.ffffffp+127;  // 2^128 - 2^103
        if (std::fabs(value) >= kF32Overflow) literal_error(type, path);
        // The f32 rounding is kept as a double, so comparisons see the column's precision. For
        // example, 0.1 becomes 0.10000000149011612.
        value = static_cast<double>(static_cast<float>(value));
      }
      return CompiledLiteral{.kind = Literal::Float, .float_value = value};
    }
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW: {
      if (!literal.is_string()) literal_error(type, path);
      // All three string layouts take a JSON string literal as is.
      return CompiledLiteral{.kind = Literal::Utf8, .text = literal.as_string()};
    }
    // Types with no case here, such as decimals or binary, cannot take a literal.
    default: literal_error(type, path);
  }
}

CompiledComparison compile_relational_comparison(const contract::CompareAst& cmp, const arrow::Schema& schema,
                                                 const std::string& path) {
  const auto* left_col = std::get_if<contract::ColumnOperandAst>(&cmp.left);
  const auto* right_col = std::get_if<contract::ColumnOperandAst>(&cmp.right);
  // Two literals would compare nothing from the data.
  if (!left_col && !right_col) {
    throw EngineError::contract(ErrorCode::ContractInvalidJson,
                                "At least one relational operand must name an Arrow column", path);
  }
  CompiledComparison out;
  if (left_col) {
    out.left = resolve_relational_column(left_col->column, schema, path + ".left");
    if (right_col) {
      out.right = resolve_relational_column(right_col->column, schema, path + ".right");
    } else {
      out.right.tag = CompiledOperand::Tag::Literal;
      // The literal takes the Arrow type of the column on the other side, and its error path ends
      // in ".right.literal".
      out.right.literal = convert_relational_literal(std::get<contract::LiteralOperandAst>(cmp.right).literal,
                                                     *out.left.field->type(), path + ".right.literal");
    }
  } else {
    out.right = resolve_relational_column(right_col->column, schema, path + ".right");
    out.left.tag = CompiledOperand::Tag::Literal;
    out.left.literal = convert_relational_literal(std::get<contract::LiteralOperandAst>(cmp.left).literal,
                                                  *out.right.field->type(), path + ".left.literal");
  }
  if (left_col && right_col) {
    const auto& lt = *out.left.field->type();
    const auto& rt = *out.right.field->type();
    // Two column operands must have exactly equal Arrow types, so int32 against int64 is rejected
    // with no widening.
    if (!lt.Equals(rt)) {
      throw EngineError::contract(
          ErrorCode::ContractTypeMismatch,
          "Relational operands have incompatible types `" + type_display(lt) + "` and `" + type_display(rt) + "`",
          path);
    }
  }
  const CompiledType& type = out.column_type();
  if (unusable_in_comparison(type.kind)) {
    throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                                "Arrow type cannot be used in a relational rule at `" + path + "`", path);
  }
  // Booleans allow only equality tests. The op path points at ".op".
  if (type.kind == CompiledTypeKind::Boolean && cmp.op != CompareOp::Eq && cmp.op != CompareOp::Ne) {
    throw boolean_relational_op_error(path + ".op");
  }
  out.nulls = cmp.nulls;
  out.op = cmp.op;
  return out;
}

std::vector<CompiledRowRule> compile_row_rules(const std::vector<contract::RowRuleAst>& rules,
                                               const arrow::Schema& schema) {
  std::vector<CompiledRowRule> out;
  out.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    const std::string rule_path = "$.row_rules[" + std::to_string(i) + "]";
    CompiledRowRule compiled;
    compiled.name = rule.name;
    // When "compare" is present, any "when" or "assert" on the same rule is ignored.
    if (rule.compare) {
      compiled.tag = CompiledRowRule::Tag::Compare;
      compiled.comparison = compile_relational_comparison(*rule.compare, schema, rule_path + ".compare");
      out.push_back(std::move(compiled));
      continue;
    }
    if (!rule.when) {
      throw EngineError::contract(ErrorCode::ContractInvalidJson, "Conditional row rule is missing `when`", rule_path);
    }
    if (!rule.assertion) {
      throw EngineError::contract(ErrorCode::ContractInvalidJson, "Conditional row rule is missing `assert`",
                                  rule_path);
    }
    const auto& assertion = *rule.assertion;
    const auto index = first_field_index(schema, assertion.column);
    if (!index) {
      throw EngineError::contract(ErrorCode::MissingColumn,
                                  "Conditional assertion column `" + assertion.column + "` is absent",
                                  rule_path + ".assert.column");
    }
    compiled.tag = CompiledRowRule::Tag::Conditional;
    compiled.assertion_index = static_cast<std::uint64_t>(*index);
    compiled.assertion_field = schema.field(*index);
    const auto& type = *compiled.assertion_field->type();
    // The assertion is compiled by the column-rule compiler against its column's Arrow type, under
    // the assertion's column name.
    compiled.assertion = compile_column_rules(assertion.column, type, compiled_type_of(type),
                                              value_rule_input(assertion), std::nullopt, std::nullopt);
    // The condition is compiled after the assertion, so an error in the assertion is reported
    // before one in "when".
    compiled.comparison = compile_relational_comparison(*rule.when, schema, rule_path + ".when");
    out.push_back(std::move(compiled));
  }
  return out;
}

}  // namespace cw
