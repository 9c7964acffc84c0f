/*
 * Computes the version 2 schema digest and the running version 2 dataset fingerprint.
 * hash_schema_v2 frames the selected schema metadata, the field count and each field through
 * hash_field_v2, which recurses through hash_type_code into child fields. FingerprintV2State keeps
 * one BLAKE3 hasher per top-level column, each seeded with a tag and its column index. update
 * holds each batch's column data and registers its row ranges with a StagePipeline, and
 * stage_pending encodes the held cells into the column hashers once enough bytes are held. finish
 * flushes what remains and folds the schema digest, the row count and each column digest into one
 * hash, leaving the state spent.
 */
#include "encoding/v2.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "encoding/cell_writer.h"
#include "encoding/type_display.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/digest_tags.h"
#include "lib/simd.h"

namespace cw {
namespace {

// Returns 1 to 4 for seconds through nanoseconds. 0 is returned only for a value outside the enum.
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
  // A timestamp is hashed as byte 0x0D, then the unit byte, then 0x00 when there is no time zone,
  // or 0x01 followed by the framed zone. Example: Timestamp(ms, "UTC") gives 0x0D 0x02 0x01
  // followed by framed "UTC".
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
      // Precision must fit an unsigned byte and scale a signed byte. Anything outside that is
      // refused with the type's display text rather than truncated by the casts below. A scale of
      // -2 is hashed as 0xFE.
      if (dec.precision() < 0 || dec.precision() > 255 || dec.scale() < -128 || dec.scale() > 127) {
        throw EngineError::unsupported_type(type_display(raw));
      }
      h.update_byte(static_cast<std::uint8_t>(dec.precision()));
      h.update_byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(dec.scale())));
      return;
    }
    case T::FIXED_SIZE_LIST: {
      // The list size is written as four little-endian bytes, then the single child field is
      // hashed at position 0.
      const std::int32_t size = static_cast<const arrow::FixedSizeListType&>(type).list_size();
      h.update_u32_le(static_cast<std::uint32_t>(size));
      return hash_field_v2(h, 0, *type.field(0), keys);
    }
    case T::LIST:
    case T::LARGE_LIST: return hash_field_v2(h, 0, *type.field(0), keys);
    case T::MAP:
      // The sorted-keys flag comes before the child field, so a sorted map and an unsorted map
      // with the same child differ.
      h.update_byte(static_cast<const arrow::MapType&>(type).keys_sorted() ? 0x01 : 0x00);
      return hash_field_v2(h, 0, *type.field(0), keys);
    case T::STRUCT:
      // The field count is written before the fields, so a struct's children cannot be read as
      // belonging to an enclosing level.
      h.update_u64_le(static_cast<std::uint64_t>(type.num_fields()));
      for (int k = 0; k < type.num_fields(); ++k) hash_field_v2(h, static_cast<std::uint64_t>(k), *type.field(k), keys);
      return;
    // Every other type contributes only its tag byte.
    default: return;
  }
}

// The loop runs over the requested keys, not the stored entries, so keys outside the set never
// reach the digest. A requested key is followed by 0x00 when absent, or by 0x01 and its framed
// value when present.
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
  // Writing a count of 0 produces the same bytes hash_metadata_entries would produce for an empty
  // key set, without building the entries map.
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

// With no keys, all schema and field metadata is left out of this digest.
Digest32 schema_digest_v2(const arrow::Schema& schema) { return hash_schema_v2(schema, {}); }

FingerprintV2State::FingerprintV2State(std::shared_ptr<arrow::Schema> schema, const FingerprintOptions& options)
    : encoders_(build_cell_encoders(schema->fields())),
      schema_(std::move(schema)),
      pipeline_(options.charge_to != nullptr ? std::make_unique<detail::StagePipeline>(*options.charge_to)
                                             : std::make_unique<detail::StagePipeline>()) {
  // Computed once, here, so an unsupported type at any depth throws before any batch is accepted.
  schema_digest_ = hash_schema_v2(*schema_, options.metadata_keys);
  columns_.resize(encoders_.size());
  // Each column hasher starts with a tag and its column index, so equal cells in different columns
  // give different column digests.
  for (std::size_t j = 0; j < columns_.size(); ++j) {
    columns_[j].update_tag(tags::kFingerprintV2Column);
    columns_[j].update_u64_le(j);
  }
}

#define CW_SIMD_BODY "encoding/v2_simd.inc"
#include "lib/simd_foreach.inc"

namespace {

using SweepFn = void (*)(const CellEncoder&, detail::StagedBytes&, const arrow::ArrayData&);

// Chosen once, when the module is loaded.
const SweepFn kSweep = simd_pick(&simd_baseline::sweep_cells, &simd_avx2::sweep_cells, &simd_avx512::sweep_cells);

}  // namespace

void FingerprintV2State::update(const arrow::RecordBatch& batch) {
  detail::check_fingerprint_batch(batch, *schema_, "record batch schema changed during V2 fingerprinting");
  const std::int64_t n = batch.num_rows();
  // The row count saturates instead of wrapping. Rows are counted even for an empty batch or a
  // schema with no columns, which hold nothing.
  rows_ = saturating_add(rows_, static_cast<std::uint64_t>(n));
  if (n == 0 || encoders_.empty()) return;
  // This index into pending_ is what the pipeline later hands back as piece.batch.
  const std::size_t held = pending_.size();
  pending_.push_back(batch.column_data());
  const arrow::ArrayDataVector& columns = pending_.back();
  pipeline_->hold(detail::held_batch_bytes(columns));
  for (std::size_t j = 0; j < encoders_.size(); ++j) {
    const arrow::ArrayData& column = *columns[j];
    pipeline_->add(j, held, n, [&](std::int64_t begin, std::int64_t end) {
      return detail::staged_bytes_bound(column, begin, end);
    });
  }
  // Cells are hashed only once the held bytes reach the pipeline's flush threshold. Smaller
  // amounts wait for later batches or for finish.
  if (pipeline_->held() >= pipeline_->flush_bytes()) stage_pending();
}

void FingerprintV2State::stage_pending() {
  // Rebuilt on each flush as pointers into columns_, indexed by column, which is the pipeline's
  // stream number.
  hashers_.clear();
  for (Blake3& h : columns_) hashers_.push_back(&h);
  auto encode = [&](const detail::StageTask& task, detail::StageSlot& slot) {
    const CellEncoder& encoder = encoders_[task.stream];
    for (const detail::StagePiece& piece : task.pieces) {
      const arrow::ArrayData& d = *pending_[piece.batch][task.stream];
      // A piece covering the whole array is swept directly. A partial range is swept over a
      // row_window of it.
      if (piece.begin == 0 && piece.end == d.length) {
        kSweep(encoder, slot.bytes, d);
        continue;
      }
      kSweep(encoder, slot.bytes, row_window(d, piece.begin, piece.end));
    }
  };
  // Sums the exact byte counts of a task's pieces. It returns false as soon as exact_v2_bytes
  // gives no exact count for a piece.
  auto measure = [&](const detail::StageTask& task, std::uint64_t& bytes) {
    bytes = 0;
    for (const detail::StagePiece& piece : task.pieces) {
      std::uint64_t piece_bytes = 0;
      std::uint64_t present = 0;
      if (!detail::exact_v2_bytes(*pending_[piece.batch][task.stream], piece.begin, piece.end, piece_bytes, present)) {
        return false;
      }
      bytes += piece_bytes;
    }
    return true;
  };
  pipeline_->flush(hashers_.data(), encode, measure);
  // Clearing pending_ releases the references to the hashed batches.
  pending_.clear();
}

FingerprintResult FingerprintV2State::finish() {
  // Hashes any batches still held below the flush threshold.
  stage_pending();
  Blake3 h;
  // The final input is the tag, the schema digest, the row count and the column count, then each
  // column index with its column digest.
  h.update_tag(tags::kFingerprintV2);
  h.update(schema_digest_.data(), schema_digest_.size());
  h.update_u64_le(rows_);
  h.update_u64_le(columns_.size());
  for (std::size_t j = 0; j < columns_.size(); ++j) {
    h.update_u64_le(j);
    const Digest32 column = columns_[j].finalize();
    h.update(column.data(), column.size());
  }
  FingerprintResult result{h.finalize(), rows_, kFingerprintV2};
  encoders_.clear();
  columns_.clear();
  pipeline_.reset();
  // Assigning fresh vectors frees their capacity as well as their contents, which clear would
  // keep.
  pending_ = std::vector<arrow::ArrayDataVector>();
  hashers_ = std::vector<Blake3*>();
  return result;
}

FingerprintV2State new_fingerprint_v2_state(std::shared_ptr<arrow::Schema> schema, const FingerprintOptions& options) {
  return FingerprintV2State(std::move(schema), options);
}

void update_fingerprint_v2(FingerprintV2State& state, const arrow::RecordBatch& batch) { state.update(batch); }

FingerprintResult finish_fingerprint_v2(FingerprintV2State&& state) {
  // The state is moved into a local, so the caller's object is left moved-from and the spent state
  // is destroyed on return.
  FingerprintV2State spent = std::move(state);
  return spent.finish();
}

}  // namespace cw
