#include "encoding/fingerprint.h"

#include <limits>
#include <optional>

#include <arrow/array/array_base.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "encoding/cell_writer.h"
#include "encoding/checked_batches.h"
#include "encoding/plan.h"
#include "encoding/staged_hasher.h"
#include "encoding/type_display.h"
#include "encoding/v2.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/digest_tags.h"
#include "lib/stopwatch.h"

namespace cw {

std::string format_fingerprint_text(const FingerprintResult& result) {
  return std::string(result.version == kFingerprintV1 ? tags::kFingerprintV1Prefix : tags::kFingerprintV2Prefix) +
         to_hex(result.digest);
}

std::uint8_t parse_fingerprint_version(std::string_view text) {
  if (text == "v1" || text == tags::kFingerprintV1) return kFingerprintV1;
  if (text == "v2" || text == tags::kFingerprintV2) return kFingerprintV2;
  throw EngineError::invalid_contract("Unsupported fingerprint version `" + std::string(text) + "`; expected v1 or v2");
}

Blake3 new_fingerprint_v1_hasher(const arrow::Schema& schema) {
  Blake3 h;
  h.update_tag(tags::kFingerprintV1);
  for (const auto& field : schema.fields()) {
    h.update_tag(tags::kSchemaFieldV1);
    h.update_framed(field->name());
    h.update_framed(type_display(*field->type()));
    h.update_byte(field->nullable() ? 1 : 0);
  }
  h.update_tag(tags::kFingerprintBodyV1);
  return h;
}

void hash_cell_v1(Blake3& hasher, std::uint64_t column, const arrow::Array& array, std::int64_t row,
                  std::string& scratch) {
  hasher.update_tag(tags::kCellV1);
  hasher.update_u64_le(column);
  scratch.clear();
  append_cell_value(array, row, scratch);
  hasher.update_framed(scratch);
}

void hash_cell_v1(Blake3& hasher, std::uint64_t column, const arrow::Array& array, std::int64_t row) {
  std::string scratch;
  hash_cell_v1(hasher, column, array, row, scratch);
}

namespace detail {

void check_fingerprint_batch(const arrow::RecordBatch& batch, const arrow::Schema& schema, const char* mismatch) {
  if (batch.schema().get() != &schema && !batch.schema()->Equals(schema, /*check_metadata=*/true)) {
    throw EngineError::schema_mismatch(mismatch);
  }
  for (const auto& column : batch.column_data()) check_cell_layout(*column);
}

}  // namespace detail

namespace {

// One column of a batch as the row-major V1 body reads it.
// The framing of one version 1 cell: its tag with the zero byte, then the
// column index.
constexpr std::size_t kCellPrefix = tags::kCellV1.size() + 1 + 8;

struct V1Column {
  const CellEncoder* encoder = nullptr;
  const arrow::ArrayData* data = nullptr;
  Validity valid;
  int width = 0;
  const std::uint8_t* values = nullptr;  // fixed-width values at the array's offset, or boolean bits
  std::optional<BytesReader> bytes;
  std::optional<FixedItemListWriter> lists;
  std::uint8_t prefix[kCellPrefix] = {};  // the cell tag, 0x00, u64 column index
  // Nested columns: the encodings of the rows of the current range.
  std::string cells;
  std::vector<std::uint64_t> ends;
};

constexpr std::size_t kPrefix = kCellPrefix;
constexpr std::int64_t kRowRange = 1024;

// `encoders` holds one entry per column; null for a column whose type has
// no canonical encoding, whose cells are then encoded one at a time (a
// non-null one throws UnsupportedType in row-major order).
void hash_batch_v1(detail::StagedHasher& stage, const std::vector<const CellEncoder*>& encoders,
                   const arrow::RecordBatch& batch, std::vector<V1Column>& cols) {
  const auto& data = batch.column_data();
  for (std::size_t j = 0; j < encoders.size(); ++j) {
    const arrow::ArrayData& d = *data[j];
    V1Column& c = cols[j];
    c.encoder = encoders[j];
    c.data = &d;
    c.valid = Validity(d);
    c.width = c.encoder ? c.encoder->fixed_width() : 0;
    c.values = nullptr;
    c.bytes.reset();
    c.lists.reset();
    if (c.encoder == nullptr) continue;
    if (c.width > 0) {
      c.values = buffer_data(d, 1) + d.offset * c.width;
    } else if (c.encoder->kind == CellEncoder::Kind::Boolean) {
      c.values = buffer_data(d, 1);
    } else if (!c.encoder->nested()) {
      c.bytes.emplace(d);
    } else {
      check_cell_encoder(*c.encoder, d);
      if (cell_layout_of(*d.type).access == CellLayout::Access::FixedItemList) c.lists.emplace(d);
    }
  }
  const std::int64_t n = batch.num_rows();
  for (std::int64_t begin = 0; begin < n; begin += kRowRange) {
    const std::int64_t end = std::min(n, begin + kRowRange);
    for (V1Column& c : cols) {
      if (c.encoder == nullptr || !c.encoder->nested() || c.lists) continue;
      c.cells.clear();
      c.ends.clear();
      encode_cells_range(*c.data, begin, end, c.cells, c.ends);
    }
    for (std::int64_t r = begin; r < end; ++r) {
      for (V1Column& c : cols) {
        std::uint8_t* p = stage.reserve(kPrefix + 8 + 17);
        std::memcpy(p, c.prefix, kPrefix);
        p += kPrefix;
        if (c.valid.null(r)) {
          store_le<std::uint64_t>(p, 1);
          p[8] = 0x00;
          stage.commit(kPrefix + 9);
          continue;
        }
        if (c.encoder == nullptr) {
          c.cells.clear();
          append_cell_value(*c.data, r, c.cells);
          store_le<std::uint64_t>(p, c.cells.size());
          stage.commit(kPrefix + 8);
          stage.put(c.cells.data(), c.cells.size());
          continue;
        }
        const CellEncoder& enc = *c.encoder;
        if (c.width > 0) {
          store_le<std::uint64_t>(p, 1 + static_cast<std::uint64_t>(c.width));
          p[8] = static_cast<std::uint8_t>(enc.tag);
          copy_fixed_value(p + 9, c.values + r * c.width, c.width);
          stage.commit(kPrefix + 9 + static_cast<std::size_t>(c.width));
        } else if (enc.kind == CellEncoder::Kind::Boolean) {
          store_le<std::uint64_t>(p, 2);
          p[8] = static_cast<std::uint8_t>(CellTag::Boolean);
          p[9] = arrow::bit_util::GetBit(c.values, c.data->offset + r) ? 1 : 0;
          stage.commit(kPrefix + 10);
        } else if (c.bytes) {
          const std::string_view v = c.bytes->get(r);
          store_le<std::uint64_t>(p, 9 + static_cast<std::uint64_t>(v.size()));
          p[8] = static_cast<std::uint8_t>(enc.tag);
          store_le<std::uint64_t>(p + 9, v.size());
          stage.commit(kPrefix + 17);
          if (!v.empty()) stage.put(v.data(), v.size());
        } else if (c.lists && kPrefix + 8 + c.lists->bound(r) <= detail::StagedHasher::kSlack) {
          std::uint8_t* q = c.lists->write(r, p + 8);
          store_le<std::uint64_t>(p, static_cast<std::uint64_t>(q - (p + 8)));
          stage.commit(static_cast<std::size_t>(q - (p - kPrefix)));
        } else if (c.lists) {
          c.cells.resize(c.lists->bound(r));
          auto* start = reinterpret_cast<std::uint8_t*>(c.cells.data());
          const auto len = static_cast<std::size_t>(c.lists->write(r, start) - start);
          store_le<std::uint64_t>(p, len);
          stage.commit(kPrefix + 8);
          stage.put(start, len);
        } else {
          const std::size_t k = static_cast<std::size_t>(r - begin);
          const std::uint64_t from = k == 0 ? 0 : c.ends[k - 1];
          const std::uint64_t len = c.ends[k] - from;
          store_le<std::uint64_t>(p, len);
          stage.commit(kPrefix + 8);
          stage.put(c.cells.data() + from, len);
        }
      }
    }
  }
}

// The next batch, or null at the end. The encoders read buffers in place,
// so a batch whose buffers are too short for its lengths (a faulty
// producer) is refused instead of being read out of bounds; offsets and
// views are checked once the batch's schema is known to be the stream's.
// The fingerprint functions have no cancel flag to poll.
std::shared_ptr<arrow::RecordBatch> next_batch(arrow::RecordBatchReader& reader) {
  std::shared_ptr<arrow::RecordBatch> batch = pull_batch(reader, nullptr, CancelPoll::EveryRead);
  if (batch) check_batch_structure(*batch);
  return batch;
}

FingerprintResult fingerprint_v1(arrow::RecordBatchReader& reader) {
  const std::shared_ptr<arrow::Schema> schema = reader.schema();
  // The whole-stream fingerprint refuses a column without canonical
  // encoding before any batch is read, whatever its cells hold.
  build_cell_encoders(schema->fields());
  FingerprintV1State state(*schema);
  while (auto batch = next_batch(reader)) {
    detail::check_fingerprint_batch(*batch, *schema, "record batch schema changed during V1 fingerprinting");
    state.update(*batch);
  }
  return state.finish();
}

FingerprintResult fingerprint_v2(arrow::RecordBatchReader& reader, const FingerprintOptions& options) {
  FingerprintV2State state(reader.schema(), options);
  while (auto batch = next_batch(reader)) state.update(*batch);
  return state.finish();
}

}  // namespace

struct FingerprintV1State::Impl {
  std::vector<CellEncoder> encoders;          // of the columns that have one
  std::vector<const CellEncoder*> by_column;  // null for a column without encoding
  detail::HashTarget target;
  // The header's length only decides where the staged pieces are cut.
  detail::StagedHasher stage;
  std::vector<V1Column> cols;
  std::uint64_t rows = 0;
};

FingerprintV1State::FingerprintV1State(const arrow::Schema& schema) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  const auto& fields = schema.fields();
  std::vector<bool> supported(fields.size(), false);
  s.encoders.reserve(fields.size());
  for (std::size_t j = 0; j < fields.size(); ++j) {
    try {
      s.encoders.push_back(cell_encoder_for_type(*fields[j]->type()));
      supported[j] = true;
    } catch (const EngineError& e) {
      if (e.kind() != ErrorKind::UnsupportedType) throw;
    }
  }
  std::size_t next = 0;
  for (std::size_t j = 0; j < fields.size(); ++j) s.by_column.push_back(supported[j] ? &s.encoders[next++] : nullptr);
  s.target = detail::HashTarget{new_fingerprint_v1_hasher(schema), 0};
  s.stage.bind(&s.target);
  s.cols.resize(fields.size());
  for (std::size_t j = 0; j < s.cols.size(); ++j) {
    std::memcpy(s.cols[j].prefix, tags::kCellV1.data(), tags::kCellV1.size());  // the zero byte is already there
    store_le<std::uint64_t>(s.cols[j].prefix + tags::kCellV1.size() + 1, j);
  }
}

FingerprintV1State::FingerprintV1State(FingerprintV1State&&) noexcept = default;
FingerprintV1State& FingerprintV1State::operator=(FingerprintV1State&&) noexcept = default;
FingerprintV1State::~FingerprintV1State() = default;

void FingerprintV1State::update(const arrow::RecordBatch& batch) {
  if (!impl_) internal_fault("V1 fingerprint state used after it was finished");
  if (static_cast<std::size_t>(batch.num_columns()) != impl_->cols.size()) {
    internal_fault("V1 fingerprint batch does not match its schema");
  }
  hash_batch_v1(impl_->stage, impl_->by_column, batch, impl_->cols);
  impl_->rows = saturating_add(impl_->rows, static_cast<std::uint64_t>(batch.num_rows()));
}

FingerprintResult FingerprintV1State::finish() {
  if (!impl_) internal_fault("V1 fingerprint state used after it was finished");
  const std::unique_ptr<Impl> s = std::move(impl_);
  s->stage.flush_all();
  return FingerprintResult{s->target.hasher.finalize(), s->rows, kFingerprintV1};
}

FingerprintResult fingerprint_record_batch_reader(RecordBatchReaderPtr reader, const FingerprintOptions& options) {
  if (!reader) internal_fault("fingerprint of a missing stream");
  // The stream is released when `reader` goes out of scope, also on error.
  if (options.version == kFingerprintV2) return fingerprint_v2(*reader, options);
  return fingerprint_v1(*reader);
}

std::string fingerprint_text(RecordBatchReaderPtr reader, std::uint8_t version) {
  FingerprintOptions options;
  options.version = version;
  return format_fingerprint_text(fingerprint_record_batch_reader(std::move(reader), options));
}

std::string fingerprint_text(RecordBatchReaderPtr reader, std::string_view version) {
  return fingerprint_text(std::move(reader), parse_fingerprint_version(version));
}

json::Value benchmark_fingerprint(RecordBatchReaderPtr reader, std::uint8_t version) {
  FingerprintOptions options;
  options.version = version;
  const Stopwatch watch;
  const FingerprintResult result = fingerprint_record_batch_reader(std::move(reader), options);
  const std::uint64_t elapsed = watch.elapsed_ns();
  json::Value out = json::Value::object();
  out.set("fingerprint", json::Value::string(format_fingerprint_text(result)));
  out.set("native_elapsed_ns", json::Value::number(elapsed));
  return out;
}

}  // namespace cw
