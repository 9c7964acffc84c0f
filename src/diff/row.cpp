/*
 * Builds the diff's view of schemas and rows: per-field summaries and their digest, and for each
 * row of a batch its key bytes, display key, values and row digest, plus the partition its key
 * falls into. DiffBatch holds one CellWriter per column of one RecordBatch, so columns_[k] is
 * schema column k, and every key method walks key_columns in the order given. Key bytes are
 * written either in one pass (append_key, encode_key) or in two: measure_key for the length, then
 * write_key into a buffer of at least that length.
 */
#include "diff/row.h"

#include <cstring>

#include <arrow/type.h>

#include "encoding/cell_display.h"
#include "encoding/cell_writer.h"
#include "encoding/plan.h"
#include "encoding/type_display.h"
#include "lib/digest_tags.h"
#include "lib/error.h"
#include "lib/saturating.h"

namespace cw {

// ---------------------------------------------------------------------------
// Schemas and keys

std::vector<SchemaFieldSummary> summarize_schema_fields(const arrow::Schema& schema) {
  std::vector<SchemaFieldSummary> out;
  out.reserve(static_cast<std::size_t>(schema.num_fields()));
  for (const auto& field : schema.fields()) {
    out.push_back(SchemaFieldSummary{field->name(), type_display(*field->type()), field->nullable()});
  }
  return out;
}

bool schema_summaries_equal(const std::vector<SchemaFieldSummary>& a, const std::vector<SchemaFieldSummary>& b) {
  // Differing lengths are an internal fault, not inequality, so callers compare only summaries of
  // the same field count.
  if (a.size() != b.size()) internal_fault("schema summaries of different lengths compared");
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

std::vector<std::string> summary_column_names(const std::vector<SchemaFieldSummary>& summaries) {
  std::vector<std::string> out;
  out.reserve(summaries.size());
  for (const auto& s : summaries) {
    // The first name that is not UTF-8 throws, and no names are returned.
    require_utf8(s.name, DataText::FieldName);
    out.push_back(s.name);
  }
  return out;
}

Digest32 diff_schema_digest(const std::vector<SchemaFieldSummary>& summaries) {
  Blake3 h;
  h.update_tag(tags::kDiffSchemaV2);
  // Fields are hashed in schema order, so reordering the same columns changes the digest.
  for (const auto& s : summaries) {
    h.update_framed(s.name);
    h.update_framed(s.type_text);
    h.update_byte(s.nullable ? 1 : 0);
  }
  return h.finalize();
}

// ---------------------------------------------------------------------------
// Rows

void append_diff_row_frame(const DiffValues& values, std::string& frame) {
  // Example: values (null, "ab") frame as the tag, 0x00, then 0x00 for the null, then 0x01, the
  // length 2 as eight LE bytes, and 'a' 'b'.
  frame.append(tags::kDiffRowV2);
  frame.push_back('\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values.is_present(i)) {
      frame.push_back('\0');
      continue;
    }
    const std::string_view v = values.at(i);
    frame.push_back('\x01');
    append_u64_le(frame, v.size());
    frame.append(v);
  }
}

Digest32 diff_row_digest(const DiffValues& values) {
  // One contiguous frame hashed at once: BLAKE3 costs far more per update
  // call than per byte at these sizes.
  std::string frame;
  // Tag, NUL, all value bytes and 9 per value (marker plus length) bound the frame, so it never
  // reallocates; null values use only 1 of their 9.
  frame.reserve(tags::kDiffRowV2.size() + 1 + values.bytes.size() + 9 * values.size());
  append_diff_row_frame(values, frame);
  Blake3 h;
  h.update(frame);
  return h.finalize();
}

std::uint8_t diff_partition_of(std::string_view key) {
  Blake3 h;
  h.update(key);
  // Keeps the low six bits, so a first hash byte of 0xC5 (197) gives partition 5; every key lands
  // in 0..63.
  return static_cast<std::uint8_t>(h.finalize()[0] & 63);
}

std::uint64_t diff_row_accounted_size(std::uint64_t value_bytes, std::uint64_t value_count, std::uint64_t display_len,
                                      std::uint64_t key_len) {
  // Saturating arithmetic clamps an oversized row at UINT64_MAX instead of wrapping to a small
  // charge. Example: 10 value bytes, 2 values, display 5, key 20 gives 10 + 48 + 5 + 20 + 192 =
  // 275.
  std::uint64_t n = saturating_add(value_bytes, saturating_mul(value_count, 24));
  n = saturating_add(n, display_len);
  n = saturating_add(n, key_len);
  return saturating_add(n, 192);
}

// ---------------------------------------------------------------------------
// Columns of a batch

std::vector<CellLayout> plan_diff_columns(const arrow::Schema& schema) {
  std::vector<CellLayout> out;
  out.reserve(static_cast<std::size_t>(schema.num_fields()));
  for (const auto& field : schema.fields()) out.push_back(cell_layout_of(*field->type()));
  return out;
}

DiffBatch::DiffBatch(std::shared_ptr<arrow::RecordBatch> batch, const std::vector<CellLayout>& plan)
    : batch_(std::move(batch)) {
  // One CellWriter per column data, in schema order, which is why key column indices can index
  // columns_ directly.
  if (static_cast<std::size_t>(batch_->num_columns()) != plan.size()) {
    internal_fault("diff batch bound to another schema's plan");
  }
  columns_.reserve(plan.size());
  for (const auto& data : batch_->column_data()) columns_.emplace_back(*data);
}

namespace {

// One key column's group of key bytes at p: its index, the length n of
// its cell's bytes, the bytes.
std::uint8_t* write_key_group(const CellWriter& c, int k, std::int64_t row, std::uint64_t n, std::uint8_t* p) {
  // Group layout: column index at p, cell length at p + 8, cell bytes from p + 16; the caller must
  // have room for 16 + n bytes.
  store_le<std::uint64_t>(p, static_cast<std::uint64_t>(k));
  store_le<std::uint64_t>(p + 8, n);
  return c.write_cell(row, p + 16);
}

}  // namespace

void DiffBatch::append_key_group(int k, std::int64_t row, std::string& key) const {
  const CellWriter& c = columns_[static_cast<std::size_t>(k)];
  const std::uint64_t n = c.measure_cell(row);
  const std::size_t at = key.size();
  // The string grows to its final size first so the cell is written straight into its storage;
  // measure_cell must equal what write_cell writes.
  key.resize(at + 16 + static_cast<std::size_t>(n));
  write_key_group(c, k, row, n, reinterpret_cast<std::uint8_t*>(key.data() + at));
}

void DiffBatch::append_display_text(int k, std::int64_t row, std::string& out) const {
  // A null key cell shows as kNullDisplay, never through the cell's display text.
  if (columns_[static_cast<std::size_t>(k)].null(row)) {
    out.append(kNullDisplay);
  } else {
    // The vector's own pointer: no count of references taken per cell.
    append_cell_display(batch_->column_data()[static_cast<std::size_t>(k)], row, out);
  }
}

std::uint64_t DiffBatch::measure_key(const std::vector<int>& key_columns, std::int64_t row,
                                     std::string& display) const {
  display.clear();
  std::uint64_t n = 0;
  bool first = true;
  for (const int k : key_columns) {
    // Each key column adds 16 header bytes plus its cell: two 4-byte key cells give 40. Display
    // text is built in the same per-column order as encode_key, so the same cell fails first.
    n += 16 + columns_[static_cast<std::size_t>(k)].measure_cell(row);
    if (!first) display.push_back(kDisplayKeySeparator);
    first = false;
    append_display_text(k, row, display);
  }
  return n;
}

char* DiffBatch::write_key(const std::vector<int>& key_columns, std::int64_t row, char* out) const {
  auto* p = reinterpret_cast<std::uint8_t*>(out);
  for (const int k : key_columns) {
    const CellWriter& c = columns_[static_cast<std::size_t>(k)];
    // Each cell is measured again to fill its length field; `out` must hold what measure_key
    // returned.
    p = write_key_group(c, k, row, c.measure_cell(row), p);
  }
  return reinterpret_cast<char*>(p);
}

void DiffBatch::append_key(const std::vector<int>& key_columns, std::int64_t row, std::string& key) const {
  for (const int k : key_columns) append_key_group(k, row, key);
}

void DiffBatch::append_display_key(const std::vector<int>& key_columns, std::int64_t row, std::string& out) const {
  bool first = true;
  for (const int k : key_columns) {
    if (!first) out.push_back(kDisplayKeySeparator);
    first = false;
    append_display_text(k, row, out);
  }
}

void DiffBatch::encode_key(const std::vector<int>& key_columns, std::int64_t row, std::string& key,
                           std::string& display) const {
  key.clear();
  display.clear();
  bool first = true;
  for (const int k : key_columns) {
    // Bytes before text for each column decides which error surfaces when both would fail.
    append_key_group(k, row, key);
    if (!first) display.push_back(kDisplayKeySeparator);
    first = false;
    append_display_text(k, row, display);
  }
}

void DiffBatch::encode_values(std::int64_t row, DiffValues& values) const {
  values.clear();
  for (const CellWriter& c : columns_) {
    if (c.null(row)) {
      // A null cell appends no bytes; its end repeats the previous offset, so at(i) is empty.
      values.push_null();
    } else {
      c.append(row, values.bytes);
      values.push_present();
    }
  }
}

}  // namespace cw
