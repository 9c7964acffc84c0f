// Reading the record-batch streams of the analyses, and what they share of
// the types they read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include "contract/plan.h"
#include "lib/cancel.h"

namespace cw {

// The next batch of `reader`, or null at the end of the stream. A set
// `cancel` wins over whatever the read produced; a read error is
// EngineError::Arrow; a batch whose schema (names, types, nullability,
// metadata) differs from `schema` is EngineError::SchemaMismatch with the
// text `mismatch`. A batch that comes back has passed check_batch_structure,
// and check_cell_layout on the columns in `columns_read` (on every column
// when it is null), so the cells of those columns can be read unchecked.
struct BatchChecks {
  const arrow::Schema& schema;
  const char* mismatch;
  const std::vector<int>* columns_read = nullptr;
  const CancelFlag* cancel = nullptr;
};
std::shared_ptr<arrow::RecordBatch> next_checked_batch(arrow::RecordBatchReader& reader, const BatchChecks& checks);

// The compiled column type of a field type, as a contract would see it;
// NullOnly for a type the compiled types cannot hold (a Decimal128 whose
// scale does not fit one signed byte).
CompiledTypeKind analysis_type_kind(const arrow::DataType& type);

}  // namespace cw
