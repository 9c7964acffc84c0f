// Text helpers shared by the JSON reader and every message that quotes a
// text or prints a number: UTF-8 decoding, the quoted form of a text, and
// the number texts of 64-bit floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cw::text {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes one UTF-8 sequence at s[i] and advances i; malformed bytes decode
// as U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Length of the well-formed UTF-8 sequence that starts with the non-ASCII
// byte p[0] (RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF); 0 when it is malformed; -1 when the text ends, after `avail`
// bytes, before a sequence that is well-formed so far is complete.
inline int utf8_sequence_length(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= avail) return -1;
    const unsigned char b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// The UTF-8 bytes of a code point: 1 to 4 bytes, surrogates (which a
// caller may have to carry through, as Python's "surrogatepass" does)
// written in their three-byte form like any other code point below U+10000.
constexpr std::size_t utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
// Appends them to `out` (without reallocating when `out` has the capacity).
void push_utf8(std::string& out, char32_t cp);

// Whether text[at, at + lower.size()) equals `lower` (ASCII lower case)
// with ASCII letters of any case.
bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view lower);

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

// The texts one after another with `separator` between them ("a, b, c"
// for the names of a message).
std::string join(const std::vector<std::string>& texts, std::string_view separator);

// True when the text is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

// The quoted form of a text: double quotes around it, with `"` `\` tab CR LF
// NUL escaped as \" \\ \t \r \n \0 and every other control, format,
// separator (except the space), private-use, unassigned or grapheme-extending
// character written as \u{hex}.
std::string quoted(std::string_view text);

// The nearest 64-bit float of a decimal number text (overflow gives an
// infinity of its sign, underflow gives zero).
double parse_f64(std::string_view text);
// Plain decimal digits within 64 bits into `out`; false for anything else.
bool parse_u64_digits(std::string_view text, std::uint64_t& out);

// Shortest round-trip digits of a finite, nonzero |x|: digits without
// leading/trailing zeros and the decimal exponent `point` such that
// x = 0.d1d2... * 10^point.
void shortest_digits(double x, std::string& digits, int& point);
// The shortest round-trip text of a finite float as the JSON writer prints
// it: plain decimal (with ".0" for whole numbers) for magnitudes from 1e-5
// to below 1e16, exponent form ("1e-6", "2.5e-7", "1e39") outside.
std::string format_f64_shortest(double x);
// The shortest round-trip digits laid out without exponent and without a
// trailing ".0" ("0.000001", "3", "1000000000000000000000", "-0"); "NaN",
// "inf" and "-inf" for the values without digits. The number form of
// finding messages.
std::string format_f64_plain(double x);
// Decimal digits of a signed 128-bit integer, "-" before a negative one.
std::string format_i128(__int128 v);

}  // namespace cw::text
