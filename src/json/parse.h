// JSON text to Value.
#pragma once

#include <string_view>

#include "json/text_reader.h"
#include "json/value.h"

namespace cw::json {

// Reads exactly one JSON value (RFC 8259), optionally surrounded by white
// space. Object members end up in byte order of their names, a repeated name
// keeping its last value, or refused with RepeatedNames::Refuse
// (json/text_reader.h); numbers keep their text as written (the integer -0
// becomes 0). Throws ReaderError with a line and column on malformed text,
// on nesting deeper than 127 arrays/objects, and on invalid UTF-8 in strings.
Value parse(std::string_view text, RepeatedNames repeated = RepeatedNames::KeepLast);

}  // namespace cw::json
