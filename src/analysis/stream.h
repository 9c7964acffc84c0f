// What the analyses share of the streams and types they read. Their batches
// come through next_checked_batch (encoding/checked_batches.h).
#pragma once

#include <arrow/type_fwd.h>

#include "contract/plan.h"
#include "encoding/checked_batches.h"

namespace cw {

// The compiled column type of a field type, as a contract would see it;
// NullOnly for a type the compiled types cannot hold (a Decimal128 whose
// scale does not fit one signed byte).
CompiledTypeKind analysis_type_kind(const arrow::DataType& type);

}  // namespace cw
