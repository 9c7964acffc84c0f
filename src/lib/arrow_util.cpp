/*
 * Maps Arrow I/O failures that carry an errno to EngineError::io_errno; others go through
 * throw_arrow.
 */
#include "lib/arrow_util.h"

#include <arrow/util/io_util.h>

namespace cw {

void throw_arrow_io(const arrow::Status& status) {
  if (status.IsIOError()) {
    const int err = arrow::internal::ErrnoFromStatus(status);
    if (err != 0) throw EngineError::io_errno(err);
  }
  throw_arrow(status);
}

}  // namespace cw
