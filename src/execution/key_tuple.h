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
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/array/data.h>

#include "distinct/exact.h"
#include "encoding/cell_writer.h"
#include "distinct/encoded_rows.h"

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
  // The length of those bytes; throws for a type without key bytes.
  std::uint64_t measure(std::int64_t row) const {
    if (!cell_.layout().flat()) refuse();
    return cell_.measure(row);
  }
  // Writes them at `out` (room for measure(row)); returns their end.
  std::uint8_t* write(std::int64_t row, std::uint8_t* out) const { return cell_.write(row, out); }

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
// batch instead of once per cell: the same bytes for a complete key. As an
// encoder of distinct/encoded_rows.h: a complete key has flag 1, and one
// with a null key cell flag 0 (the key cells before that one are measured,
// and may throw, as encode_key_tuple would).
class ReferenceKeyWriter {
 public:
  ReferenceKeyWriter(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                     const std::vector<std::uint64_t>& key_columns);
  std::uint64_t measure(std::int64_t row, std::uint8_t& complete) const {
    std::uint64_t n = 0;
    complete = 0;
    for (const Column& c : columns_) {
      if (c.writer.null(row)) return 0;
      n += 8 + c.writer.measure(row);
    }
    complete = 1;
    return n;
  }
  std::uint8_t flag(std::int64_t row) const {
    for (const Column& c : columns_) {
      if (c.writer.null(row)) return 0;
    }
    return 1;
  }
  std::uint8_t* write(std::int64_t row, std::uint8_t* out) const {
    for (const Column& c : columns_) {
      std::memcpy(out, c.position, 8);
      out = c.writer.write(row, out + 8);
    }
    return out;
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
// per batch. As an encoder of distinct/encoded_rows.h, a row's flag is 1
// when a key cell is null (every key column is written, also after a
// null).
class DatasetKeyWriter {
 public:
  DatasetKeyWriter(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                   const std::vector<std::uint64_t>& key_indices);
  std::uint64_t measure(std::int64_t row, std::uint8_t& has_null) const {
    std::uint64_t n = 0;
    has_null = 0;
    for (const Column& c : columns_) {
      if (c.writer.null(row)) {
        has_null = 1;
        n += 9;
      } else {
        n += 9 + c.writer.measure(row);
      }
    }
    return n;
  }
  std::uint8_t flag(std::int64_t row) const {
    for (const Column& c : columns_) {
      if (c.writer.null(row)) return 1;
    }
    return 0;
  }
  std::uint8_t* write(std::int64_t row, std::uint8_t* out) const {
    for (const Column& c : columns_) {
      std::memcpy(out, c.index, 8);
      if (c.writer.null(row)) {
        out[8] = 0x00;
        out += 9;
        continue;
      }
      out[8] = 0x01;
      out = c.writer.write(row, out + 9);
    }
    return out;
  }

 private:
  struct Column {
    KeyCellWriter writer;
    char index[8];  // u64 little-endian schema index
  };
  std::vector<Column> columns_;
};

// Keys are measured a round of ranges of this many rows at a time, and
// encoded on the calling thread alone below four such ranges
// (distinct/encoded_rows.h).
inline constexpr EncodedRowShape kKeyRowShape{2048, 32, 4 * 2048};

}  // namespace cw
