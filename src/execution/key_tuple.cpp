/*
 * Builds the byte keys that exact states compare: the refusal for types without key bytes, a
 * per-row tuple encoder, and the two batch writers. Their constructors fix each key column's
 * reader and its 8-byte little-endian prefix once per batch, so per-row measure and write only
 * copy the prefix.
 */
#include "execution/key_tuple.h"

#include "encoding/type_display.h"
#include "lib/bytes.h"
#include "lib/error.h"

namespace cw {

void KeyCellWriter::refuse() const {
  throw EngineError::unsupported_type("composite uniqueness for " + type_display(*cell_.data().type));
}

void encode_key_cell(const arrow::ArrayData& array, std::int64_t row, std::string& buffer) {
  KeyCellWriter(array).append(row, buffer);
}

bool encode_key_tuple(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                      const std::vector<std::uint64_t>& key_columns, std::int64_t row, std::string& buffer) {
  buffer.clear();
  for (std::size_t k = 0; k < key_columns.size(); ++k) {
    const arrow::ArrayData& data = *columns[key_columns[k]];
    // Returns at the first null cell, leaving the earlier cells in the buffer.
    if (cell_is_null(data, row)) return false;
    // The position prefix separates cells, so keys with one column and with two columns never
    // collide.
    append_u64_le(buffer, k);
    encode_key_cell(data, row, buffer);
  }
  return true;
}

ReferenceKeyWriter::ReferenceKeyWriter(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                                       const std::vector<std::uint64_t>& key_columns) {
  columns_.reserve(key_columns.size());
  for (std::size_t k = 0; k < key_columns.size(); ++k) {
    // Checked before dereferencing, since the index comes from the plan.
    if (key_columns[k] >= columns.size()) internal_fault("key column outside the batch");
    const arrow::ArrayData& data = *columns[key_columns[k]];
    Column c{KeyCellWriter(data), {}};
    store_le<std::uint64_t>(c.position, k);
    columns_.push_back(c);
  }
}

DatasetKeyWriter::DatasetKeyWriter(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                                   const std::vector<std::uint64_t>& key_indices) {
  columns_.reserve(key_indices.size());
  for (const std::uint64_t index : key_indices) {
    if (index >= columns.size()) internal_fault("key column outside the batch");
    Column c{KeyCellWriter(*columns[index]), {}};
    // The prefix here is the schema index, not the key position as in ReferenceKeyWriter.
    store_le<std::uint64_t>(c.index, index);
    columns_.push_back(c);
  }
}

}  // namespace cw
