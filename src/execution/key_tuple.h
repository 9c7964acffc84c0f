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
#include "encoding/row_rounds.h"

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
// encoder of encoding/row_rounds.h: row `row` measures and writes its
// tuple with flag 1, or nothing with flag 0 as soon as a key cell is null
// (the key cells before that one are measured, and may throw, as
// encode_key_tuple would).
class ReferenceKeyWriter {
 public:
  ReferenceKeyWriter(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                     const std::vector<std::uint64_t>& key_columns);
  std::uint64_t measure(std::int64_t row) const {
    std::uint64_t n = 0;
    for (const Column& c : columns_) {
      if (c.writer.null(row)) return 0;
      n += 8 + c.writer.measure(row);
    }
    return n;
  }
  std::uint8_t* write(std::int64_t row, std::uint8_t* out, std::uint8_t& complete) const {
    complete = 0;
    for (const Column& c : columns_) {
      if (c.writer.null(row)) return out;
    }
    for (const Column& c : columns_) {
      std::memcpy(out, c.position, 8);
      out = c.writer.write(row, out + 8);
    }
    complete = 1;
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
// per batch. As an encoder of encoding/row_rounds.h, a row's flag is 1
// when a key cell is null (every key column is written, also after a
// null).
class DatasetKeyWriter {
 public:
  DatasetKeyWriter(const std::vector<std::shared_ptr<arrow::ArrayData>>& columns,
                   const std::vector<std::uint64_t>& key_indices);
  std::uint64_t measure(std::int64_t row) const {
    std::uint64_t n = 0;
    for (const Column& c : columns_) n += 9 + (c.writer.null(row) ? 0 : c.writer.measure(row));
    return n;
  }
  std::uint8_t* write(std::int64_t row, std::uint8_t* out, std::uint8_t& has_null) const {
    has_null = 0;
    for (const Column& c : columns_) {
      std::memcpy(out, c.index, 8);
      if (c.writer.null(row)) {
        out[8] = 0x00;
        out += 9;
        has_null = 1;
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

// The keys of `count` rows, encoded on the pool and handed over in row
// order: `encoder` (ReferenceKeyWriter, DatasetKeyWriter or one over a
// selection of rows) encodes key k with its flag; take(k, key, flag) then
// sees every row in order on the calling thread, where the keys are
// inserted and findings reported. Rows are encoded in blocks of a fixed
// number of rows, a round of blocks at a time within a window charged to
// `chain` (encoding/row_rounds.h). An encoding error is thrown when its
// row's turn comes, after take() for every row before it, as a plain loop
// over the rows would throw it.
//
// Where there are rows enough to encode on the pool, take_block(rows)
// (EncodedRows) is offered each block first, or each piece of a block
// over the window: it may insert them all at once and return true, or
// return false, having done nothing, to have take() see its rows.
template <typename Encoder, typename Take, typename TakeBlock>
void for_each_encoded_key(std::int64_t count, const AccountChain& chain, const Encoder& encoder, Take&& take,
                          TakeBlock&& take_block) {
  constexpr std::int64_t kBlockRows = 2048;
  const RowRoundShape shape{kBlockRows, 32, 4 * kBlockRows};
  const bool blocks = count >= shape.parallel_rows;
  encode_rows_in_rounds(count, shape, chain, encoder, [&](const EncodedRows& rows) {
    if (blocks && take_block(rows)) return;
    for (std::size_t j = 0; j < rows.count; ++j) {
      take(rows.first + static_cast<std::int64_t>(j), rows.row(j), rows.flags[j] != 0);
    }
  });
}

// The keys of an encoded block (for_each_encoded_key) into `store` at once,
// those whose flag is `skip_flag` left out, key j at row row_of(j): false,
// with nothing inserted, when the store's buffer has no room for all of
// them. `kept` is scratch, reused from block to block.
template <typename RowOf>
bool insert_key_block(ExactState& store, const EncodedRows& rows, std::uint8_t skip_flag,
                      std::vector<std::uint32_t>& kept, const RowOf& row_of) {
  kept.clear();
  for (std::size_t j = 0; j < rows.count; ++j) {
    if (rows.flags[j] != skip_flag) kept.push_back(static_cast<std::uint32_t>(j));
  }
  return store.insert_bytes_block(
      kept.size(), [&](std::size_t i) { return rows.row(kept[i]); }, [&](std::size_t i) { return row_of(kept[i]); });
}

}  // namespace cw
