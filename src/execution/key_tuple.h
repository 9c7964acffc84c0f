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

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/array/data.h>

#include "distinct/exact.h"
#include "encoding/cell_writer.h"
#include "lib/worker_pool.h"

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

// The keys of `count` rows, encoded on the pool and handed over in row
// order: write(k, out) encodes the key of row k into `out` (emptying it
// first) and returns its flag (a null cell, or a complete key: what the
// writer reports); take(k, key, flag) then sees every row in order on the
// calling thread, where the keys are inserted and findings reported. Rows
// are encoded in blocks of a fixed size, a round of a fixed number of
// blocks at a time, each block into its own buffer, so the buffers hold a
// fixed number of keys whatever the number of threads. An encoding error
// is thrown when its row's turn comes, after take() for every row before
// it, as a plain loop over the rows would throw it.
//
// take_block(first, n, bytes, ends, flags) is offered each block that
// encoded without error first (rows first .. first + n - 1, key j of it is
// bytes[ends[j - 1], ends[j]) with flags[j]): it may insert the whole
// block at once and return true, or return false, having done nothing, to
// have take() see its rows.
template <typename Write, typename Take, typename TakeBlock>
void for_each_encoded_key(std::int64_t count, Write&& write, Take&& take, TakeBlock&& take_block) {
  constexpr std::int64_t kBlockRows = 2048;
  constexpr std::int64_t kRoundBlocks = 32;
  std::string key;
  if (count < 4 * kBlockRows) {
    for (std::int64_t k = 0; k < count; ++k) {
      const bool flag = write(k, key);
      take(k, std::string_view(key), flag);
    }
    return;
  }
  struct Block {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<std::uint8_t> flags;
    std::exception_ptr error;  // of the row after the last one encoded
  };
  std::vector<Block> blocks(static_cast<std::size_t>(kRoundBlocks));
  for (std::int64_t round = 0; round < count; round += kBlockRows * kRoundBlocks) {
    const std::int64_t rows = std::min(count - round, kBlockRows * kRoundBlocks);
    const auto used = static_cast<std::size_t>((rows + kBlockRows - 1) / kBlockRows);
    parallel_for(used, [&](std::size_t b) {
      Block& block = blocks[b];
      block.bytes.clear();
      block.ends.clear();
      block.flags.clear();
      block.error = nullptr;
      const std::int64_t begin = round + static_cast<std::int64_t>(b) * kBlockRows;
      const std::int64_t end = std::min(count, begin + kBlockRows);
      std::string out;
      try {
        for (std::int64_t k = begin; k < end; ++k) {
          const bool flag = write(k, out);
          block.bytes.append(out);
          block.ends.push_back(block.bytes.size());
          block.flags.push_back(flag ? 1 : 0);
        }
      } catch (...) {
        block.error = std::current_exception();
      }
    });
    for (std::size_t b = 0; b < used; ++b) {
      const Block& block = blocks[b];
      const std::int64_t begin = round + static_cast<std::int64_t>(b) * kBlockRows;
      const std::string_view bytes(block.bytes);
      if (!block.error && take_block(begin, block.ends.size(), bytes, block.ends.data(), block.flags.data())) {
        continue;
      }
      std::size_t from = 0;
      for (std::size_t j = 0; j < block.ends.size(); ++j) {
        take(begin + static_cast<std::int64_t>(j), bytes.substr(from, block.ends[j] - from), block.flags[j] != 0);
        from = block.ends[j];
      }
      if (block.error) std::rethrow_exception(block.error);
    }
  }
}

// The keys of an encoded block (for_each_encoded_key) into `store` at once,
// those whose flag is `skip_flag` left out, key j at row row_of(j): false,
// with nothing inserted, when the store's buffer has no room for all of
// them. `kept` is scratch, reused from block to block.
template <typename RowOf>
bool insert_key_block(ExactState& store, std::size_t n, std::string_view bytes, const std::size_t* ends,
                      const std::uint8_t* flags, std::uint8_t skip_flag, std::vector<std::uint32_t>& kept,
                      const RowOf& row_of) {
  kept.clear();
  for (std::size_t j = 0; j < n; ++j) {
    if (flags[j] != skip_flag) kept.push_back(static_cast<std::uint32_t>(j));
  }
  return store.insert_bytes_block(
      kept.size(),
      [&](std::size_t i) {
        const std::size_t j = kept[i];
        const std::size_t from = j == 0 ? 0 : ends[j - 1];
        return bytes.substr(from, ends[j] - from);
      },
      [&](std::size_t i) { return row_of(kept[i]); });
}

}  // namespace cw
