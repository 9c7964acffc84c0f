#include "encoding/fingerprint.h"

#include <algorithm>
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
#include "lib/worker_pool.h"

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

namespace {

// Batches of fewer cells check their columns on the calling thread.
constexpr std::int64_t kParallelCheckCells = 1024 * 1024;
// Rows of strings, binaries and views checked by one task.
constexpr std::int64_t kCheckRows = 64 * 1024;

// Whether the check of `data` may be cut into row ranges: its offsets or
// views are all it walks.
bool checked_by_rows(const arrow::ArrayData& data) {
  switch (storage_type(*data.type).id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW: return true;
    default: return false;
  }
}

}  // namespace

void check_fingerprint_batch(const arrow::RecordBatch& batch, const arrow::Schema& schema, const char* mismatch) {
  if (batch.schema().get() != &schema && !batch.schema()->Equals(schema, /*check_metadata=*/true)) {
    throw EngineError::schema_mismatch(mismatch);
  }
  const auto& columns = batch.column_data();
  const std::int64_t n = batch.num_rows();
  if (n * batch.num_columns() < kParallelCheckCells) {
    for (const auto& column : columns) check_cell_layout(*column);
    return;
  }
  // Large batches are checked on the pool, by columns and by ranges of
  // rows of long string columns. A failure is then looked for again in
  // column order, so that the error is the one a plain loop meets first,
  // with its rows counted from the start of the column.
  struct Range {
    const arrow::ArrayData* data;
    std::int64_t begin;
    std::int64_t end;
  };
  std::vector<Range> ranges;
  for (const auto& column : columns) {
    const std::int64_t rows = column->length;
    if (!checked_by_rows(*column) || rows <= kCheckRows) {
      ranges.push_back(Range{column.get(), 0, rows});
      continue;
    }
    for (std::int64_t begin = 0; begin < rows; begin += kCheckRows) {
      ranges.push_back(Range{column.get(), begin, std::min(rows, begin + kCheckRows)});
    }
  }
  try {
    parallel_for(ranges.size(), [&](std::size_t i) {
      const Range& r = ranges[i];
      if (r.begin == 0 && r.end == r.data->length) return check_cell_layout(*r.data);
      check_cell_layout(row_window(*r.data, r.begin, r.end));
    });
  } catch (const EngineError&) {
    for (const auto& column : columns) check_cell_layout(*column);
    throw;
  }
}

}  // namespace detail

namespace {

// The framing of one version 1 cell: its tag with the zero byte, then the
// column index.
constexpr std::size_t kPrefix = tags::kCellV1.size() + 1 + 8;
// The framing up to a cell's value: the prefix, the u64 length of the
// encoding and its first byte (the cell tag, or 0x00 for a null cell).
constexpr std::size_t kHead = kPrefix + 9;

// One column of a batch as the row-major V1 body reads it.
struct V1Column {
  enum class Kind : std::uint8_t { Fixed, Boolean, Bytes, Lists, Nested, Unsupported };
  Kind kind = Kind::Unsupported;
  const arrow::ArrayData* data = nullptr;
  Validity valid;
  int width = 0;
  const std::uint8_t* values = nullptr;  // fixed-width values at the array's offset, or boolean bits
  BytesReader bytes;
  // Strings and binaries with offsets: the end of their values' buffer, up
  // to which a short value may be copied as one 16-byte block.
  std::uintptr_t readable_end = 0;
  FixedItemListWriter lists;
  // The head of a non-null cell (its length filled in per cell where it
  // varies) and of a null cell.
  std::uint8_t present[kHead] = {};
  std::uint8_t absent[kHead] = {};
  // Of a column without an encoding, whose cells are built in a scratch:
  // which of a slot's scratches is its own.
  std::size_t scratch = 0;
};

// Columns as `encoders` say, each with its cell prefix; null for a column
// whose type has no canonical encoding, whose cells are then encoded one at
// a time (a non-null one throws UnsupportedType in row-major order).
std::vector<V1Column> v1_columns(const std::vector<const CellEncoder*>& encoders) {
  std::vector<V1Column> cols(encoders.size());
  std::size_t scratches = 0;
  for (std::size_t j = 0; j < cols.size(); ++j) {
    V1Column& c = cols[j];
    std::uint8_t prefix[kPrefix] = {};
    std::memcpy(prefix, tags::kCellV1.data(), tags::kCellV1.size());  // the zero byte is already there
    store_le<std::uint64_t>(prefix + tags::kCellV1.size() + 1, j);
    std::memcpy(c.present, prefix, kPrefix);
    std::memcpy(c.absent, prefix, kPrefix);
    store_le<std::uint64_t>(c.absent + kPrefix, 1);
    const CellEncoder* enc = encoders[j];
    if (enc == nullptr) {
      c.scratch = scratches++;
      continue;
    }
    c.width = enc->fixed_width();
    if (c.width > 0) {
      c.kind = V1Column::Kind::Fixed;
      store_le<std::uint64_t>(c.present + kPrefix, 1 + static_cast<std::uint64_t>(c.width));
    } else if (enc->kind == CellEncoder::Kind::Boolean) {
      c.kind = V1Column::Kind::Boolean;
      store_le<std::uint64_t>(c.present + kPrefix, 2);
    } else if (!enc->nested()) {
      c.kind = V1Column::Kind::Bytes;
    } else {
      c.kind = V1Column::Kind::Nested;
    }
    c.present[kPrefix + 8] = static_cast<std::uint8_t>(enc->tag);
  }
  return cols;
}

// Binds `cols` to the arrays of one batch.
void bind_v1_columns(const std::vector<const CellEncoder*>& encoders, const arrow::ArrayDataVector& data,
                     std::vector<V1Column>& cols) {
  for (std::size_t j = 0; j < encoders.size(); ++j) {
    const arrow::ArrayData& d = *data[j];
    V1Column& c = cols[j];
    c.data = &d;
    c.valid = Validity(d);
    switch (c.kind) {
      case V1Column::Kind::Fixed: c.values = buffer_data(d, 1) + d.offset * c.width; break;
      case V1Column::Kind::Boolean: c.values = buffer_data(d, 1); break;
      case V1Column::Kind::Bytes:
        c.bytes = BytesReader(d);
        switch (storage_type(*d.type).id()) {
          case arrow::Type::STRING:
          case arrow::Type::BINARY:
          case arrow::Type::LARGE_STRING:
          case arrow::Type::LARGE_BINARY:
            c.readable_end =
                reinterpret_cast<std::uintptr_t>(buffer_data(d, 2)) + static_cast<std::uintptr_t>(buffer_size(d, 2));
            break;
          default: c.readable_end = 0; break;
        }
        break;
      case V1Column::Kind::Lists:
      case V1Column::Kind::Nested:
        check_cell_encoder(*encoders[j], d);
        if (cell_layout_of(*d.type).access == CellLayout::Access::FixedItemList) {
          c.kind = V1Column::Kind::Lists;
          c.lists = FixedItemListWriter(d);
        } else {
          c.kind = V1Column::Kind::Nested;
        }
        break;
      case V1Column::Kind::Unsupported: break;
    }
  }
}

// Values up to this long are copied through the cursor; longer ones go
// through the StagedBytes itself.
constexpr std::size_t kInlineValue = 4096;

// Rows whose cells are all fixed-width values or booleans, whose lengths
// follow from their validity alone: the offset of every row in a block is
// worked out first, then the cells are written a column at a time, with no
// dependence from one row to the next.
void stage_fixed_rows_v1(detail::StagedBytes& stage, const std::vector<V1Column>& cols, std::int64_t begin,
                         std::int64_t end) {
  std::size_t row_max = 0;
  bool any_null = false;
  for (const V1Column& c : cols) {
    row_max += kHead + static_cast<std::size_t>(std::max(c.width, 1));
    any_null |= c.valid.may_null();
  }
  // Blocks of 16 KiB, or of half the staging buffer when it is smaller (a
  // small budget's drain buffer).
  const std::size_t block_bytes = std::min<std::size_t>(16 * 1024, stage.capacity() / 2);
  const std::int64_t block = std::max<std::int64_t>(1, static_cast<std::int64_t>(block_bytes / row_max));
  std::vector<std::uint32_t> at(static_cast<std::size_t>(std::min(block, end - begin)));
  detail::StageCursor w(stage);
  for (std::int64_t first = begin; first < end; first += block) {
    const std::int64_t last = std::min(end, first + block);
    const auto m = static_cast<std::size_t>(last - first);
    // Where each row starts: a null cell lacks its value bytes.
    std::size_t total = 0;
    if (!any_null) {
      for (std::size_t i = 0; i < m; ++i) at[i] = static_cast<std::uint32_t>(i * row_max);
      total = m * row_max;
    } else {
      std::fill(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(m), 0);
      for (const V1Column& c : cols) {
        const auto value = static_cast<std::uint32_t>(std::max(c.width, 1));
        for (std::size_t i = 0; i < m; ++i) {
          at[i] += kHead + (c.valid.null(first + static_cast<std::int64_t>(i)) ? 0 : value);
        }
      }
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t size = at[i];
        at[i] = static_cast<std::uint32_t>(total);
        total += size;
      }
    }
    std::uint8_t* const out = w.at(total + 16);
    for (const V1Column& c : cols) {
      // Local copies, which the compiler may keep in registers: the
      // output could alias the column's own heads.
      std::uint8_t present[kHead];
      std::uint8_t absent[kHead];
      std::memcpy(present, c.present, kHead);
      std::memcpy(absent, c.absent, kHead);
      // A null cell's value goes here rather than past its head: cells are
      // written a column at a time, and past the head of a null in the last
      // column lies the next row, whose cells are already in place.
      std::uint8_t spill[16];
      auto fill = [&](auto width) {
        constexpr int W = decltype(width)::value;
        const std::uint8_t* v = c.values + first * W;
        if (!c.valid.may_null()) {
          for (std::size_t i = 0; i < m; ++i) {
            std::uint8_t* q = out + at[i];
            std::memcpy(q, present, kHead);
            std::memcpy(q + kHead, v + i * W, W);
            at[i] += kHead + W;
          }
          return;
        }
        for (std::size_t i = 0; i < m; ++i) {
          std::uint8_t* q = out + at[i];
          const bool ok = !c.valid.null(first + static_cast<std::int64_t>(i));
          std::memcpy(q, ok ? present : absent, kHead);
          std::memcpy(ok ? q + kHead : spill, v + i * W, W);
          at[i] += kHead + (ok ? W : 0);
        }
      };
      switch (c.kind == V1Column::Kind::Boolean ? 0 : c.width) {
        case 1: fill(std::integral_constant<int, 1>()); break;
        case 2: fill(std::integral_constant<int, 2>()); break;
        case 4: fill(std::integral_constant<int, 4>()); break;
        case 8: fill(std::integral_constant<int, 8>()); break;
        case 16: fill(std::integral_constant<int, 16>()); break;
        default:
          for (std::size_t i = 0; i < m; ++i) {
            const std::int64_t r = first + static_cast<std::int64_t>(i);
            std::uint8_t* q = out + at[i];
            const bool ok = !c.valid.null(r);
            std::memcpy(q, ok ? present : absent, kHead);
            *(ok ? q + kHead : spill) = arrow::bit_util::GetBit(c.values, c.data->offset + r) ? 1 : 0;
            at[i] += kHead + (ok ? 1 : 0);
          }
          break;
      }
    }
    w.advance(total);
  }
}

// Stages the cells of rows [begin, end), row by row and in each row column
// by column; `scratch` has an entry for each column without an encoding
// (V1Column::scratch).
void stage_rows_v1(detail::StagedBytes& stage, const std::vector<V1Column>& cols,
                   std::vector<detail::StageSlot::Scratch>& scratch, std::int64_t begin, std::int64_t end) {
  using Kind = V1Column::Kind;
  if (std::all_of(cols.begin(), cols.end(),
                  [](const V1Column& c) { return c.kind == Kind::Fixed || c.kind == Kind::Boolean; })) {
    return stage_fixed_rows_v1(stage, cols, begin, end);
  }
  detail::StageCursor w(stage);
  for (std::int64_t r = begin; r < end; ++r) {
    for (std::size_t j = 0; j < cols.size(); ++j) {
      const V1Column& c = cols[j];
      const bool null = c.valid.null(r);
      if (c.kind == Kind::Fixed) {
        // Branch-free: the value is copied for a null cell too (its slot
        // exists) and overwritten by what follows.
        std::uint8_t* q = w.at(kHead + 16);
        std::memcpy(q, null ? c.absent : c.present, kHead);
        copy_fixed_value(q + kHead, c.values + r * c.width, c.width);
        w.advance(kHead + (null ? 0 : static_cast<std::size_t>(c.width)));
        continue;
      }
      if (null) {
        std::memcpy(w.at(kHead), c.absent, kHead);
        w.advance(kHead);
        continue;
      }
      switch (c.kind) {
        case Kind::Fixed: break;
        case Kind::Boolean: {
          std::uint8_t* q = w.at(kHead + 1);
          std::memcpy(q, c.present, kHead);
          q[kHead] = arrow::bit_util::GetBit(c.values, c.data->offset + r) ? 1 : 0;
          w.advance(kHead + 1);
          break;
        }
        case Kind::Bytes: {
          const std::string_view v = c.bytes.get(r);
          std::uint8_t* q = w.at(kHead + 8 + 16);
          std::memcpy(q, c.present, kHead);
          store_le<std::uint64_t>(q + kPrefix, 9 + static_cast<std::uint64_t>(v.size()));
          store_le<std::uint64_t>(q + kHead, v.size());
          if (!v.empty() && v.size() <= 16 && reinterpret_cast<std::uintptr_t>(v.data()) + 16 <= c.readable_end) {
            // One block, its tail overwritten by what follows.
            std::memcpy(q + kHead + 8, v.data(), 16);
            w.advance(kHead + 8 + v.size());
            break;
          }
          w.advance(kHead + 8);
          if (v.size() <= kInlineValue) {
            if (!v.empty()) std::memcpy(w.at(v.size()), v.data(), v.size());
            w.advance(v.size());
          } else {
            w.close();
            stage.put_in_place(v.data(), v.size());
            w.open();
          }
          break;
        }
        case Kind::Lists: {
          // Room for its bound (every item present), which the task's
          // bound counts, or for its measure when the bound is larger than
          // the whole buffer.
          const std::uint64_t bound = c.lists.bound(r);
          std::uint8_t* q = w.at(kPrefix + 8 + (stage.outgrown_by(kPrefix + 8 + bound) ? c.lists.measure(r) : bound));
          std::memcpy(q, c.present, kPrefix);
          const std::uint8_t* e = c.lists.write(r, q + kPrefix + 8);
          const auto len = static_cast<std::size_t>(e - (q + kPrefix + 8));
          store_le<std::uint64_t>(q + kPrefix, len);
          w.advance(kPrefix + 8 + len);
          break;
        }
        case Kind::Nested: {
          // Written in place, in room for its bound, which the task's
          // bound counts, or for its exact length when the bound is larger
          // than the whole buffer: on the calling thread such a cell grows
          // the arena to it, charged before the cell is written.
          std::uint64_t bound = detail::cell_bytes_bound(*c.data, r, r + 1);
          if (stage.outgrown_by(kPrefix + 8 + bound)) bound = detail::cell_bytes_exact(*c.data, r, r + 1);
          std::uint8_t* q = w.at(kPrefix + 8 + static_cast<std::size_t>(bound));
          std::memcpy(q, c.present, kPrefix);
          const std::uint8_t* e = write_cell_value(*c.data, r, q + kPrefix + 8);
          const auto len = static_cast<std::size_t>(e - (q + kPrefix + 8));
          store_le<std::uint64_t>(q + kPrefix, len);
          w.advance(kPrefix + 8 + len);
          break;
        }
        case Kind::Unsupported: {
          // Built whole: its first non-null part without an encoding
          // throws.
          std::string& cells = scratch[c.scratch].cells;
          cells.clear();
          append_cell_value(*c.data, r, cells);
          const std::size_t len = cells.size();
          std::uint8_t* q = w.at(kPrefix + 8);
          std::memcpy(q, c.present, kPrefix);
          store_le<std::uint64_t>(q + kPrefix, len);
          w.advance(kPrefix + 8);
          if (len <= kInlineValue) {
            std::memcpy(w.at(len), cells.data(), len);
            w.advance(len);
          } else {
            w.close();
            stage.put(cells.data(), len);
            w.open();
          }
          break;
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
  Blake3 hasher;
  std::vector<V1Column> cols;  // with their cell prefixes, bound to no batch
  // Batches are held until their cells make a window of the pipeline, so
  // that a stream of small batches still fills the pool; when a column has
  // no encoding, each batch is hashed at once, so that its error is met in
  // the update() of its batch.
  bool hold = true;
  std::unique_ptr<detail::StagePipeline> pipeline;
  std::vector<arrow::ArrayDataVector> pending;
  std::vector<std::vector<V1Column>> bound;  // cols bound to each pending batch
  std::uint64_t rows = 0;

  void stage_pending();
};

void FingerprintV1State::Impl::stage_pending() {
  Blake3* const target = &hasher;
  // Only cells without an encoding are built in a scratch, so a slot keeps
  // one for each such column and no more: every window walks the slots'
  // scratches, which must not cost one entry per column of a wide table.
  const auto scratches = static_cast<std::size_t>(
      std::count_if(cols.begin(), cols.end(), [](const V1Column& c) { return c.kind == V1Column::Kind::Unsupported; }));
  auto encode = [&](const detail::StageTask& task, detail::StageSlot& slot) {
    if (slot.scratch.size() < scratches) slot.scratch.resize(scratches);
    for (const detail::StagePiece& piece : task.pieces) {
      stage_rows_v1(slot.bytes, bound[piece.batch], slot.scratch, piece.begin, piece.end);
    }
  };
  // A version 1 cell is its prefix and length, then what version 2 stages
  // of it less the 0x01 and length that version 2 puts before a list.
  auto measure = [&](const detail::StageTask& task, std::uint64_t& bytes) {
    bytes = 0;
    for (const detail::StagePiece& piece : task.pieces) {
      for (const V1Column& c : bound[piece.batch]) {
        if (c.kind == V1Column::Kind::Nested || c.kind == V1Column::Kind::Unsupported) return false;
        std::uint64_t cells = 0;
        std::uint64_t present = 0;
        if (!detail::exact_v2_bytes(*c.data, piece.begin, piece.end, cells, present)) return false;
        bytes += cells + (kPrefix + 8) * static_cast<std::uint64_t>(piece.end - piece.begin);
        if (c.kind == V1Column::Kind::Lists) bytes -= 9 * present;
      }
    }
    return true;
  };
  pipeline->flush(&target, encode, measure);
  pending.clear();
  bound.clear();
}

FingerprintV1State::FingerprintV1State(const arrow::Schema& schema, const AccountChain* charge_to)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.pipeline = charge_to != nullptr ? std::make_unique<detail::StagePipeline>(*charge_to)
                                    : std::make_unique<detail::StagePipeline>();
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
  s.hasher = new_fingerprint_v1_hasher(schema);
  s.hold = std::find(s.by_column.begin(), s.by_column.end(), nullptr) == s.by_column.end();
  s.cols = v1_columns(s.by_column);
}

FingerprintV1State::FingerprintV1State(FingerprintV1State&&) noexcept = default;
FingerprintV1State& FingerprintV1State::operator=(FingerprintV1State&&) noexcept = default;
FingerprintV1State::~FingerprintV1State() = default;

void FingerprintV1State::update(const arrow::RecordBatch& batch) {
  if (!impl_) internal_fault("V1 fingerprint state used after it was finished");
  if (static_cast<std::size_t>(batch.num_columns()) != impl_->cols.size()) {
    internal_fault("V1 fingerprint batch does not match its schema");
  }
  Impl& s = *impl_;
  const std::int64_t n = batch.num_rows();
  s.rows = saturating_add(s.rows, static_cast<std::uint64_t>(n));
  if (n == 0 || s.cols.empty()) return;
  const std::size_t held = s.pending.size();
  s.pending.push_back(batch.column_data());
  std::vector<V1Column>& cols = s.bound.emplace_back(s.cols);
  bind_v1_columns(s.by_column, s.pending.back(), cols);
  // Held until the flush: the batch's arrays and its bound columns.
  s.pipeline->hold(detail::held_batch_bytes(s.pending.back()) + sizeof(cols) + cols.size() * sizeof(V1Column));
  // A cell is its tag, column index and length, then its canonical
  // encoding.
  s.pipeline->add(0, held, n, [&](std::int64_t begin, std::int64_t end) {
    std::uint64_t bytes = cols.size() * (kPrefix + 8) * static_cast<std::uint64_t>(end - begin);
    for (const V1Column& c : cols) bytes += detail::cell_bytes_bound(*c.data, begin, end);
    return bytes;
  });
  if (!s.hold || s.pipeline->held() >= s.pipeline->flush_bytes()) s.stage_pending();
}

FingerprintResult FingerprintV1State::finish() {
  if (!impl_) internal_fault("V1 fingerprint state used after it was finished");
  const std::unique_ptr<Impl> s = std::move(impl_);
  s->stage_pending();
  return FingerprintResult{s->hasher.finalize(), s->rows, kFingerprintV1};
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
