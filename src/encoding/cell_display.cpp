/*
 * Renders one cell of an Arrow array as text, recursing into nested types. append_value dispatches
 * on the storage type. Nulls print as "null". Fixed-width and decimal values go through Arrow's
 * formatter, strings are written as their bytes, and binary is written as lowercase hex. Lists
 * print in brackets, and maps and structs in braces. A dictionary cell is range-checked, then
 * rendered as its dictionary entry; any other type falls back to Arrow's scalar text. Rows are
 * logical rows of each ArrayData, so every recursive call passes a row already relative to the
 * child's own offset.
 */
#include "encoding/cell_display.h"

#include <arrow/array/array_base.h>
#include <arrow/array/util.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/decimal.h>
#include <arrow/util/formatting.h>

#include <type_traits>

#include "lib/arrow_util.h"

namespace cw {

namespace {

// Declared ahead because append_items, and the list, map, struct and dictionary cases, call back
// into it.
void append_value(const std::shared_ptr<arrow::ArrayData>& d, std::int64_t row, std::string& out);

// A fixed-width value through the Arrow formatter of its type.
template <typename T>
void append_formatted(const arrow::ArrayData& d, std::int64_t row, std::string& out) {
  using C = typename arrow::TypeTraits<T>::CType;
  // Built from the storage type, so an extension type is formatted as its storage: a timestamp
  // keeps its unit and zone.
  arrow::internal::StringFormatter<T> format(&storage_type(*d.type));
  C value;
  // Read by memcpy at offset + row, so the value buffer needs no alignment for C.
  std::memcpy(&value, buffer_data(d, 1) + (d.offset + row) * static_cast<std::int64_t>(sizeof(C)), sizeof(C));
  format(value, [&](std::string_view text) { out.append(text); });
}

template <typename T>
void append_decimal(const arrow::ArrayData& d, std::int64_t row, std::string& out) {
  using C = typename arrow::TypeTraits<T>::CType;
  arrow::internal::StringFormatter<T> format(&storage_type(*d.type));
  // fixed_bytes already applies the array's offset, so only row times the byte width is added
  // here.
  const C value(fixed_bytes(d, C::kByteWidth) + row * C::kByteWidth);
  format(value, [&](std::string_view text) { out.append(text); });
}

void append_hex(std::string_view bytes, std::string& out) {
  // Two hex digits per byte, high nibble first: byte 163 gives kHex[10] then kHex[3], "a3".
  static const char* kHex = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

// Items [first, first + count) of `items`, separated by ", ".
void append_items(const std::shared_ptr<arrow::ArrayData>& items, std::int64_t first, std::int64_t count,
                  std::string& out) {
  // The separator goes before every item but the first; a count of 0 appends nothing, so an empty
  // list prints as "[]".
  for (std::int64_t k = 0; k < count; ++k) {
    if (k > 0) out.append(", ");
    append_value(items, first + k, out);
  }
}

// What Arrow's scalar says of the cell: the few types without a formatter
// of their own here.
void append_scalar_text(const std::shared_ptr<arrow::ArrayData>& d, std::int64_t row, std::string& out) {
  // MakeArray needs the shared ArrayData, which is why append_value keeps the shared_ptr as well
  // as the reference.
  const std::shared_ptr<arrow::Array> array = arrow::MakeArray(d);
  out.append(arrow_value(array->GetScalar(row))->ToString());
}

// The dictionary entry of a cell whose index has type I, or Arrow's
// Invalid error when it lies outside the dictionary, naming the index as
// its type holds it (a uint64 above the largest int64 included).
template <typename I>
std::int64_t dictionary_index(const arrow::ArrayData& d, std::int64_t row) {
  // fixed_values applies the array's offset; the dictionary's length bounds the index, and a
  // missing dictionary gives length 0, so every index is refused.
  const I index = fixed_values<I>(d)[row];
  const std::int64_t length = d.dictionary ? d.dictionary->length : 0;
  bool inside;
  // A negative signed index fails the first test before the widening cast is compared.
  if constexpr (std::is_signed_v<I>) {
    inside = index >= 0 && static_cast<std::int64_t>(index) < length;
  } else {
    // Compared as uint64 so that a uint64 index above the largest int64 cannot wrap to a negative
    // value and pass.
    inside = static_cast<std::uint64_t>(index) < static_cast<std::uint64_t>(length);
  }
  if (!inside) {
    // Widened, so that an 8-bit index is written as a number.
    using Shown = std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>;
    throw_arrow(arrow::Status::Invalid("Dictionary index ", static_cast<Shown>(index), " out of range at row ",
                                       d.offset + row));
  }
  // Fits in int64 here because the bounds check held.
  return static_cast<std::int64_t>(index);
}

void append_value(const std::shared_ptr<arrow::ArrayData>& dp, std::int64_t row, std::string& out) {
  const arrow::ArrayData& d = *dp;
  // Tested from the array's own bitmap before the type switch, so types without a bitmap reach the
  // switch for every row.
  if (cell_is_null(d, row)) {
    out.append("null");
    return;
  }
  using T = arrow::Type;
  const arrow::DataType& type = storage_type(*d.type);
  switch (type.id()) {
    case T::NA: out.append("null"); return;
    case T::BOOL:
      arrow::internal::StringFormatter<arrow::BooleanType>()(BitValues(d).get(row),
                                                             [&](std::string_view t) { out.append(t); });
      return;
    case T::INT8: return append_formatted<arrow::Int8Type>(d, row, out);
    case T::INT16: return append_formatted<arrow::Int16Type>(d, row, out);
    case T::INT32: return append_formatted<arrow::Int32Type>(d, row, out);
    case T::INT64: return append_formatted<arrow::Int64Type>(d, row, out);
    case T::UINT8: return append_formatted<arrow::UInt8Type>(d, row, out);
    case T::UINT16: return append_formatted<arrow::UInt16Type>(d, row, out);
    case T::UINT32: return append_formatted<arrow::UInt32Type>(d, row, out);
    case T::UINT64: return append_formatted<arrow::UInt64Type>(d, row, out);
    case T::HALF_FLOAT: return append_formatted<arrow::HalfFloatType>(d, row, out);
    case T::FLOAT: return append_formatted<arrow::FloatType>(d, row, out);
    case T::DOUBLE: return append_formatted<arrow::DoubleType>(d, row, out);
    case T::DATE32: return append_formatted<arrow::Date32Type>(d, row, out);
    case T::DATE64: return append_formatted<arrow::Date64Type>(d, row, out);
    case T::TIMESTAMP: return append_formatted<arrow::TimestampType>(d, row, out);
    case T::TIME32: return append_formatted<arrow::Time32Type>(d, row, out);
    case T::TIME64: return append_formatted<arrow::Time64Type>(d, row, out);
    case T::DURATION: return append_formatted<arrow::DurationType>(d, row, out);
    case T::INTERVAL_MONTHS: return append_formatted<arrow::MonthIntervalType>(d, row, out);
    case T::INTERVAL_DAY_TIME: return append_formatted<arrow::DayTimeIntervalType>(d, row, out);
    case T::INTERVAL_MONTH_DAY_NANO: return append_formatted<arrow::MonthDayNanoIntervalType>(d, row, out);
    case T::DECIMAL32: return append_decimal<arrow::Decimal32Type>(d, row, out);
    case T::DECIMAL64: return append_decimal<arrow::Decimal64Type>(d, row, out);
    case T::DECIMAL128: return append_decimal<arrow::Decimal128Type>(d, row, out);
    case T::DECIMAL256: return append_decimal<arrow::Decimal256Type>(d, row, out);
    case T::STRING:
    case T::LARGE_STRING:
    // Written as the raw bytes, without quotes or escaping.
    case T::STRING_VIEW: out.append(BytesReader(d).get(row)); return;
    case T::BINARY:
    case T::LARGE_BINARY:
    case T::BINARY_VIEW: return append_hex(BytesReader(d).get(row), out);
    case T::FIXED_SIZE_BINARY: {
      const auto width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
      const auto* p = reinterpret_cast<const char*>(fixed_bytes(d, width));
      // fixed_bytes applies offset times width, so the cell starts row * width bytes further on.
      return append_hex(std::string_view(p + row * width, static_cast<std::size_t>(width)), out);
    }
    case T::LIST:
    case T::LARGE_LIST:
    case T::FIXED_SIZE_LIST: {
      // List offsets index the child's logical rows, and FIXED_SIZE_LIST folds the parent's offset
      // into first, so the range passes straight to the child.
      const ItemRange r = list_items(d, row);
      out.push_back('[');
      append_items(d.child_data[0], r.first, r.count, out);
      out.push_back(']');
      return;
    }
    case T::MAP: {
      // Entries are a struct of key and value.
      const ItemRange r = list_items(d, row);
      const arrow::ArrayData& entries = *d.child_data[0];
      out.push_back('{');
      for (std::int64_t k = r.first; k < r.first + r.count; ++k) {
        if (k > r.first) out.append(", ");
        // The entries struct's own offset shifts its key and value children, so it is added to the
        // list position k.
        append_value(entries.child_data[0], entries.offset + k, out);
        out.append(": ");
        append_value(entries.child_data[1], entries.offset + k, out);
      }
      out.push_back('}');
      return;
    }
    case T::STRUCT: {
      out.push_back('{');
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) out.append(", ");
        out.append(type.field(i)->name());
        out.append(": ");
        // A struct's offset applies to its children, so field i is read at d.offset + row.
        append_value(d.child_data[static_cast<std::size_t>(i)], d.offset + row, out);
      }
      out.push_back('}');
      return;
    }
    case T::DICTIONARY: {
      const auto& index_type = *static_cast<const arrow::DictionaryType&>(type).index_type();
      switch (index_type.id()) {
        case T::INT8: return append_value(d.dictionary, dictionary_index<std::int8_t>(d, row), out);
        case T::INT16: return append_value(d.dictionary, dictionary_index<std::int16_t>(d, row), out);
        case T::INT32: return append_value(d.dictionary, dictionary_index<std::int32_t>(d, row), out);
        case T::INT64: return append_value(d.dictionary, dictionary_index<std::int64_t>(d, row), out);
        case T::UINT8: return append_value(d.dictionary, dictionary_index<std::uint8_t>(d, row), out);
        case T::UINT16: return append_value(d.dictionary, dictionary_index<std::uint16_t>(d, row), out);
        case T::UINT32: return append_value(d.dictionary, dictionary_index<std::uint32_t>(d, row), out);
        // Only UINT64 should remain here among Arrow's index types.
        default: return append_value(d.dictionary, dictionary_index<std::uint64_t>(d, row), out);
      }
    }
    // Covers the types not listed above, such as unions and run-end-encoded arrays.
    default: return append_scalar_text(dp, row, out);
  }
}

}  // namespace

void append_cell_display(const std::shared_ptr<arrow::ArrayData>& data, std::int64_t row, std::string& out) {
  append_value(data, row, out);
}

// bytes_ is built from *data_, the member just moved in, not from the moved-from argument.
CellDisplay::CellDisplay(std::shared_ptr<arrow::ArrayData> data) : data_(std::move(data)), bytes_(*data_) {
  const auto id = storage_type(*data_->type).id();
  // True only for the three string kinds; binary kinds are shown as hex by append_value, not as
  // their bytes.
  in_place_ = id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

}  // namespace cw
