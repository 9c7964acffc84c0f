#include "execution/unique.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include <arrow/type.h>

#include "contract/exact_kind.h"
#include "encoding/array_access.h"
#include "encoding/plan.h"
#include "execution/kernels.h"
#include "lib/error.h"

namespace cw {

namespace {

constexpr const char* kMsgDuplicate = "Duplicate value detected";

// The bitmap is read even when the array claims no nulls: the batch's
// layout check skips the views of null cells by the same bits.
template <typename F>
void for_each_present(const arrow::ArrayData& data, F&& f) {
  for_each_valid(data, std::forward<F>(f));
}

// Cells of a column without nulls go into the exact buffer in blocks of
// this many rows.
constexpr std::int64_t kBlockCells = 65536;

// Inserts the non-null cells of a column, in row order: a column without
// nulls goes in by blocks of rows, each written on the pool by `block(from,
// count)` when the buffer has room for all of it or can be made or grown to
// hold it; a block it cannot hold, and a column with nulls, go in one cell
// at a time through `one(i)`, where the buffer spills or grows exactly as
// it would for any insert.
template <typename One, typename Block>
void insert_cells(const arrow::ArrayData& data, ExactState& state, const One& one, const Block& block) {
  if (data.length < kBlockCells || Validity(data).count_valid(0, data.length) != data.length) {
    for_each_present(data, one);
    return;
  }
  for (std::int64_t begin = 0; begin < data.length; begin += kBlockCells) {
    const std::int64_t end = std::min(data.length, begin + kBlockCells);
    if (block(begin, end - begin)) continue;
    for (std::int64_t i = begin; i < end; ++i) one(i);
  }
}

// Fixed kinds: value(i) is the 64-bit payload of cell i.
template <typename Value>
void insert_fixed_cells(ExactValueKind kind, const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state,
                        const Value& value) {
  insert_cells(
      data, state,
      [&](std::int64_t i) {
        state.insert(ExactValue{kind, value(i), {}}, row_offset + static_cast<std::uint64_t>(i));
      },
      [&](std::int64_t from, std::int64_t count) {
        return state.insert_fixed_block(kind, static_cast<std::uint64_t>(count),
                                        row_offset + static_cast<std::uint64_t>(from),
                                        [&](std::size_t i) { return value(from + static_cast<std::int64_t>(i)); });
      });
}

// Bytes: value(i) is the string_view of cell i.
template <typename Value>
void insert_byte_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state, const Value& value) {
  insert_cells(
      data, state, [&](std::int64_t i) { state.insert_bytes(value(i), row_offset + static_cast<std::uint64_t>(i)); },
      [&](std::int64_t from, std::int64_t count) {
        return state.insert_bytes_block(
            static_cast<std::size_t>(count), [&](std::size_t i) { return value(from + static_cast<std::int64_t>(i)); },
            [&](std::size_t i) { return row_offset + static_cast<std::uint64_t>(from) + i; });
      });
}

template <typename T>
void insert_signed_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  const T* values = fixed_values<T>(data);
  insert_fixed_cells(ExactValueKind::Signed, data, row_offset, state, [values](std::int64_t i) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(values[i]));
  });
}

template <typename T>
void insert_unsigned_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  const T* values = fixed_values<T>(data);
  insert_fixed_cells(ExactValueKind::Unsigned, data, row_offset, state,
                     [values](std::int64_t i) { return static_cast<std::uint64_t>(values[i]); });
}

void insert_boolean_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  const BitValues bits(data);
  insert_fixed_cells(ExactValueKind::Unsigned, data, row_offset, state,
                     [&bits](std::int64_t i) { return std::uint64_t{bits.get(i) ? 1u : 0u}; });
}

// Floats go in by bit pattern: +0.0 and -0.0 differ, NaNs with the same
// bits are equal. A 32-bit pattern sits in the low half.
void insert_f32_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  const float* values = fixed_values<float>(data);
  insert_fixed_cells(ExactValueKind::Float, data, row_offset, state,
                     [values](std::int64_t i) { return std::uint64_t{std::bit_cast<std::uint32_t>(values[i])}; });
}

void insert_f64_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  const double* values = fixed_values<double>(data);
  insert_fixed_cells(ExactValueKind::Float, data, row_offset, state,
                     [values](std::int64_t i) { return std::bit_cast<std::uint64_t>(values[i]); });
}

// The 16 bytes of the unscaled value, two's complement, little-endian (the
// Arrow layout itself).
void insert_decimal_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  const std::uint8_t* values = fixed_bytes(data, 16);
  insert_byte_cells(data, row_offset, state, [values](std::int64_t i) {
    return std::string_view(reinterpret_cast<const char*>(values) + 16 * i, 16);
  });
}

// Offsets and views, nested ones included, were checked where the batch
// entered the run, so the cells below are read unchecked.
template <typename O>
void insert_offset_bytes_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  const OffsetBytes<O> bytes(data);
  insert_byte_cells(data, row_offset, state, [&bytes](std::int64_t i) { return bytes.get(i); });
}

void insert_view_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  insert_byte_cells(data, row_offset, state, [&data](std::int64_t i) { return view_cell(data, i); });
}

// Nested cells go in as their canonical encoding, built in one buffer that
// keeps its capacity from cell to cell.
void insert_encoded_cells(const arrow::ArrayData& data, std::uint64_t row_offset, ExactState& state) {
  if (data.type->id() == arrow::Type::NA) return;  // every cell is null
  std::string buffer;
  for_each_present(data, [&](std::int64_t i) {
    buffer.clear();
    append_cell_value(data, i, buffer);
    state.insert_bytes(buffer, row_offset + static_cast<std::uint64_t>(i));
  });
}

}  // namespace

UniqueStates create_unique_states(const std::vector<CompiledColumn>& columns, const RunContext& run) {
  UniqueStates out;
  bool any = false;
  for (const auto& column : columns) any |= column.rules.unique;
  if (!any) {
    out.states.resize(columns.size());
    return out;
  }
  if (!run.spill_disabled) out.spill = SpillArea::create();
  out.states.reserve(columns.size());
  for (const auto& column : columns) {
    if (!column.rules.unique) {
      out.states.emplace_back();
      continue;
    }
    out.states.emplace_back(new_run_exact_state(exact_value_kind_of(column.column_type), run, out.spill));
  }
  return out;
}

void insert_unique_values(const CompiledColumn& column, const arrow::Array& array, std::uint64_t row_offset,
                          ExactState& state) {
  insert_column_values(column.column_type, *array.data(), row_offset, state);
}

void insert_column_values(const CompiledType& type, const arrow::ArrayData& data, std::uint64_t row_offset,
                          ExactState& state) {
  using K = CompiledTypeKind;
  switch (type.kind) {
    case K::Boolean: return insert_boolean_cells(data, row_offset, state);
    case K::I8: return insert_signed_cells<std::int8_t>(data, row_offset, state);
    case K::I16: return insert_signed_cells<std::int16_t>(data, row_offset, state);
    case K::I32:
    case K::Date32: return insert_signed_cells<std::int32_t>(data, row_offset, state);
    case K::I64:
    case K::Date64:
    case K::Timestamp: return insert_signed_cells<std::int64_t>(data, row_offset, state);
    case K::U8: return insert_unsigned_cells<std::uint8_t>(data, row_offset, state);
    case K::U16: return insert_unsigned_cells<std::uint16_t>(data, row_offset, state);
    case K::U32: return insert_unsigned_cells<std::uint32_t>(data, row_offset, state);
    case K::U64: return insert_unsigned_cells<std::uint64_t>(data, row_offset, state);
    case K::F32: return insert_f32_cells(data, row_offset, state);
    case K::F64: return insert_f64_cells(data, row_offset, state);
    case K::Decimal128: return insert_decimal_cells(data, row_offset, state);
    case K::Utf8:
    case K::Binary: return insert_offset_bytes_cells<std::int32_t>(data, row_offset, state);
    case K::LargeUtf8:
    case K::LargeBinary: return insert_offset_bytes_cells<std::int64_t>(data, row_offset, state);
    case K::Utf8View:
    case K::BinaryView: return insert_view_cells(data, row_offset, state);
    case K::Nested:
    case K::NullOnly: return insert_encoded_cells(data, row_offset, state);
  }
}

UniqueTotals finish_unique_rules(const std::vector<CompiledColumn>& columns,
                                 std::vector<std::optional<ExactState>>& states, FindingsCollector& collector) {
  if (states.size() != columns.size()) internal_fault("one unique-state entry per compiled column");
  UniqueTotals totals;
  try {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!states[i]) continue;
      ExactState state = std::move(*states[i]);
      states[i].reset();
      const ExactSummary summary = finish_exact_state(std::move(state));
      totals.spill_bytes = saturating_add(totals.spill_bytes, summary.spill_bytes);
      totals.exact_runs = saturating_add(totals.exact_runs, summary.run_count);

      const std::string& name = columns[i].field->name();
      const std::uint64_t sampled = summary.samples.size();
      if (collector.full()) {
        collector.count_many(sampled);
        collector.raise_pending_error();
      } else {
        for (const ExactSample& sample : summary.samples) {
          collector.report("unique", name, sample.duplicate_row, [] { return kMsgDuplicate; });
          collector.raise_pending_error();
        }
      }
      collector.count_many(summary.duplicate_rows > sampled ? summary.duplicate_rows - sampled : 0);
    }
  } catch (...) {
    states.clear();
    throw;
  }
  return totals;
}

}  // namespace cw
