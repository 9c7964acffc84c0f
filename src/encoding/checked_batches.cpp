#include "encoding/checked_batches.h"

#include <string>

#include "encoding/array_access.h"
#include "lib/arrow_util.h"
#include "lib/error.h"

namespace cw {

StreamRead read_stream_item(arrow::RecordBatchReader& reader) {
  StreamRead read;
  read.status = reader.ReadNext(&read.batch);
  return read;
}

std::shared_ptr<arrow::RecordBatch> settle_stream_item(StreamRead read, const CancelFlag* cancel, CancelPoll poll) {
  if (cancel != nullptr && (poll == CancelPoll::EveryRead || !read.status.ok() || read.batch)) cancel->check();
  arrow_ok(read.status);
  return std::move(read.batch);
}

std::shared_ptr<arrow::RecordBatch> next_checked_batch(arrow::RecordBatchReader& reader, const BatchChecks& checks) {
  std::shared_ptr<arrow::RecordBatch> batch = pull_batch(reader, checks.cancel, checks.poll);
  if (!batch) return nullptr;
  if (!batch->schema()->Equals(checks.schema, /*check_metadata=*/true)) {
    throw EngineError::schema_mismatch(std::string(checks.mismatch));
  }
  // Batches come from outside: nothing reads a cell before the batch's
  // lengths, buffer sizes and the offsets and views of the columns read
  // were found to stay inside their buffers.
  check_batch_structure(*batch);
  if (checks.columns_read == nullptr) {
    for (const auto& column : batch->column_data()) check_cell_layout(*column);
  } else {
    for (const int i : *checks.columns_read) check_cell_layout(*batch->column_data(i));
  }
  return batch;
}

}  // namespace cw
