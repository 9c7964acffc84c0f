// How the diff sees a row: key bytes that identify it, a display key for
// people, the canonical bytes of every cell and a digest over them; and how
// it sees a schema: one (name, type text, nullable) summary per field.
//
// Key bytes: per key column, in the order of the keys, the column's schema
// index (u64 LE), the length of the cell's canonical bytes (u64 LE) and
// those bytes (a null cell is the one byte 0x00). Display key: per key
// column "<null>" or the cell's display text, joined by 0x1F. Row digest:
// BLAKE3 of "corbelwick:diff-row:v2\0" and per value 0x00 (null) or 0x01,
// u64 LE length, bytes. Both modes of the diff encode rows alike, so a row
// has the same bytes in memory and in a partition file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include "encoding/cell_writer.h"
#include "lib/digest.h"
#include "lib/error.h"
#include "lib/saturating.h"

namespace cw {

// Separates the texts of the key columns in a display key.
inline constexpr char kDisplayKeySeparator = '\x1F';
// Shown in a display key for a null key cell.
inline constexpr std::string_view kNullDisplay = "<null>";

// The values of one row: the canonical bytes of its present cells back to
// back, and per column the end offset of its bytes and whether it is null.
struct DiffValues {
  std::string bytes;
  std::vector<std::uint64_t> ends;
  std::vector<std::uint8_t> present;  // 0 for a null cell

  std::size_t size() const { return ends.size(); }
  bool is_present(std::size_t i) const { return present[i] != 0; }
  std::string_view at(std::size_t i) const {
    const std::uint64_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
  void clear() {
    bytes.clear();
    ends.clear();
    present.clear();
  }
  void push_null() {
    ends.push_back(bytes.size());
    present.push_back(0);
  }
  // The caller appended the value's bytes to `bytes` already.
  void push_present() {
    ends.push_back(bytes.size());
    present.push_back(1);
  }
};

// One encoded row of one side.
struct DiffRow {
  std::string key;
  std::string display_key;
  Digest32 digest{};
  DiffValues values;
};

struct SchemaFieldSummary {
  std::string name;
  std::string type_text;
  bool nullable = false;
  bool operator==(const SchemaFieldSummary&) const = default;
};

std::vector<SchemaFieldSummary> summarize_schema_fields(const arrow::Schema& schema);
// Entry-wise equality of two summaries of the same length.
bool schema_summaries_equal(const std::vector<SchemaFieldSummary>& a, const std::vector<SchemaFieldSummary>& b);
// The names that label the columns of changed events. Throws
// EngineError::CorruptData for a name that is not valid UTF-8.
std::vector<std::string> summary_column_names(const std::vector<SchemaFieldSummary>& summaries);
// BLAKE3 of "corbelwick:diff-schema:v2\0" and per field its framed name,
// framed type text and nullable byte: what partition files are checked
// against.
Digest32 diff_schema_digest(const std::vector<SchemaFieldSummary>& summaries);

Digest32 diff_row_digest(const DiffValues& values);
// Appends the bytes that the row digest hashes.
void append_diff_row_frame(const DiffValues& values, std::string& frame);
// 0..63: the first byte of BLAKE3(key bytes), masked with 63.
std::uint8_t diff_partition_of(std::string_view key);

// Memory charged for keeping a partition record in a pair's key map:
// present value bytes, display key, key, 24 per value and 192. (The
// in-memory diff reads cells in place and charges what it holds instead.)
std::uint64_t diff_row_accounted_size(std::uint64_t value_bytes, std::uint64_t value_count, std::uint64_t display_len,
                                      std::uint64_t key_len);

// ---------------------------------------------------------------------------
// Batch-at-a-time access

// How each column of `schema` is written: the cell layout of its type.
std::vector<CellLayout> plan_diff_columns(const arrow::Schema& schema);

// The columns of one batch, ready for row-wise reading. The batch must have
// passed check_batch_structure and check_cell_layout on every column.
class DiffBatch {
 public:
  DiffBatch() = default;
  // `plan` is plan_diff_columns() of the batch's schema.
  DiffBatch(std::shared_ptr<arrow::RecordBatch> batch, const std::vector<CellLayout>& plan);
  const arrow::RecordBatch& batch() const { return *batch_; }
  std::int64_t num_rows() const { return batch_->num_rows(); }
  std::size_t num_columns() const { return columns_.size(); }
  const CellWriter& column(std::size_t i) const { return columns_[i]; }

  // Appends the key bytes of `row`.
  void append_key(const std::vector<int>& key_columns, std::int64_t row, std::string& key) const;
  // Appends the display key of `row`.
  void append_display_key(const std::vector<int>& key_columns, std::int64_t row, std::string& out) const;
  // Key bytes and display key in the order that decides which error wins:
  // per key column its bytes, then its text.
  void encode_key(const std::vector<int>& key_columns, std::int64_t row, std::string& key, std::string& display) const;
  // The same without writing the key bytes: their length, and the display
  // key in `display` (replaced). Fails exactly where encode_key would.
  std::uint64_t measure_key(const std::vector<int>& key_columns, std::int64_t row, std::string& display) const;
  // The key bytes of a row whose key was measured, at `out`; returns their
  // end.
  char* write_key(const std::vector<int>& key_columns, std::int64_t row, char* out) const;
  // The values of `row`.
  void encode_values(std::int64_t row, DiffValues& values) const;

  // The length of the canonical bytes of every cell of `row` (a null cell
  // is the one byte 0x00), failing as the encoding does on a cell that has
  // none, and the number of null cells among them.
  std::uint64_t measure_cells(std::int64_t row, std::uint64_t& nulls) const {
    std::uint64_t n = 0;
    nulls = 0;
    for (const CellWriter& c : columns_) {
      if (c.null(row)) {
        ++n;
        ++nulls;
      } else {
        n += c.measure(row);
      }
    }
    return n;
  }

  // A lower bound of the rec_len of `row`'s partition record that needs no
  // display key and never fails: its fields' fixed bytes, its key bytes and
  // its values, every cell measured (a cell without an encoding counts as
  // empty: encoding the row fails there, in its own order). What a row may
  // cost is known from it before any of the row is encoded, however long
  // its nested cells.
  std::uint64_t record_floor(const std::vector<int>& key_columns, std::int64_t row) const {
    std::uint64_t n = 52;
    for (const int k : key_columns) n = saturating_add(n, 16 + floor_cell(columns_[static_cast<std::size_t>(k)], row));
    for (const CellWriter& c : columns_) {
      n = saturating_add(n, c.null(row) ? 8 : 8 + floor_cell(c, row));
    }
    return n;
  }
  // Whether every cell of the batch has the length of its column's layout
  // (fixed-width values and booleans), so that a row's record_floor is
  // small and the same for every row.
  bool fixed_cells() const {
    for (const CellWriter& c : columns_) {
      const auto access = c.layout().access;
      if (access != CellLayout::Access::Fixed && access != CellLayout::Access::Boolean) return false;
    }
    return true;
  }

 private:
  static std::uint64_t floor_cell(const CellWriter& c, std::int64_t row) {
    if (c.null(row)) return 1;
    if (c.layout().direct()) return c.measure(row);
    try {
      return c.measure(row);
    } catch (const EngineError&) {
      return 0;
    }
  }
  // One key column's group of key bytes, and its display text.
  void append_key_group(int k, std::int64_t row, std::string& key) const;
  void append_display_text(int k, std::int64_t row, std::string& out) const;

  std::shared_ptr<arrow::RecordBatch> batch_;
  std::vector<CellWriter> columns_;
};

}  // namespace cw
