#include "encoding/array_access.h"

#include <memory>
#include <vector>

#include <arrow/extension_type.h>

#include "encoding/type_display.h"
#include "lib/arrow_util.h"

namespace cw {

namespace {

[[noreturn]] void throw_layout(const arrow::ArrayData& d, const char* what, std::int64_t row) {
  throw_arrow(arrow::Status::Invalid(what, " at row ", row, " of a ", type_display(*d.type), " array"));
}

// Offsets of rows [offset, offset + length]: from 0 up, never decreasing,
// the last within `limit` (the byte size of the values or the child length).
template <typename Offset>
void check_offsets(const arrow::ArrayData& d, std::int64_t limit) {
  if (d.length == 0) return;
  const Offset* o = fixed_values<Offset>(d);
  if (!o) throw_layout(d, "Missing offsets", 0);
  if (o[0] < 0) throw_layout(d, "Negative offset", 0);
  bool ordered = true;
  for (std::int64_t r = 0; r < d.length; ++r) ordered &= o[r] <= o[r + 1];
  if (!ordered) {
    std::int64_t r = 0;
    while (o[r] <= o[r + 1]) ++r;
    throw_layout(d, "Decreasing offsets", r);
  }
  if (static_cast<std::int64_t>(o[d.length]) > limit)
    throw_layout(d, "Offset past the end of the values", d.length - 1);
}

void check_views(const arrow::ArrayData& d) {
  if (d.length == 0) return;
  const auto* views = reinterpret_cast<const arrow::BinaryViewType::c_type*>(buffer_data(d, 1));
  if (!views) throw_layout(d, "Missing views", 0);
  const Validity valid(d);
  const auto data_buffers = static_cast<std::int64_t>(d.buffers.size()) - 2;
  for (std::int64_t r = 0; r < d.length; ++r) {
    if (valid.null(r)) continue;
    const auto& v = views[d.offset + r];
    const std::int64_t size = v.inlined.size;
    if (size < 0) throw_layout(d, "Negative view size", r);
    if (size <= arrow::BinaryViewType::kInlineSize) continue;
    const std::int64_t index = v.ref.buffer_index;
    const std::int64_t start = v.ref.offset;
    if (index < 0 || index >= data_buffers || start < 0 ||
        start + size > buffer_size(d, 2 + static_cast<std::size_t>(index))) {
      throw_layout(d, "View outside its data buffers", r);
    }
  }
}

// A zero-length array holds no cell, so its offset never meets a buffer.
// Arrow's C import sizes the buffers of such an array for no rows yet keeps
// its offset (a slice of length 0 further on), and Arrow's validation of
// views asks for views up to that offset all the same. Returns a copy of
// `d` with offset 0 on every zero-length array, children and dictionaries
// included, or null when no array needed it.
std::shared_ptr<arrow::ArrayData> rebase_empty_arrays(const std::shared_ptr<arrow::ArrayData>& d) {
  std::shared_ptr<arrow::ArrayData> out;
  auto copy = [&]() -> arrow::ArrayData& {
    if (!out) out = d->Copy();
    return *out;
  };
  if (d->length == 0 && d->offset != 0) copy().offset = 0;
  for (std::size_t i = 0; i < d->child_data.size(); ++i) {
    if (!d->child_data[i]) continue;
    if (auto child = rebase_empty_arrays(d->child_data[i])) copy().child_data[i] = std::move(child);
  }
  if (d->dictionary) {
    if (auto dictionary = rebase_empty_arrays(d->dictionary)) copy().dictionary = std::move(dictionary);
  }
  return out;
}

}  // namespace

const arrow::DataType& extension_storage_type(const arrow::DataType& type) {
  return storage_type(*static_cast<const arrow::ExtensionType&>(type).storage_type());
}

void check_array_geometry(const arrow::ArrayData& d) {
  std::int64_t end = 0;
  if (d.offset < 0 || d.length < 0 || __builtin_add_overflow(d.offset, d.length, &end)) {
    throw_arrow(arrow::Status::Invalid("Array offset ", d.offset, " and length ", d.length, " of a ",
                                       type_display(*d.type), " array are out of range"));
  }
  for (const auto& child : d.child_data) {
    if (child) check_array_geometry(*child);
  }
  if (d.dictionary) check_array_geometry(*d.dictionary);
}

void check_batch_structure(const arrow::RecordBatch& batch) {
  if (batch.num_rows() < 0)
    throw_arrow(arrow::Status::Invalid("Record batch length ", batch.num_rows(), " is negative"));
  for (const auto& column : batch.column_data()) {
    if (column) check_array_geometry(*column);
  }
  // Copied only when some column holds a zero-length array off offset 0.
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  const auto& data = batch.column_data();
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (!data[i]) continue;
    auto copy = rebase_empty_arrays(data[i]);
    if (!copy) continue;
    if (columns.empty()) columns = data;
    columns[i] = std::move(copy);
  }
  if (columns.empty()) {
    arrow_ok(batch.Validate());
    return;
  }
  // The readers keep the batch as it came: they read no cell of a
  // zero-length array, whatever its offset.
  arrow_ok(arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), std::move(columns))->Validate());
}

void check_cell_layout(const arrow::ArrayData& d) {
  using T = arrow::Type;
  switch (storage_type(*d.type).id()) {
    case T::STRING:
    case T::BINARY: return check_offsets<std::int32_t>(d, buffer_size(d, 2));
    case T::LARGE_STRING:
    case T::LARGE_BINARY: return check_offsets<std::int64_t>(d, buffer_size(d, 2));
    case T::STRING_VIEW:
    case T::BINARY_VIEW: return check_views(d);
    case T::LIST:
    case T::MAP: check_offsets<std::int32_t>(d, d.child_data[0]->length); return check_cell_layout(*d.child_data[0]);
    case T::LARGE_LIST:
      check_offsets<std::int64_t>(d, d.child_data[0]->length);
      return check_cell_layout(*d.child_data[0]);
    case T::FIXED_SIZE_LIST: return check_cell_layout(*d.child_data[0]);
    case T::STRUCT:
      for (const auto& child : d.child_data) check_cell_layout(*child);
      return;
    case T::DICTIONARY:
      if (d.dictionary) check_cell_layout(*d.dictionary);
      return;
    default: return;
  }
}

void copy_validity_words(const arrow::ArrayData& data, std::vector<std::uint64_t>& words) {
  const std::int64_t n = data.length;
  const std::size_t count = static_cast<std::size_t>((n + 63) / 64);
  words.assign(count, 0);
  if (count == 0) return;
  const std::uint8_t* bits = buffer_data(data, 0);
  if (bits == nullptr) {
    std::fill(words.begin(), words.end(), ~std::uint64_t{0});
  } else {
    arrow::internal::CopyBitmap(bits, data.offset, n, reinterpret_cast<std::uint8_t*>(words.data()), 0);
  }
  if (n % 64 != 0) words.back() &= (std::uint64_t{1} << (n % 64)) - 1;
}

}  // namespace cw
