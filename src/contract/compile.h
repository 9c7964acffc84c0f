// The contract compiler: binds a parsed contract to the Arrow schema of the
// input and produces the read-only CompiledPlan (contract/plan.h).
#pragma once

#include <arrow/type_fwd.h>

#include "contract/ast.h"
#include "contract/plan.h"

namespace cw {

// Throws the EngineError of the first fault: a draft contract, a contract
// column absent from the schema, a declared type the schema contradicts, a
// rule that cannot apply to its column, an invalid bound or pattern, a row
// rule the kernels cannot evaluate, or a dataset rule whose columns or
// numbers it cannot use.
CompiledPlan compile_contract(const contract::ContractDocument& document, const arrow::Schema& schema);

// Whether a version 2 declared type matches an Arrow data type exactly.
bool declared_type_matches(const contract::TypeAst& declared, const arrow::DataType& actual);

}  // namespace cw
