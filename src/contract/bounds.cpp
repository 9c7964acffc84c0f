/*
 * Turns the text of a contract bound into a CompiledBound for its column's Arrow type, checking
 * that the text fits that type's domain. parse_bound_literal dispatches on the type id. Integers
 * go through read_signed_text or read_unsigned_text with the type's range, and floats go through
 * from_chars and must be finite. Dates accept a count or YYYY-MM-DD, timestamps accept ticks or an
 * RFC 3339 instant with an offset, and decimals become their unscaled i128. Malformed or
 * out-of-domain text throws a contract error naming the text and its path.
 */
#include "contract/bounds.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <arrow/type.h>

#include "encoding/type_display.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text counts as no digits, so a lone sign, a decimal such as ".5" or an empty date field is
// refused.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Message shape: Invalid decimal bound `1.234` at <path>: <reason>. The code is always
// ContractInvalidBound, and the path is attached to the error as well.
[[noreturn]] void bound_error(std::string_view form, std::string_view text, const std::string& path,
                              std::string_view reason) {
  std::string msg(form);
  msg += " `";
  msg += text;
  msg += "` at ";
  msg += path;
  msg += ": ";
  msg += reason;
  throw EngineError::contract(ErrorCode::ContractInvalidBound, std::move(msg), path);
}

// The three wrappers differ only in the opening words of the message.
[[noreturn]] void plain_bound_error(std::string_view text, const std::string& path, std::string_view reason) {
  bound_error("Invalid bound", text, path, reason);
}

[[noreturn]] void decimal_bound_error(std::string_view text, const std::string& path, std::string_view reason) {
  bound_error("Invalid decimal bound", text, path, reason);
}

[[noreturn]] void timestamp_bound_error(std::string_view text, const std::string& path, std::string_view reason) {
  bound_error("Invalid timestamp bound", text, path, reason);
}

// Decimal exponent of the leading nonzero digit of a float text that
// from_chars found out of range: >= 0 means it overflowed, < 0 that it
// underflowed. The text has already been read in full, so it is well formed.
bool float_text_overflows(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::int64_t lead = 0;
  bool found = false;
  std::int64_t int_digits = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (!found && s[i] != '0') {
      found = true;
      // e10 becomes the power of ten of the leading nonzero digit. In "123.4" the lead is digit 0
      // of 3 integer digits, so e10 = 3 - 0 - 1 = 2.
      lead = int_digits;  // position among the integer digits
    }
    ++int_digits;
  }
  std::int64_t e10 = 0;
  if (found) e10 = int_digits - lead - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::int64_t pos = 0;
    for (; i < s.size() && is_digit(s[i]); ++i, ++pos) {
      if (!found && s[i] != '0') {
        found = true;
        // The leading digit sits in the fraction. In "0.00012" the first nonzero digit is at pos
        // 3, so e10 = -4.
        e10 = -(pos + 1);
      }
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    std::int64_t exp = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Exponent digits stop accumulating once past a billion, so a very long exponent cannot
      // overflow the int64.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    e10 += neg ? -exp : exp;
  }
  // For example, "1e400" gives e10 = 400, which counts as an overflow, and "1e-400" gives -400,
  // which counts as an underflow.
  return e10 >= 0;
}

template <typename F>
std::optional<F> read_float_text(std::string_view text) {
  // Accepts a float of type F in fixed or scientific form, or the words inf, infinity and nan.
  // Out-of-range text yields a signed infinity or zero rather than failing.
  std::string_view s = text;
  bool plus = false;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    plus = true;
  }
  // from_chars takes the minus sign itself but no plus; "+-1" stays refused.
  // It also reads the C library's "nan(chars)" form, which is no number
  // text here: only the bare words inf, infinity and nan are.
  if (s.empty() || (plus && s[0] == '-') || s.find('(') != std::string_view::npos) return std::nullopt;
  F value{};
  // chars_format::general accepts fixed and scientific notation but no hexadecimal.
  auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Trailing characters refuse the whole text rather than letting a prefix be read.
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  // from_chars leaves value unchanged on result_out_of_range, so the result is rebuilt from the
  // text: "-1e999" becomes -infinity and "1e-999" becomes +0.
  if (res.ec == std::errc::result_out_of_range) {
    const bool negative = s[0] == '-';
    if (float_text_overflows(s)) {
      value = std::numeric_limits<F>::infinity();
    } else {
      value = F(0);
    }
    if (negative) value = -value;
    return value;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return value;
}

// Days since the Unix epoch of a proleptic Gregorian date, counted in 400-year eras that start on
// March 1, so a leap day falls at the end of its year. For the epoch day: y = 1969, era 4, yoe
// 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Leap years follow the Gregorian rule: year 1900 gets 28 February days, year 2000 gets 29.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// -1 marks a missing or non-digit pair, and every caller refuses it.
int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// An RFC 3339 date-time with an explicit offset: whole seconds since the
// epoch (UTC) and the fractional second in nanoseconds. `frac_exact` is
// false when the fraction has nonzero digits below the nanosecond.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  bool frac_exact = true;
};

// The layout is fixed: the date in bytes 0-9, then T, t or a space, then hh:mm:ss in 11-18, an
// optional fraction, and a required Z or ±hh:mm offset. Twenty bytes is the shortest accepted
// form.
std::optional<Instant> read_rfc3339(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  auto days = read_calendar_date(s.substr(0, 10));
  if (!days) return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const int hh = two_digits(s, 11), mm = two_digits(s, 14), ss = two_digits(s, 17);
  if (hh < 0 || mm < 0 || ss < 0 || s[13] != ':' || s[16] != ':') return std::nullopt;
  // Leap seconds (:60) are refused rather than folded into the next minute.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  std::size_t i = 19;
  Instant out;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::int64_t nanos = 0;
    int taken = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Only the first nine fraction digits are kept. Later zeros are dropped, while a later
      // nonzero digit marks the fraction inexact, so ".1234567891" is later refused and
      // ".1234567890" is read.
      if (taken < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++taken;
      } else if (s[i] != '0') {
        out.frac_exact = false;
      }
    }
    // A dot must be followed by at least one digit.
    if (i == start) return std::nullopt;
    // Pads to nine digits: ".5" becomes 500000000 ns.
    for (; taken < 9; ++taken) nanos *= 10;
    out.nanos = nanos;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool neg = s[i] == '-';
    const int oh = two_digits(s, i + 1), om = two_digits(s, i + 4);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted below: 01:00:00+01:00 is 00:00:00
    // UTC.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // For example, 00:00:10-00:30 on day 0 gives 10 - (-1800) = 1810 seconds. Four-digit years keep
  // this well inside int64.
  out.seconds = *days * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return out;
}

// Why an integer bound does not fit its column's integer type.
std::string integer_domain_reason(const arrow::DataType& type) {
  return "expected an integer in the " + type_display(type) + " domain";
}

// The largest __int128, 2^127 - 1, is built through unsigned arithmetic so the shift never reaches
// the sign bit.
constexpr __int128 kI128Max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);

// ASCII digits as a nonnegative i128; nullopt when it does not fit.
std::optional<__int128> digits_to_i128(std::string_view digits) {
  __int128 v = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Checks before multiplying: v*10 + d fits only while v <= (max - d) / 10.
    if (v > (kI128Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The code point at the start (or end) of valid UTF-8 text.
std::uint32_t decode_at(std::string_view s, std::size_t at) {
  // The lead byte decides the length: 0xF0 and above means four bytes, 0xE0 means three, and
  // otherwise two. 0x3F >> extra keeps its 3, 4 or 5 payload bits. Bytes past the end of the text
  // are not read.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(at);
  if (lead < 0x80) return lead;
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  std::uint32_t cp = lead & (0x3F >> extra);
  for (int k = 1; k <= extra && at + k < s.size(); ++k) cp = (cp << 6) | (b(at + k) & 0x3F);
  return cp;
}

// Unicode White_Space, not only the ASCII blanks: a bound copied from a
// document may carry a no-break or ideographic space at either end.
bool starts_or_ends_with_space(std::string_view s) {
  if (s.empty()) return false;
  if (text::is_white_space(decode_at(s, 0))) return true;
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return text::is_white_space(decode_at(s, last));
}

// Returns the unscaled value for the type's scale. With scale 2, "12.5" becomes the digits "1250".
// With scale -2, "1200" becomes 12 and "1250" is refused as unaligned.
CompiledBound parse_decimal(std::string_view text, const arrow::Decimal128Type& type, const std::string& path) {
  const int precision = type.precision();
  const int scale = type.scale();
  // The scale must fit the int8_t that CompiledBound stores.
  if (scale < -128 || scale > 127) throw EngineError::unsupported_type(type_display(type));
  // Empty text, exponents and surrounding white space are refused up front, leaving only a sign,
  // digits and one dot to check.
  if (text.empty() || starts_or_ends_with_space(text) || text.find_first_of("eE") != std::string_view::npos) {
    decimal_bound_error(text, path, "expected a plain base-10 decimal");
  }
  std::string_view rest = text;
  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
    if (rest.empty()) decimal_bound_error(text, path, "missing decimal digits");
  }
  std::string_view int_part = rest, frac_part;
  if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
    int_part = rest.substr(0, dot);
    frac_part = rest.substr(dot + 1);
  }
  if (!all_digits(int_part) || (!frac_part.empty() && !all_digits(frac_part))) {
    decimal_bound_error(text, path, "expected digits with at most one decimal point");
  }
  __int128 magnitude = 0;
  if (scale >= 0) {
    const std::size_t s = static_cast<std::size_t>(scale);
    // Extra fraction digits are allowed only as trailing zeros: "1.500" at scale 2 reads as 150.
    if (frac_part.size() > s) {
      for (char c : frac_part.substr(s)) {
        if (c != '0') decimal_bound_error(text, path, "fractional digits exceed the Arrow scale");
      }
      frac_part = frac_part.substr(0, s);
    }
    std::string digits(int_part);
    digits += frac_part;
    // Pads the fraction to exactly `scale` digits, so "3" at scale 2 reads as 300.
    digits.append(s - frac_part.size(), '0');
    auto v = digits_to_i128(digits);
    if (!v) decimal_bound_error(text, path, "decimal magnitude exceeds i128");
    magnitude = *v;
  } else {
    for (char c : frac_part) {
      if (c != '0') decimal_bound_error(text, path, "negative-scale decimals cannot contain a fractional value");
    }
    auto v = digits_to_i128(int_part);
    if (!v) decimal_bound_error(text, path, "decimal magnitude exceeds i128");
    // 10^38 is the largest power of ten that fits an i128 divisor.
    if (-scale > 38) decimal_bound_error(text, path, "decimal scale is too large");
    __int128 divisor = 1;
    for (int k = 0; k < -scale; ++k) divisor *= 10;
    if (*v % divisor != 0) decimal_bound_error(text, path, "value is not aligned to the negative Arrow scale");
    magnitude = *v / divisor;
  }
  const __int128 unscaled = negative ? -magnitude : magnitude;
  // Precision limits the digits of the unscaled value: 12345 is refused at precision 4.
  if (decimal_digit_count(unscaled) > precision) {
    decimal_bound_error(text, path, "value exceeds the Arrow decimal precision");
  }
  return CompiledBound::make_decimal(static_cast<std::int8_t>(scale), unscaled);
}

CompiledBound parse_timestamp(std::string_view text, const arrow::TimestampType& type, const std::string& path) {
  const auto unit = type.unit();
  // Plain integer text is taken as ticks in the column's own unit, with no conversion.
  if (auto ticks =
          read_signed_text(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())) {
    return CompiledBound::make_timestamp(unit, *ticks);
  }
  auto instant = read_rfc3339(text);
  if (!instant) {
    timestamp_bound_error(text, path, "expected integer ticks or an ISO-8601 timestamp with an explicit UTC offset");
  }
  // per_second counts ticks per second and unit_nanos counts nanoseconds per tick; in every case
  // their product is 10^9.
  std::int64_t per_second = 1, unit_nanos = 1'000'000'000;
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      per_second = 1;
      unit_nanos = 1'000'000'000;
      break;
    case arrow::TimeUnit::MILLI:
      per_second = 1'000;
      unit_nanos = 1'000'000;
      break;
    case arrow::TimeUnit::MICRO:
      per_second = 1'000'000;
      unit_nanos = 1'000;
      break;
    case arrow::TimeUnit::NANO:
      per_second = 1'000'000'000;
      unit_nanos = 1;
      break;
  }
  // The fraction must land on a whole tick. ".5" works for milliseconds, but ".0005" does not,
  // since 500000 ns is not a multiple of 1000000.
  if (!instant->frac_exact || instant->nanos % unit_nanos != 0) {
    timestamp_bound_error(text, path, "fractional precision exceeds the Arrow timestamp unit; rounding is not allowed");
  }
  std::int64_t ticks = 0;
  // Seconds are scaled and the fraction added with overflow checks. For example, seconds 1 with
  // nanos 500000000 in milliseconds gives 1000 + 500 = 1500 ticks. Late four-digit years overflow
  // in nanoseconds and are refused.
  if (__builtin_mul_overflow(instant->seconds, per_second, &ticks) ||
      __builtin_add_overflow(ticks, instant->nanos / unit_nanos, &ticks)) {
    timestamp_bound_error(text, path, "timestamp exceeds the signed Arrow tick range");
  }
  return CompiledBound::make_timestamp(unit, ticks);
}

}  // namespace

// The magnitude is read as uint64 and widened to i128, so "-9223372036854775808" is compared
// against lo without overflow. A minus sign is refused outright when lo is nonnegative, and "-0"
// in a signed range reads as 0.
std::optional<std::int64_t> read_signed_text(std::string_view text, std::int64_t lo, std::int64_t hi) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s) || (negative && lo >= 0)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Magnitudes beyond uint64 fail here with result_out_of_range.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  const __int128 v = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> read_unsigned_text(std::string_view text, std::uint64_t hi) {
  std::string_view s = text;
  // A plus sign is accepted, a minus never: "-0" is refused because '-' is no digit.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (v > hi) return std::nullopt;
  return v;
}

std::optional<double> read_f64_text(std::string_view text) { return read_float_text<double>(text); }
std::optional<float> read_f32_text(std::string_view text) { return read_float_text<float>(text); }

// Returns days since the epoch for a four-digit-year YYYY-MM-DD. It refuses month 13, day 31 of a
// 30-day month, and the 29th of February outside leap years.
std::optional<std::int64_t> read_calendar_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) {
    return std::nullopt;
  }
  const std::int64_t y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const unsigned m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
  const unsigned d = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return days_from_civil(y, m, d);
}

// The magnitude is negated in unsigned arithmetic so the most negative i128 does not overflow;
// zero counts as one digit.
int decimal_digit_count(__int128 value) {
  unsigned __int128 mag = value < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
                                    : static_cast<unsigned __int128>(value);
  int n = 1;
  while (mag >= 10) {
    mag /= 10;
    ++n;
  }
  return n;
}

CompiledBound parse_bound_literal(std::string_view text, const arrow::DataType& type, const std::string& path) {
  using I = std::numeric_limits<std::int64_t>;
  switch (type.id()) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64: {
      const int bits = static_cast<const arrow::FixedWidthType&>(type).bit_width();
      // The range comes from the bit width: 8 bits give [-128, 127]. At 64 bits the shift would
      // overflow, so the int64 limits are used directly.
      const std::int64_t hi = bits == 64 ? I::max() : (std::int64_t{1} << (bits - 1)) - 1;
      const std::int64_t lo = bits == 64 ? I::min() : -(std::int64_t{1} << (bits - 1));
      auto v = read_signed_text(text, lo, hi);
      if (!v) plain_bound_error(text, path, integer_domain_reason(type));
      return CompiledBound::make_int(*v);
    }
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64: {
      const int bits = static_cast<const arrow::FixedWidthType&>(type).bit_width();
      // 16 bits give 65535. At 64 bits the shift would overflow, so the uint64 maximum is used.
      const std::uint64_t hi = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
      auto v = read_unsigned_text(text, hi);
      if (!v) plain_bound_error(text, path, integer_domain_reason(type));
      return CompiledBound::make_uint(*v);
    }
    case arrow::Type::FLOAT: {
      // Text is rounded to the nearest float. Text beyond the float range becomes an infinity,
      // which the finiteness check then refuses, as it does nan.
      auto v = read_f32_text(text);
      if (!v) plain_bound_error(text, path, "expected a finite 32-bit float");
      if (!std::isfinite(*v)) plain_bound_error(text, path, "floating-point bounds must be finite");
      return CompiledBound::make_f32(*v);
    }
    case arrow::Type::DOUBLE: {
      auto v = read_f64_text(text);
      if (!v) plain_bound_error(text, path, "expected a finite 64-bit float");
      if (!std::isfinite(*v)) plain_bound_error(text, path, "floating-point bounds must be finite");
      return CompiledBound::make_f64(*v);
    }
    // A day count within int32 is tried first, and then YYYY-MM-DD converted to days since the
    // epoch.
    case arrow::Type::DATE32: {
      if (auto v = read_signed_text(text, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max())) {
        return CompiledBound::make_int(*v);
      }
      if (auto days = read_calendar_date(text)) return CompiledBound::make_int(*days);
      // plain_bound_error never returns, so this case cannot fall through into DATE64.
      plain_bound_error(text, path, "expected `YYYY-MM-DD` or a day count in the Date32 domain");
    }
    case arrow::Type::DATE64: {
      if (auto v = read_signed_text(text, I::min(), I::max())) return CompiledBound::make_int(*v);
      // Calendar dates become milliseconds: day 1 gives 86400000.
      if (auto days = read_calendar_date(text)) return CompiledBound::make_int(*days * 86'400'000);
      plain_bound_error(text, path, "expected `YYYY-MM-DD` or a millisecond count in the Date64 domain");
    }
    case arrow::Type::TIMESTAMP: return parse_timestamp(text, static_cast<const arrow::TimestampType&>(type), path);
    case arrow::Type::DECIMAL128: return parse_decimal(text, static_cast<const arrow::Decimal128Type&>(type), path);
    // Every other type, such as strings or booleans, has no bound form and raises
    // ContractTypeMismatch.
    default:
      throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                                  "Bounds are not supported for Arrow type `" + type_display(type) + "`", path);
  }
}

}  // namespace cw
