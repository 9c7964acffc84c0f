// JSON text of a Value, compact or laid out in lines, and the escapes of
// JSON strings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace cw::json {

// The two-character escapes of JSON strings: the character and the letter
// after the backslash (`/` is only read, never written).
struct ShortEscape {
  char character;
  char letter;
};
inline constexpr std::array<ShortEscape, 7> kShortEscapes = {{
    {'"', '"'},
    {'\\', '\\'},
    {'\b', 'b'},
    {'\f', 'f'},
    {'\n', 'n'},
    {'\r', 'r'},
    {'\t', 't'},
}};

// The letter that escapes `c`, or 0 when it has no short escape.
constexpr char short_escape_letter(char32_t c) {
  for (const ShortEscape& e : kShortEscapes)
    if (static_cast<char32_t>(static_cast<unsigned char>(e.character)) == c) return e.letter;
  return 0;
}

// The character that `\{letter}` stands for, or 0 for another letter.
constexpr char short_escaped_character(char letter) {
  for (const ShortEscape& e : kShortEscapes)
    if (e.letter == letter) return e.character;
  return 0;
}

// No white space; object members in their stored order (the byte order of
// their names); numbers as their text; strings with `"` and `\` escaped, the
// control characters as \b \f \n \r \t or \u00XX, everything else (non-ASCII
// included) as its UTF-8 bytes.
std::string to_string(const Value& value);
// Appends the same text to `out`.
void write_compact(std::string& out, const Value& value);
// Appends `text` as a JSON string literal.
void write_string(std::string& out, std::string_view text);

// How a JSON text is laid out: compact, or pretty (each member and element
// on a line of its own, indented two spaces a level, ": " after a name);
// and how its strings (names included) are written.
struct Layout {
  bool pretty = false;
  void (*write_string)(std::string& out, std::string_view text) = json::write_string;
};
// Appends `value` in `layout`, its lines indented as at level `depth`.
void write_laid_out(std::string& out, const Value& value, const Layout& layout, std::uint64_t depth = 0);
// The number of bytes that write_string appends for `text`.
std::uint64_t string_literal_length(std::string_view text);

}  // namespace cw::json
