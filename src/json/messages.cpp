/*
 * Builds the texts of reader errors and the descriptions that fill their slots. quoted() walks the
 * text one code point at a time with next_code_point and escapes the code points that
 * escaped_code_point selects. format_f64_shortest turns a double into its shortest round-trip
 * decimal. read_u64 reads a document number as a strict unsigned integer.
 */
#include "json/messages.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace cw::json {
namespace {

// Both bounds are inclusive.
struct Range {
  char32_t lo, hi;
};

// Code points that the quoted form writes as \u{hex} besides the C0/C1
// controls: separators other than the space, format characters, the common
// combining-mark blocks, private use and noncharacters.
constexpr Range kEscaped[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},
    {0x0591, 0x05BD},   {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
    {0x0900, 0x0903},   {0x093A, 0x093C},   {0x093E, 0x094F},   {0x0951, 0x0957},
    {0x0962, 0x0963},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0x302A, 0x302F},
    {0x3099, 0x309A},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
    {0xF0000, 0x10FFFF},
};

// The early `cp < r.lo` exit depends on kEscaped being in ascending order with no overlaps.
bool escaped_code_point(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  for (const Range& r : kEscaped) {
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}

// Decodes the code point at s[i] and advances i; a malformed byte decodes as
// U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4; a continuation byte or any other lead gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // 0x7F >> len keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07. For "é" (C3 A9), 0xC3
  // & 0x1F is 3 and (3 << 6) | 0x29 is 0xE9.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Moves on by only one byte, so the byte that broke the sequence is read again as a new lead.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

// A code point that is not escaped is copied as its original bytes, the range from start to i.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (escaped_code_point(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.data() + start, i - start);
    }
  }
  out += '"';
  return out;
}

// Empty gives a fixed sentence. One name gives `a`, two give `a` or `b`, and three or more give
// "one of " followed by the names separated by commas.
std::string names_form(std::span<const std::string_view> names) {
  auto ticked = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string " + quoted(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "map";
}

std::string describe_integer(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_integer(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_float(double x) { return "floating point `" + format_f64_shortest(x) + "`"; }

// to_chars in scientific format without a precision gives the shortest digits that read back
// exactly. Those digits are then placed as plain decimal or exponent form: 123.5 gives
// "1.235e+02", digits "1235", exp10 2, k -1 and kk 3, so the result is "123.5". 1e16 gives kk 17
// and so "1e16".
std::string format_f64_shortest(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out = std::signbit(x) ? "-" : "";
  // The sign is kept for -0, which gives "-0.0".
  if (x == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // d[.ddd]e±xx
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // Skips a '+' after the 'e', because from_chars for integers does not accept one.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

ReaderError invalid_type(std::string_view found, std::string_view expected) {
  return ReaderError("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

ReaderError invalid_type(const Value& value, std::string_view expected) {
  return invalid_type(describe(value), expected);
}

ReaderError invalid_value(std::string_view found, std::string_view expected) {
  return ReaderError("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

ReaderError invalid_length(std::uint64_t count, std::string_view expected) {
  return ReaderError("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

ReaderError unknown_field(std::string_view name, std::span<const std::string_view> names) {
  return ReaderError("unknown field `" + std::string(name) + "`, expected " + names_form(names));
}

ReaderError missing_field(std::string_view name) {
  return ReaderError("missing field `" + std::string(name) + "`");
}

ReaderError invalid_number() { return ReaderError("invalid number"); }

// Besides the explicit sign checks, the end-pointer check rejects fractions and exponents: "1.0"
// stops at '.'. A value past 2^64 - 1 fails with result_out_of_range. Both cases give "invalid
// number".
std::uint64_t read_u64(const Value& v, std::string_view expected) {
  if (!v.is_number()) throw invalid_type(v, expected);
  const std::string& t = v.number_text();
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || t[0] == '-' || t[0] == '+')
    throw invalid_number();
  return out;
}

}  // namespace cw::json
