// Compact JSON text of a Value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace cw::json {

// No white space; object members in their stored order (the byte order of
// their names); numbers as their text; strings with `"` and `\` escaped, the
// control characters as \b \f \n \r \t or \u00XX, everything else (non-ASCII
// included) as its UTF-8 bytes.
std::string to_string(const Value& value);
// Appends the same text to `out`.
void write_compact(std::string& out, const Value& value);
// Appends `text` as a JSON string literal.
void write_string(std::string& out, std::string_view text);
// The number of bytes that write_string appends for `text`.
std::uint64_t string_literal_length(std::string_view text);

}  // namespace cw::json
