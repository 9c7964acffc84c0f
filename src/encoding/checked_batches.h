// Pulling record batches from a stream that comes from outside, checked
// before any cell of them is read.
//
// Every batch loop reads through here, so that the order in which it polls
// the cancel flag, raises the reader's error and looks at the batch is
// written once. A read produces an item: a batch, the end of the stream or
// an error of the reader. The flag is polled after the read and before the
// item is looked at, so a set flag drops the item unread and wins over a
// read error that came with it; the two policies differ only at the end of
// the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include "lib/cancel.h"

namespace cw {

enum class CancelPoll : std::uint8_t {
  // Polled after every read, the end of the stream included: a set flag
  // fails the loop even when the stream has just ended.
  EveryRead,
  // Polled only when the read produced a batch or an error: a stream that
  // ends cleanly ends the loop, whatever the flag.
  BatchOrError,
};

// What one read of a stream produced, not yet looked at.
struct StreamRead {
  std::shared_ptr<arrow::RecordBatch> batch;  // null at the end and on an error
  arrow::Status status;
};
StreamRead read_stream_item(arrow::RecordBatchReader& reader);

// Polls `cancel` (when given) against the read as `poll` says, raising
// EngineError::Cancelled, then raises the reader's error as
// EngineError::Arrow. The batch, or null at the end of the stream.
std::shared_ptr<arrow::RecordBatch> settle_stream_item(StreamRead read, const CancelFlag* cancel, CancelPoll poll);

// The two in one: the next batch of `reader`, or null at the end.
inline std::shared_ptr<arrow::RecordBatch> pull_batch(arrow::RecordBatchReader& reader, const CancelFlag* cancel,
                                                      CancelPoll poll) {
  return settle_stream_item(read_stream_item(reader), cancel, poll);
}

// The next batch of `reader` as pull_batch gives it, then checked: a batch
// whose schema (names, types, nullability, metadata) differs from `schema`
// is EngineError::SchemaMismatch with the text `mismatch`. A batch that
// comes back has passed check_batch_structure, and check_cell_layout on the
// columns in `columns_read` (on every column when it is null), so the
// cells of those columns can be read unchecked.
struct BatchChecks {
  const arrow::Schema& schema;
  std::string_view mismatch;
  const std::vector<int>* columns_read = nullptr;
  const CancelFlag* cancel = nullptr;
  CancelPoll poll = CancelPoll::EveryRead;
};
std::shared_ptr<arrow::RecordBatch> next_checked_batch(arrow::RecordBatchReader& reader, const BatchChecks& checks);

}  // namespace cw
