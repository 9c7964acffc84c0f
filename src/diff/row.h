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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include "encoding/array_access.h"
#include "lib/digest.h"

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

// Index of the first field named exactly like each key, in key order.
// Throws EngineError::MissingColumn for the first name without a field.
std::vector<int> resolve_diff_key_columns(const arrow::Schema& schema, const std::vector<std::string>& keys);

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

// Memory charged for keeping a row in a key map: present value bytes,
// display key, key, 24 per value and 192.
std::uint64_t diff_row_accounted_size(std::uint64_t value_bytes, std::uint64_t value_count, std::uint64_t display_len,
                                      std::uint64_t key_len);

// ---------------------------------------------------------------------------
// Batch-at-a-time access

// One column of a bound batch, with its layout dispatched once.
struct DiffColumn {
  enum class Access : std::uint8_t {
    Fixed,    // fixed-width values: tag + `width` bytes
    Boolean,  // tag + one byte
    Bytes,    // tag + u64 length + bytes
    Encoded,  // anything else: through the canonical encoder, cell by cell
  };
  const arrow::ArrayData* data = nullptr;
  Validity valid;
  Access access = Access::Encoded;
  std::uint8_t tag = 0;
  int width = 0;
  const std::uint8_t* values = nullptr;  // Fixed: at the array's offset; Boolean: the bit buffer
  std::optional<BytesReader> bytes;

  bool null(std::int64_t row) const { return valid.null(row); }
  // Canonical bytes of a non-null cell. Encoded cells may throw
  // UnsupportedType; nothing else does.
  void append(std::int64_t row, std::string& out) const;
  // Length of the canonical bytes of a non-null cell; `scratch` serves the
  // Encoded cells (which may throw as append does).
  std::uint64_t length(std::int64_t row, std::string& scratch) const;
  // Canonical equality of two cells (null equals null only).
  static bool equal(const DiffColumn& a, std::int64_t ra, const DiffColumn& b, std::int64_t rb, std::string& scratch_a,
                    std::string& scratch_b);
};

// How each column of `schema` is read: the access and tag of its type,
// without any data bound.
std::vector<DiffColumn> plan_diff_columns(const arrow::Schema& schema);

// The columns of one batch, ready for row-wise reading. The batch must have
// passed check_batch_structure and check_cell_layout on every column.
class DiffBatch {
 public:
  DiffBatch() = default;
  // `plan` is plan_diff_columns() of the batch's schema.
  DiffBatch(std::shared_ptr<arrow::RecordBatch> batch, const std::vector<DiffColumn>& plan);
  const arrow::RecordBatch& batch() const { return *batch_; }
  std::int64_t num_rows() const { return batch_->num_rows(); }
  std::size_t num_columns() const { return columns_.size(); }
  const DiffColumn& column(std::size_t i) const { return columns_[i]; }

  // Appends the key bytes of `row`.
  void append_key(const std::vector<int>& key_columns, std::int64_t row, std::string& key) const;
  // Appends the display key of `row`.
  void append_display_key(const std::vector<int>& key_columns, std::int64_t row, std::string& out) const;
  // Key bytes and display key in the order that decides which error wins:
  // per key column its bytes, then its text.
  void encode_key(const std::vector<int>& key_columns, std::int64_t row, std::string& key, std::string& display) const;
  // The values of `row`.
  void encode_values(std::int64_t row, DiffValues& values) const;
  // The total length of the present values of `row`, encoding only the
  // cells whose length is not known from the layout (and throwing as the
  // encoder does for them).
  std::uint64_t values_length(std::int64_t row, std::string& scratch) const;

 private:
  // One key column's group of key bytes, and its display text.
  void append_key_group(int k, std::int64_t row, std::string& key) const;
  void append_display_text(int k, std::int64_t row, std::string& out) const;

  std::shared_ptr<arrow::RecordBatch> batch_;
  std::vector<DiffColumn> columns_;
};

}  // namespace cw
