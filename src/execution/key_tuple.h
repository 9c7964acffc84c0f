// Key bytes: the byte form of the cells and keys that exact states store
// for multi-column keys (composite and conditional uniqueness, reference
// keys) and for the value counts of max_dominant_value_ratio rules.
//
// The bytes of a non-null key cell are exactly its canonical cell encoding
// (encoding/plan.h): its tag, then the value as stored (fixed width), one
// byte for a Boolean, or u64 length + bytes (string, binary and views).
// Unlike the canonical encoding a key cell never tests validity (callers
// frame nulls themselves) and refuses nested and other types:
// EngineError::UnsupportedType "composite uniqueness for <type>".
//
// Equal keys give equal bytes and different keys different bytes; their
// byte order is the order in which spilled runs are sorted and merged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/array/data.h>

#include "encoding/cell_writer.h"

namespace cw {

// The key cell writer of one array: the canonical cell writer, for the
// flat types only. Nothing is refused on construction: a type without key
// bytes is refused by the first append (a column of such a type that is
// null wherever it is read raises nothing).
class KeyCellWriter {
 public:
  explicit KeyCellWriter(const arrow::ArrayData& data) : cell_(data) {}

  bool null(std::int64_t row) const { return cell_.null(row); }
  // Appends the key cell bytes of the non-null cell at `row`; throws for a
  // type without key bytes, with nothing appended.
  void append(std::int64_t row, std::string& out) const {
    if (!cell_.layout().flat()) refuse();
    cell_.append(row, out);
  }

 private:
  [[noreturn]] void refuse() const;

  CellWriter cell_;
};

// Appends the key cell bytes of the non-null cell at `row` of `array`.
void encode_key_cell(const arrow::ArrayData& array, std::int64_t row, std::string& buffer);

// The reference key tuple of one row: for each key position k in order,
// u64(k) then the key cell bytes of column key_columns[k]. Empties the
// buffer first. False (the buffer holding a partial tuple) as soon as a key
// cell is null; an empty key list gives true and an empty buffer.
bool encode_key_tuple(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                      const std::vector<std::uint64_t>& key_columns, std::int64_t row, std::string& buffer);

// encode_key_tuple over one batch, the key columns' readers set up once per
// batch instead of once per cell: the same bytes, the same stop at the
// first null cell.
class ReferenceKeyWriter {
 public:
  ReferenceKeyWriter(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                     const std::vector<std::uint64_t>& key_columns);
  // The reference key tuple of `row` in `out` (emptied first); false, with
  // a partial tuple in `out`, as soon as a key cell is null.
  bool write(std::int64_t row, std::string& out) const {
    out.clear();
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const Column& c = columns_[k];
      if (c.writer.null(row)) return false;
      out.append(c.position, 8);
      c.writer.append(row, out);
    }
    return true;
  }

 private:
  struct Column {
    KeyCellWriter writer;
    char position[8];  // u64 little-endian key position
  };
  std::vector<Column> columns_;
};

// The keys of composite and conditional uniqueness over one batch: for each
// key column in the rule's order, u64(schema index), then 0x00 for a null
// cell or 0x01 and the key cell bytes. The columns' readers are set up once
// per batch.
class DatasetKeyWriter {
 public:
  DatasetKeyWriter(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                   const std::vector<std::uint64_t>& key_indices);
  // Writes the key of `row` into `out` (emptied first); returns whether a
  // key cell is null. Every key column is written, also after a null.
  bool write(std::int64_t row, std::string& out) const;

 private:
  struct Column {
    std::uint64_t index;
    KeyCellWriter writer;
  };
  std::vector<Column> columns_;
};

}  // namespace cw
