// Small bridges between Arrow's Status/Result and EngineError.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include <arrow/record_batch.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "lib/error.h"

namespace cw {

using RecordBatchReaderPtr = std::shared_ptr<arrow::RecordBatchReader>;

// An allocation that Arrow could not make is the same failure as one of
// ours, and reaches Python as MemoryError like it.
[[noreturn]] inline void throw_arrow(const arrow::Status& status) {
  if (status.IsOutOfMemory()) throw std::bad_alloc();
  throw EngineError::arrow(status.ToString());
}

inline void arrow_ok(const arrow::Status& status) {
  if (!status.ok()) throw_arrow(status);
}

template <typename T>
T arrow_value(arrow::Result<T> result) {
  if (!result.ok()) throw_arrow(result.status());
  return std::move(result).ValueUnsafe();
}

// Throws EngineError::CorruptData unless every top-level field name of
// `schema` is well-formed UTF-8: for the operations whose results name
// fields.
inline void require_utf8_field_names(const arrow::Schema& schema) {
  for (const auto& field : schema.fields()) require_utf8(field->name(), DataText::FieldName);
}

}  // namespace cw
