// Compilation of the rules of one contract column against its Arrow type.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/plan.h"

namespace cw {

// The rules of one column as the contract wrote them: a version 1 column, a
// version 2 column or the assert part of a conditional row rule. Views into
// the syntax tree, valid for the call.
struct ColumnRuleInput {
  bool required = false;
  bool not_null = false;
  bool unique = false;
  std::optional<std::string_view> min;  // bound text
  std::optional<std::string_view> max;
  std::optional<bool> nan_allow;  // absent, reject (false), allow (true)
  std::optional<std::string_view> pattern;
  const std::set<std::string>* allowed = nullptr;
};

// The input of the rules every rule holder writes alike: not_null, bounds,
// nan, pattern and allowed (a column adds required and unique; a conditional
// assertion has neither).
template <typename Rule>
ColumnRuleInput value_rule_input(const Rule& r) {
  ColumnRuleInput in;
  in.not_null = r.not_null;
  if (r.min) in.min = r.min->text;
  if (r.max) in.max = r.max->text;
  if (r.nan) in.nan_allow = *r.nan == contract::NanPolicy::Allow;
  if (r.pattern) in.pattern = *r.pattern;
  if (r.allowed) in.allowed = &*r.allowed;
  return in;
}

// Throws EngineError::contract with paths under join_json_path("$.columns", column).
CompiledColumnRules compile_column_rules(const std::string& column, const arrow::DataType& type,
                                         const CompiledType& compiled, const ColumnRuleInput& rules,
                                         std::optional<std::uint64_t> min_length,
                                         std::optional<std::uint64_t> max_length);

// "Rule `{rule}` on column `{column}` requires {value_class} values, found `{type}`".
[[noreturn]] void throw_rule_type_mismatch(const std::string& column, const arrow::DataType& type,
                                           std::string_view rule, std::string_view value_class);

std::shared_ptr<const AllowedSet> build_allowed_set(const std::set<std::string>& values);

// join_json_path("$.columns", column).
std::string column_path(const std::string& column);

}  // namespace cw
