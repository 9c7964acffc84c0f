// Small bridges between Arrow's Status/Result and EngineError.
#pragma once

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The index of the first field of `schema` whose name is `name`, byte for
// byte.
inline std::optional<int> first_field_index(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return std::nullopt;
}

// For each key name in order, the index of the first field named exactly
// like it (a name given twice is found twice). EngineError::MissingColumn
// for the first name without a field.
inline std::vector<int> resolve_key_columns(const arrow::Schema& schema, const std::vector<std::string>& keys) {
  std::vector<int> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    const std::optional<int> index = first_field_index(schema, key);
    if (!index) throw EngineError::missing_column(key);
    out.push_back(*index);
  }
  return out;
}

// Throws EngineError::CorruptData unless every top-level field name of
// `schema` is well-formed UTF-8: for the operations whose results name
// fields.
inline void require_utf8_field_names(const arrow::Schema& schema) {
  for (const auto& field : schema.fields()) require_utf8(field->name(), DataText::FieldName);
}

}  // namespace cw
