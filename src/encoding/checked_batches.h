// Pulling record batches from a stream that comes from outside, checked
// before any cell of them is read.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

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
  std::string_view mismatch;
  const std::vector<int>* columns_read = nullptr;
  const CancelFlag* cancel = nullptr;
};
std::shared_ptr<arrow::RecordBatch> next_checked_batch(arrow::RecordBatchReader& reader, const BatchChecks& checks);

}  // namespace cw
