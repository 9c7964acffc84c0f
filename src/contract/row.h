// Row rules: relational comparisons bound to schema columns, with literals
// converted to the type of the column they are compared with.
#pragma once

#include <string>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/ast.h"
#include "contract/plan.h"
#include "json/value.h"
#include "lib/error.h"

namespace cw {

// Every function throws the EngineError::contract of the first fault.

std::vector<CompiledRowRule> compile_row_rules(const std::vector<contract::RowRuleAst>& rules,
                                               const arrow::Schema& schema);

// `path` is the comparison's own path ("$.row_rules[0].compare", ...".when").
CompiledComparison compile_relational_comparison(const contract::CompareAst& comparison, const arrow::Schema& schema,
                                                 const std::string& path);

// A Column operand; `operand_path` is the comparison path + ".left"/".right".
CompiledOperand resolve_relational_column(const std::string& name, const arrow::Schema& schema,
                                          const std::string& operand_path);

// The literal converted for a column of Arrow type `type`.
CompiledLiteral convert_relational_literal(const json::Value& literal, const arrow::DataType& type,
                                           const std::string& literal_path);

EngineError boolean_relational_op_error(const std::string& op_path);

}  // namespace cw
