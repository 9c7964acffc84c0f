#include "diff/row.h"

#include <cstring>

#include <arrow/type.h>

#include "encoding/cell_display.h"
#include "encoding/flat_reader.h"
#include "encoding/plan.h"
#include "encoding/type_display.h"
#include "lib/digest_tags.h"
#include "lib/error.h"
#include "lib/saturating.h"

namespace cw {

using detail::append_u64;
using detail::put_u64;

// ---------------------------------------------------------------------------
// Schemas and keys

std::vector<int> resolve_diff_key_columns(const arrow::Schema& schema, const std::vector<std::string>& keys) {
  std::vector<int> out;
  out.reserve(keys.size());
  for (const std::string& name : keys) {
    int found = -1;
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (schema.field(i)->name() == name) {
        found = i;
        break;
      }
    }
    if (found < 0) throw EngineError::missing_column(name);
    out.push_back(found);
  }
  return out;
}

std::vector<SchemaFieldSummary> summarize_schema_fields(const arrow::Schema& schema) {
  std::vector<SchemaFieldSummary> out;
  out.reserve(static_cast<std::size_t>(schema.num_fields()));
  for (const auto& field : schema.fields()) {
    out.push_back(SchemaFieldSummary{field->name(), type_display(*field->type()), field->nullable()});
  }
  return out;
}

bool schema_summaries_equal(const std::vector<SchemaFieldSummary>& a, const std::vector<SchemaFieldSummary>& b) {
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
    require_utf8(s.name, DataText::FieldName);
    out.push_back(s.name);
  }
  return out;
}

Digest32 diff_schema_digest(const std::vector<SchemaFieldSummary>& summaries) {
  Blake3 h;
  h.update_tag(tags::kDiffSchemaV2);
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
  frame.append(tags::kDiffRowV2);
  frame.push_back('\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values.is_present(i)) {
      frame.push_back('\0');
      continue;
    }
    const std::string_view v = values.at(i);
    frame.push_back('\x01');
    append_u64(frame, v.size());
    frame.append(v);
  }
}

Digest32 diff_row_digest(const DiffValues& values) {
  // One contiguous frame hashed at once: BLAKE3 costs far more per update
  // call than per byte at these sizes.
  std::string frame;
  frame.reserve(tags::kDiffRowV2.size() + 1 + values.bytes.size() + 9 * values.size());
  append_diff_row_frame(values, frame);
  Blake3 h;
  h.update(frame);
  return h.finalize();
}

std::uint8_t diff_partition_of(std::string_view key) {
  Blake3 h;
  h.update(key);
  return static_cast<std::uint8_t>(h.finalize()[0] & 63);
}

std::uint64_t diff_row_accounted_size(std::uint64_t value_bytes, std::uint64_t value_count, std::uint64_t display_len,
                                      std::uint64_t key_len) {
  std::uint64_t n = saturating_add(value_bytes, display_len);
  n = saturating_add(n, key_len);
  const std::uint64_t per_value = value_count > UINT64_MAX / 24 ? UINT64_MAX : value_count * 24;
  n = saturating_add(n, per_value);
  return saturating_add(n, 192);
}

// ---------------------------------------------------------------------------
// Columns of a batch

std::vector<DiffColumn> plan_diff_columns(const arrow::Schema& schema) {
  std::vector<DiffColumn> out(static_cast<std::size_t>(schema.num_fields()));
  for (int i = 0; i < schema.num_fields(); ++i) {
    DiffColumn& c = out[static_cast<std::size_t>(i)];
    const arrow::DataType& type = *schema.field(i)->type();
    // A type the schema-level encoder refuses (or only refuses for some
    // values) goes cell by cell through the canonical encoder, which
    // fails exactly on the cells it cannot encode.
    std::optional<CellEncoder> encoder;
    try {
      encoder = cell_encoder_for_type(type);
    } catch (const EngineError&) {
      continue;
    }
    c.tag = static_cast<std::uint8_t>(encoder->tag);
    c.width = encoder->fixed_width();
    using K = CellEncoder::Kind;
    if (c.width > 0) {
      c.access = DiffColumn::Access::Fixed;
    } else if (encoder->kind == K::Boolean) {
      c.access = DiffColumn::Access::Boolean;
    } else if (!encoder->nested()) {
      c.access = DiffColumn::Access::Bytes;
    }
  }
  return out;
}

DiffBatch::DiffBatch(std::shared_ptr<arrow::RecordBatch> batch, const std::vector<DiffColumn>& plan)
    : batch_(std::move(batch)), columns_(plan) {
  if (static_cast<std::size_t>(batch_->num_columns()) != columns_.size()) {
    internal_fault("diff batch bound to another schema's plan");
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    DiffColumn& c = columns_[i];
    const arrow::ArrayData& d = *batch_->column_data(static_cast<int>(i));
    c.data = &d;
    c.valid = Validity(d);
    switch (c.access) {
      case DiffColumn::Access::Fixed: c.values = fixed_bytes(d, c.width); break;
      case DiffColumn::Access::Boolean: c.values = buffer_data(d, 1); break;
      case DiffColumn::Access::Bytes: c.bytes.emplace(d); break;
      case DiffColumn::Access::Encoded: break;
    }
  }
}

void DiffColumn::append(std::int64_t row, std::string& out) const {
  switch (access) {
    case Access::Fixed:
      out.push_back(static_cast<char>(tag));
      out.append(reinterpret_cast<const char*>(values) + row * width, static_cast<std::size_t>(width));
      return;
    case Access::Boolean:
      out.push_back(static_cast<char>(tag));
      out.push_back(arrow::bit_util::GetBit(values, data->offset + row) ? 1 : 0);
      return;
    case Access::Bytes: {
      const std::string_view v = bytes->get(row);
      const std::size_t at = out.size();
      out.resize(at + 9 + v.size());
      auto* p = reinterpret_cast<std::uint8_t*>(out.data() + at);
      p[0] = tag;
      put_u64(p + 1, v.size());
      if (!v.empty()) std::memcpy(p + 9, v.data(), v.size());
      return;
    }
    case Access::Encoded: append_cell_value(*data, row, out); return;
  }
}

std::uint64_t DiffColumn::length(std::int64_t row, std::string& scratch) const {
  switch (access) {
    case Access::Fixed: return 1 + static_cast<std::uint64_t>(width);
    case Access::Boolean: return 2;
    case Access::Bytes: return 9 + static_cast<std::uint64_t>(bytes->get(row).size());
    case Access::Encoded: break;
  }
  scratch.clear();
  append_cell_value(*data, row, scratch);
  return scratch.size();
}

bool DiffColumn::equal(const DiffColumn& a, std::int64_t ra, const DiffColumn& b, std::int64_t rb,
                       std::string& scratch_a, std::string& scratch_b) {
  const bool na = a.null(ra), nb = b.null(rb);
  if (na || nb) return na == nb;
  if (a.access == b.access && a.tag == b.tag) {
    switch (a.access) {
      case Access::Fixed:
        return std::memcmp(a.values + ra * a.width, b.values + rb * b.width, static_cast<std::size_t>(a.width)) == 0;
      case Access::Boolean:
        return arrow::bit_util::GetBit(a.values, a.data->offset + ra) ==
               arrow::bit_util::GetBit(b.values, b.data->offset + rb);
      case Access::Bytes: return a.bytes->get(ra) == b.bytes->get(rb);
      case Access::Encoded: break;
    }
  }
  scratch_a.clear();
  scratch_b.clear();
  a.append(ra, scratch_a);
  b.append(rb, scratch_b);
  return scratch_a == scratch_b;
}

void DiffBatch::append_key_group(int k, std::int64_t row, std::string& key) const {
  const DiffColumn& c = columns_[static_cast<std::size_t>(k)];
  const std::size_t at = key.size();
  key.resize(at + 16);
  auto* p = reinterpret_cast<std::uint8_t*>(key.data() + at);
  put_u64(p, static_cast<std::uint64_t>(k));
  if (c.null(row)) {
    put_u64(p + 8, 1);
    key.push_back('\0');
    return;
  }
  c.append(row, key);
  put_u64(reinterpret_cast<std::uint8_t*>(key.data() + at + 8), key.size() - at - 16);
}

void DiffBatch::append_display_text(int k, std::int64_t row, std::string& out) const {
  if (columns_[static_cast<std::size_t>(k)].null(row)) {
    out.append(kNullDisplay);
  } else {
    append_cell_display(batch_->column_data(k), row, out);
  }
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
    append_key_group(k, row, key);
    if (!first) display.push_back(kDisplayKeySeparator);
    first = false;
    append_display_text(k, row, display);
  }
}

void DiffBatch::encode_values(std::int64_t row, DiffValues& values) const {
  values.clear();
  for (const DiffColumn& c : columns_) {
    if (c.null(row)) {
      values.push_null();
    } else {
      c.append(row, values.bytes);
      values.push_present();
    }
  }
}

std::uint64_t DiffBatch::values_length(std::int64_t row, std::string& scratch) const {
  std::uint64_t n = 0;
  for (const DiffColumn& c : columns_) {
    if (!c.null(row)) n = saturating_add(n, c.length(row, scratch));
  }
  return n;
}

}  // namespace cw
