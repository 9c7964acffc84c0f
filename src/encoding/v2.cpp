#include "encoding/v2.h"

#include <algorithm>
#include <limits>

#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "encoding/flat_reader.h"
#include "encoding/type_display.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/digest_tags.h"

namespace cw {
namespace {

std::uint8_t unit_byte(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return 1;
    case arrow::TimeUnit::MILLI: return 2;
    case arrow::TimeUnit::MICRO: return 3;
    case arrow::TimeUnit::NANO: return 4;
  }
  return 0;
}

// The type code is the type's CellTag, with its parameters and child
// fields after it; Timestamp alone differs: one code for every unit, and
// the unit in a byte of its own.
void hash_type_code(Blake3& h, const arrow::DataType& raw, const std::set<std::string>& keys) {
  const arrow::DataType& type = storage_type(raw);
  using T = arrow::Type;
  if (type.id() == T::TIMESTAMP) {
    const auto& ts = static_cast<const arrow::TimestampType&>(type);
    h.update_byte(0x0D);
    h.update_byte(unit_byte(ts.unit()));
    if (ts.timezone().empty()) return h.update_byte(0x00);
    h.update_byte(0x01);
    h.update_framed(ts.timezone());
    return;
  }
  h.update_byte(static_cast<std::uint8_t>(cell_tag_for_type(raw)));
  switch (type.id()) {
    case T::DECIMAL128: {
      const auto& dec = static_cast<const arrow::Decimal128Type&>(type);
      if (dec.precision() < 0 || dec.precision() > 255 || dec.scale() < -128 || dec.scale() > 127) {
        throw EngineError::unsupported_type(type_display(raw));
      }
      h.update_byte(static_cast<std::uint8_t>(dec.precision()));
      h.update_byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(dec.scale())));
      return;
    }
    case T::FIXED_SIZE_LIST: {
      const std::int32_t size = static_cast<const arrow::FixedSizeListType&>(type).list_size();
      h.update(&size, 4);
      return hash_field_v2(h, 0, *type.field(0), keys);
    }
    case T::LIST:
    case T::LARGE_LIST:
      return hash_field_v2(h, 0, *type.field(0), keys);
    case T::MAP:
      h.update_byte(static_cast<const arrow::MapType&>(type).keys_sorted() ? 0x01 : 0x00);
      return hash_field_v2(h, 0, *type.field(0), keys);
    case T::STRUCT:
      h.update_u64_le(static_cast<std::uint64_t>(type.num_fields()));
      for (int k = 0; k < type.num_fields(); ++k) hash_field_v2(h, static_cast<std::uint64_t>(k), *type.field(k), keys);
      return;
    default:
      return;
  }
}

void hash_metadata_entries(Blake3& h, const std::map<std::string, std::string>& entries,
                           const std::set<std::string>& keys) {
  h.update_u64_le(keys.size());
  for (const auto& key : keys) {
    h.update_framed(key);
    const auto it = entries.find(key);
    if (it == entries.end()) {
      h.update_byte(0x00);
    } else {
      h.update_byte(0x01);
      h.update_framed(it->second);
    }
  }
}

}  // namespace

void hash_metadata_v2(Blake3& hasher, const arrow::KeyValueMetadata* metadata, const std::set<std::string>& keys) {
  hash_metadata_entries(hasher, metadata_entries(metadata), keys);
}

void hash_field_v2(Blake3& hasher, std::uint64_t position, const arrow::Field& field,
                   const std::set<std::string>& keys) {
  hasher.update_tag(tags::kFieldV2);
  hasher.update_u64_le(position);
  hasher.update_framed(field.name());
  hasher.update_byte(field.nullable() ? 0x01 : 0x00);
  if (keys.empty()) {
    hasher.update_u64_le(0);
  } else {
    hash_metadata_entries(hasher, field_metadata_entries(field), keys);
  }
  hash_type_code(hasher, *field.type(), keys);
}

Digest32 hash_schema_v2(const arrow::Schema& schema, const std::set<std::string>& keys) {
  Blake3 h;
  h.update_tag(tags::kSchemaV2);
  hash_metadata_v2(h, schema.metadata().get(), keys);
  h.update_u64_le(static_cast<std::uint64_t>(schema.num_fields()));
  for (int k = 0; k < schema.num_fields(); ++k) hash_field_v2(h, static_cast<std::uint64_t>(k), *schema.field(k), keys);
  return h.finalize();
}

Digest32 schema_digest_v2(const arrow::Schema& schema) { return hash_schema_v2(schema, {}); }

FingerprintV2State::FingerprintV2State(std::shared_ptr<arrow::Schema> schema, const FingerprintOptions& options)
    : encoders_(build_cell_encoders(schema->fields())),
      schema_(std::move(schema)),
      stage_(std::make_unique<detail::StagedHasher>()) {
  schema_digest_ = hash_schema_v2(*schema_, options.metadata_keys);
  columns_.resize(encoders_.size());
  for (std::size_t j = 0; j < columns_.size(); ++j) {
    columns_[j].hasher.update_tag(tags::kFingerprintV2Column);
    columns_[j].hasher.update_u64_le(j);
    columns_[j].fed = tags::kFingerprintV2Column.size() + 1 + 8;  // the tag with its zero byte, the index
  }
}

namespace {

// Hands rows [0, n) to `write` a window of the staging buffer at a time,
// as many rows as fit when each takes at most `cell_max` bytes.
// `write(r, k, q)` writes rows [r, r + k) from `q` and returns their end.
template <typename Write>
void sweep_windows(detail::StagedHasher& stage, std::int64_t n, std::size_t cell_max, Write write) {
  for (std::int64_t r = 0; r < n;) {
    std::size_t room = 0;
    std::uint8_t* const start = stage.window(room);
    const std::int64_t k = std::min<std::int64_t>(n - r, static_cast<std::int64_t>(room / cell_max));
    stage.commit(static_cast<std::size_t>(write(r, k, start) - start));
    r += k;
  }
}

template <int W>
void sweep_fixed(detail::StagedHasher& stage, const arrow::ArrayData& d) {
  const std::uint8_t* values = buffer_data(d, 1) + d.offset * W;
  const Validity valid(d);
  sweep_windows(stage, d.length, W + 1, [&](std::int64_t r, std::int64_t k, std::uint8_t* q) {
    const std::uint8_t* v = values + r * W;
    if (!valid.bits) {
      for (std::int64_t i = 0; i < k; ++i, q += W + 1, v += W) {
        q[0] = 0x01;
        std::memcpy(q + 1, v, W);
      }
      return q;
    }
    // Branch-free: every cell writes W + 1 bytes and keeps 1 of them when
    // null (the window holds W + 1 bytes per cell).
    const std::int64_t base = valid.offset + r;
    for (std::int64_t i = 0; i < k; ++i, v += W) {
      const std::int64_t bit = base + i;
      const unsigned ok = (valid.bits[bit >> 3] >> (bit & 7)) & 1u;
      q[0] = static_cast<std::uint8_t>(ok);
      std::memcpy(q + 1, v, W);
      q += 1 + ok * W;
    }
    return q;
  });
}

void sweep_bool(detail::StagedHasher& stage, const arrow::ArrayData& d) {
  const std::uint8_t* bits = buffer_data(d, 1);
  const Validity valid(d);
  sweep_windows(stage, d.length, 2, [&](std::int64_t r, std::int64_t k, std::uint8_t* q) {
    for (std::int64_t i = r; i < r + k; ++i) {
      if (valid.null(i)) {
        *q++ = 0x00;
      } else {
        q[0] = 0x01;
        q[1] = arrow::bit_util::GetBit(bits, d.offset + i) ? 1 : 0;
        q += 2;
      }
    }
    return q;
  });
}

// A present cell of variable length: 0x01, u64 length, then the bytes.
void put_present(detail::StagedHasher& stage, const void* data, std::size_t len) {
  std::uint8_t* p = stage.reserve(9);
  p[0] = 0x01;
  detail::put_u64(p + 1, len);
  stage.commit(9);
  stage.put(data, len);
}

// `readable_end`: bytes of the data buffer may be read up to there, so a
// short value is copied as a fixed 16-byte block (its tail is overwritten
// by what follows); null for no such over-read.
template <typename Get>
void sweep_bytes_with(detail::StagedHasher& stage, const arrow::ArrayData& d, const char* readable_end, Get get) {
  const Validity valid(d);
  constexpr std::size_t kInline = detail::StagedHasher::kSlack - 9;
  for (std::int64_t r = 0; r < d.length; ++r) {
    if (valid.null(r)) {
      stage.put_byte(0x00);
      continue;
    }
    const std::string_view v = get(r);
    if (v.size() <= 16 && readable_end && v.data() + 16 <= readable_end) {
      std::uint8_t* p = stage.reserve(9 + 16);
      p[0] = 0x01;
      detail::put_u64(p + 1, v.size());
      std::memcpy(p + 9, v.data(), 16);
      stage.commit(9 + v.size());
      continue;
    }
    if (v.size() <= kInline) {
      std::uint8_t* p = stage.reserve(9 + v.size());
      p[0] = 0x01;
      detail::put_u64(p + 1, v.size());
      if (!v.empty()) std::memcpy(p + 9, v.data(), v.size());
      stage.commit(9 + v.size());
      continue;
    }
    put_present(stage, v.data(), v.size());
  }
}

template <typename Offset>
void sweep_offset_bytes(detail::StagedHasher& stage, const arrow::ArrayData& d) {
  const auto* o = reinterpret_cast<const Offset*>(buffer_data(d, 1)) + d.offset;
  const auto* data = reinterpret_cast<const char*>(buffer_data(d, 2));
  const char* data_end = data ? data + d.buffers[2]->size() : nullptr;
  sweep_bytes_with(stage, d, data_end, [&](std::int64_t r) {
    return std::string_view(data + o[r], static_cast<std::size_t>(o[r + 1] - o[r]));
  });
}

void sweep_bytes(detail::StagedHasher& stage, const arrow::ArrayData& d) {
  switch (storage_type(*d.type).id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      return sweep_offset_bytes<std::int32_t>(stage, d);
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      return sweep_offset_bytes<std::int64_t>(stage, d);
    default: {
      const BytesReader bytes(d);
      return sweep_bytes_with(stage, d, nullptr, [&](std::int64_t r) { return bytes.get(r); });
    }
  }
}

// Lists of fixed-width items: each cell is written straight into the
// staging buffer when it fits there.
void sweep_fixed_item_lists(detail::StagedHasher& stage, const arrow::ArrayData& d, std::string& scratch) {
  const detail::FixedItemListWriter writer(d);
  const Validity valid(d);
  for (std::int64_t r = 0; r < d.length; ++r) {
    if (valid.null(r)) {
      stage.put_byte(0x00);
      continue;
    }
    const std::size_t bound = writer.bound(r);
    if (9 + bound <= detail::StagedHasher::kSlack) {
      std::uint8_t* p = stage.reserve(9 + bound);
      std::uint8_t* q = writer.write(r, p + 9);
      p[0] = 0x01;
      detail::put_u64(p + 1, static_cast<std::uint64_t>(q - (p + 9)));
      stage.commit(static_cast<std::size_t>(q - p));
      continue;
    }
    scratch.resize(bound);
    auto* start = reinterpret_cast<std::uint8_t*>(scratch.data());
    put_present(stage, start, static_cast<std::size_t>(writer.write(r, start) - start));
  }
}

// Other nested cells are encoded a range of rows at a time, which keeps
// the type dispatch out of the per-row work.
void sweep_nested(detail::StagedHasher& stage, const arrow::ArrayData& d, std::string& scratch,
                  std::vector<std::uint64_t>& ends) {
  constexpr std::int64_t kRows = 1024;
  for (std::int64_t begin = 0; begin < d.length; begin += kRows) {
    scratch.clear();
    ends.clear();
    encode_cells_range(d, begin, std::min(d.length, begin + kRows), scratch, ends);
    std::uint64_t prev = 0;
    for (const std::uint64_t e : ends) {
      const std::uint64_t len = e - prev;
      if (len == 1) {
        // Non-null nested encodings are at least 9 bytes long.
        stage.put_byte(0x00);
      } else {
        put_present(stage, scratch.data() + prev, len);
      }
      prev = e;
    }
  }
}

}  // namespace

void FingerprintV2State::sweep_column(std::size_t j, const arrow::ArrayData& d) {
  const CellEncoder& enc = encoders_[j];
  detail::StagedHasher& stage = *stage_;
  stage.bind(&columns_[j]);
  switch (enc.fixed_width()) {
    case 1: sweep_fixed<1>(stage, d); break;
    case 2: sweep_fixed<2>(stage, d); break;
    case 4: sweep_fixed<4>(stage, d); break;
    case 8: sweep_fixed<8>(stage, d); break;
    case 16: sweep_fixed<16>(stage, d); break;
    default:
      if (enc.kind == CellEncoder::Kind::Boolean) {
        sweep_bool(stage, d);
      } else if (!enc.nested()) {
        sweep_bytes(stage, d);
      } else {
        check_cell_encoder(enc, d);
        if (detail::FixedItemListWriter::applies(d)) {
          sweep_fixed_item_lists(stage, d, scratch_);
        } else {
          sweep_nested(stage, d, scratch_, ends_);
        }
      }
  }
  stage.flush_all();
}

void FingerprintV2State::update(const arrow::RecordBatch& batch) {
  detail::check_fingerprint_batch(batch, *schema_, "record batch schema changed during V2 fingerprinting");
  const auto& columns = batch.column_data();
  for (std::size_t j = 0; j < encoders_.size(); ++j) sweep_column(j, *columns[j]);
  const auto n = static_cast<std::uint64_t>(batch.num_rows());
  rows_ = saturating_add(rows_, n);
}

FingerprintResult FingerprintV2State::finish() {
  Blake3 h;
  h.update_tag(tags::kFingerprintV2);
  h.update(schema_digest_.data(), schema_digest_.size());
  h.update_u64_le(rows_);
  h.update_u64_le(columns_.size());
  for (std::size_t j = 0; j < columns_.size(); ++j) {
    h.update_u64_le(j);
    const Digest32 column = columns_[j].hasher.finalize();
    h.update(column.data(), column.size());
  }
  FingerprintResult result{h.finalize(), rows_, kFingerprintV2};
  encoders_.clear();
  columns_.clear();
  scratch_ = std::string();
  ends_ = std::vector<std::uint64_t>();
  stage_.reset();
  return result;
}

FingerprintV2State new_fingerprint_v2_state(std::shared_ptr<arrow::Schema> schema, const FingerprintOptions& options) {
  return FingerprintV2State(std::move(schema), options);
}

void update_fingerprint_v2(FingerprintV2State& state, const arrow::RecordBatch& batch) { state.update(batch); }

FingerprintResult finish_fingerprint_v2(FingerprintV2State&& state) {
  FingerprintV2State spent = std::move(state);
  return spent.finish();
}

}  // namespace cw
