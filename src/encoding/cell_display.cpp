#include "encoding/cell_display.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <arrow/array/array_base.h>
#include <arrow/type.h>

#include "encoding/array_access.h"
#include "encoding/type_display.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw {
namespace {

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <typename F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else if constexpr (sizeof(F) == 4) {
    out += text::format_f32_shortest(v);
  } else {
    out += text::format_f64_shortest(v);
  }
}

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

// Floor division and its non-negative remainder.
std::int64_t floor_div(std::int64_t a, std::int64_t b, std::int64_t& rem) {
  std::int64_t q = a / b;
  rem = a % b;
  if (rem < 0) {
    rem += b;
    --q;
  }
  return q;
}

void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  const int n = static_cast<int>(res.ptr - buf);
  if (n < width) out.append(static_cast<std::size_t>(width - n), '0');
  out.append(buf, res.ptr);
}

// The proleptic Gregorian date of a day count from 1970-01-01.
void append_date(std::string& out, std::int64_t days) {
  std::int64_t z = days + 719468;
  std::int64_t doe_signed = 0;
  const std::int64_t era = floor_div(z, 146097, doe_signed);
  const auto doe = static_cast<std::uint64_t>(doe_signed);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  if (y < 0) {
    out += '-';
    append_padded(out, static_cast<std::uint64_t>(-y), 4);
  } else {
    if (y > 9999) out += '+';
    append_padded(out, static_cast<std::uint64_t>(y), 4);
  }
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
}

// Seconds since the epoch plus a fraction in nanoseconds (0..999999999).
void append_datetime(std::string& out, std::int64_t seconds, std::int64_t nanos) {
  std::int64_t sod = 0;
  append_date(out, floor_div(seconds, 86400, sod));
  out += 'T';
  append_padded(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(sod % 60), 2);
  if (nanos == 0) return;
  out += '.';
  const auto n = static_cast<std::uint64_t>(nanos);
  if (n % 1000000 == 0) {
    append_padded(out, n / 1000000, 3);
  } else if (n % 1000 == 0) {
    append_padded(out, n / 1000, 6);
  } else {
    append_padded(out, n, 9);
  }
}

void append_timestamp(std::string& out, std::int64_t v, arrow::TimeUnit::type unit) {
  std::int64_t per_second = 1;
  switch (unit) {
    case arrow::TimeUnit::SECOND: per_second = 1; break;
    case arrow::TimeUnit::MILLI: per_second = 1000; break;
    case arrow::TimeUnit::MICRO: per_second = 1000000; break;
    case arrow::TimeUnit::NANO: per_second = 1000000000; break;
  }
  std::int64_t sub = 0;
  const std::int64_t seconds = floor_div(v, per_second, sub);
  append_datetime(out, seconds, sub * (1000000000 / per_second));
}

void append_decimal128(std::string& out, const std::uint8_t* p, int scale) {
  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  const auto value = static_cast<__int128>((static_cast<unsigned __int128>(hi) << 64) | lo);
  unsigned __int128 mag = value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  char digits[48];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  if (value < 0) out += '-';
  if (scale <= 0) {
    for (int i = n - 1; i >= 0; --i) out += digits[i];
    if (value != 0) out.append(static_cast<std::size_t>(-scale), '0');
    return;
  }
  while (n <= scale) digits[n++] = '0';  // at least one digit before the point
  for (int i = n - 1; i >= 0; --i) {
    if (i == scale - 1) out += '.';
    out += digits[i];
  }
}

void append_value(const arrow::ArrayData& d, std::int64_t row, std::string& out);

void append_items(const arrow::ArrayData& d, std::int64_t row, std::string& out) {
  const ItemRange r = list_items(d, row);
  const arrow::ArrayData& items = *d.child_data[0];
  out += '[';
  for (std::int64_t k = r.first; k < r.first + r.count; ++k) {
    if (k != r.first) out += ", ";
    append_value(items, k, out);
  }
  out += ']';
}

void append_value(const arrow::ArrayData& d, std::int64_t row, std::string& out) {
  if (cell_is_null(d, row)) {
    out += "null";
    return;
  }
  const arrow::DataType& type = storage_type(*d.type);
  const std::int64_t p = d.offset + row;
  using T = arrow::Type;
  switch (type.id()) {
    case T::NA: out += "null"; return;
    case T::BOOL: out += arrow::bit_util::GetBit(buffer_data(d, 1), p) ? "true" : "false"; return;
    case T::INT8: append_integer(out, fixed_values<std::int8_t>(d)[row]); return;
    case T::INT16: append_integer(out, fixed_values<std::int16_t>(d)[row]); return;
    case T::INT32: append_integer(out, fixed_values<std::int32_t>(d)[row]); return;
    case T::INT64: append_integer(out, fixed_values<std::int64_t>(d)[row]); return;
    case T::UINT8: append_integer(out, fixed_values<std::uint8_t>(d)[row]); return;
    case T::UINT16: append_integer(out, fixed_values<std::uint16_t>(d)[row]); return;
    case T::UINT32: append_integer(out, fixed_values<std::uint32_t>(d)[row]); return;
    case T::UINT64: append_integer(out, fixed_values<std::uint64_t>(d)[row]); return;
    case T::FLOAT: append_float(out, fixed_values<float>(d)[row]); return;
    case T::DOUBLE: append_float(out, fixed_values<double>(d)[row]); return;
    case T::DATE32: append_date(out, fixed_values<std::int32_t>(d)[row]); return;
    case T::DATE64: {
      std::int64_t ms = 0;
      const std::int64_t seconds = floor_div(fixed_values<std::int64_t>(d)[row], 1000, ms);
      append_datetime(out, seconds, ms * 1000000);
      return;
    }
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      append_timestamp(out, fixed_values<std::int64_t>(d)[row], ts.unit());
      if (!ts.timezone().empty()) out += 'Z';
      return;
    }
    case T::DECIMAL128:
      append_decimal128(out, fixed_bytes(d, 16) + row * 16, static_cast<const arrow::Decimal128Type&>(type).scale());
      return;
    case T::STRING:
    case T::LARGE_STRING:
    case T::STRING_VIEW: out += BytesReader(d).get(row); return;
    case T::BINARY:
    case T::LARGE_BINARY:
    case T::BINARY_VIEW: append_hex(out, BytesReader(d).get(row)); return;
    case T::LIST:
    case T::LARGE_LIST:
    case T::FIXED_SIZE_LIST: append_items(d, row, out); return;
    case T::STRUCT: {
      out += '{';
      for (std::size_t j = 0; j < d.child_data.size(); ++j) {
        if (j != 0) out += ", ";
        out += type.field(static_cast<int>(j))->name();
        out += ": ";
        append_value(*d.child_data[j], p, out);
      }
      out += '}';
      return;
    }
    case T::MAP: {
      const ItemRange r = list_items(d, row);
      const arrow::ArrayData& entries = *d.child_data[0];
      out += '{';
      for (std::int64_t k = r.first; k < r.first + r.count; ++k) {
        if (k != r.first) out += ", ";
        append_value(*entries.child_data[0], entries.offset + k, out);
        out += ": ";
        append_value(*entries.child_data[1], entries.offset + k, out);
      }
      out += '}';
      return;
    }
    default:
      throw EngineError::arrow("Cannot display a value of type " + type_display(*d.type));
  }
}

}  // namespace

void append_cell_display(const arrow::ArrayData& data, std::int64_t row, std::string& out) {
  append_value(data, row, out);
}

std::string cell_display(const arrow::Array& array, std::int64_t row) {
  std::string out;
  append_value(*array.data(), row, out);
  return out;
}

}  // namespace cw
