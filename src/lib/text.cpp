/*
 * Implements the UTF-8 and number-text helpers. next_code_point is a lenient decoder that never
 * fails, while is_valid_utf8 relies on the strict utf8_sequence_length; quoted pairs the decoder
 * with escaped_code_point, a binary search over the table of escaped ranges. Float texts start
 * from shortest_digits_of, which splits std::to_chars's shortest scientific form into digits and a
 * decimal point position; layout_shortest and format_f64_plain then place that point in two
 * styles.
 */
#include "lib/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale.h>

namespace cw::text {
namespace {

struct CpRange {
  char32_t first, last;
};

// Ranges are inclusive and must be sorted by first without overlap for the search below to work.
constexpr CpRange kEscapedRanges[] = {
#include "lib/escape_ranges.inc"
};

bool escaped_code_point(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x80) return false;
  // upper_bound finds the first range starting above cp; the one before it is the only candidate,
  // and cp is in it when it does not pass its last.
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](char32_t c, const CpRange& r) { return c < r.first; });
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp <= it->last;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed bytes decode as
// U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Continuation bytes 0x80..0xBF give len 0. Only continuation bytes are checked later, so
  // overlong forms and surrogates still decode; is_valid_utf8 is the strict check.
  int len = (b0 >= 0xF0 && b0 < 0xF8) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC0) ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. For C3 A9: 0xC3 & 0x1F =
  // 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the next call starts at the byte that broke the
      // sequence.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

void push_utf8(std::string& out, char32_t cp) {
  switch (utf8_length(cp)) {
    case 1: out += static_cast<char>(cp); break;
    case 2:
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      break;
    case 3:
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      break;
    default:
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      break;
  }
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view lower) {
  // Written so no subtraction can wrap. Only text is folded, so lower must already be lower case.
  if (at > text.size() || text.size() - at < lower.size()) return false;
  for (std::size_t k = 0; k < lower.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy avoids an aligned load; any byte with its high bit set ends the fast path there.
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int len = utf8_sequence_length(p + i, n - i);
    // Both a malformed sequence (0) and one cut off by the end (-1) make the text invalid.
    if (len <= 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

namespace {

// Shortest round-trip digits of a finite, nonzero |x| (of the precision of
// its type): digits without leading/trailing zeros and the decimal exponent
// `point` such that x = 0.d1d2... * 10^point.
template <typename F>
void shortest_digits_of(F x, std::string& digits, int& point) {
  char buf[64];
  // Without a precision to_chars gives the shortest form that reads back to the same value. For
  // 1234.5, "1.2345e+03" gives digits "12345", exp10 3, point 4.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp10 + 1;
}

// Lays out shortest digits as the JSON writer prints floats.
std::string layout_shortest(bool negative, const std::string& digits, int point) {
  std::string out = negative ? "-" : "";
  int n = static_cast<int>(digits.size());
  int k = point - n;  // x = digits * 10^k
  // For 1234.5 ("12345", point 4) k is -1 and the second branch gives "1234.5"; for 100 ("1",
  // point 3) k is 2 and the first gives "100.0". 1e16 has point 17 and takes exponent form.
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace

void shortest_digits(double x, std::string& digits, int& point) { shortest_digits_of(x, digits, point); }

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A malformed byte decodes as U+FFFD, which is not white space, so the text is not blank.
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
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
    } else if (cp == 0xFFFD && !(i - start == 3 && static_cast<unsigned char>(text[start]) == 0xEF)) {
      out += "\\u{fffd}";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

double parse_f64(std::string_view text) {
  // The copy supplies the NUL strtod_l needs; the C locale keeps '.' as the decimal point whatever
  // the process locale.
  std::string s(text);
  return strtod_l(s.c_str(), nullptr, c_locale());
}

bool parse_u64_digits(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Equal-length digit strings compare as their values, so this rejects anything above 2^64 - 1
  // and the loop below cannot overflow.
  if (text.size() == 20 && text > "18446744073709551615") return false;
  std::uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  out = v;
  return true;
}

std::string format_f64_shortest(double x) {
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string digits;
  int point = 0;
  shortest_digits_of(x, digits, point);
  return layout_shortest(std::signbit(x), digits, point);
}

std::string format_f64_plain(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";
  std::string digits;
  int point = 0;
  shortest_digits(x, digits, point);
  std::string out = std::signbit(x) ? "-" : "";
  int n = static_cast<int>(digits.size());
  // 1e-6 ("1", point -5) gives "0.000001"; 1e21 ("1", point 22) gives "1" and 21 zeros; 1234.5
  // takes the last branch.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_i128(__int128 v) {
  // Digits of the magnitude as an unsigned value: the most negative value
  // has no positive counterpart.
  unsigned __int128 m = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  // 41 bytes hold the 39 digits of the largest magnitude plus the sign, filled from the end.
  char buf[41];
  int i = 41;
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  if (v < 0) buf[--i] = '-';
  return std::string(buf + i, static_cast<std::size_t>(41 - i));
}

}  // namespace cw::text
