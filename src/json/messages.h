// Reader message builders: the texts that every strict reader of the system
// reports ("invalid type: {found}, expected {expected}", ...), and the
// descriptions of offending values that fill their slots. The builders
// return the error; the caller throws it (or, reading text, adds the
// position with TextReader::fail_here).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace cw::json {

// The quoted form of a text: double quotes around it, `"` `\` tab CR LF NUL
// written as \" \\ \t \r \n \0, and control, format, separator (except the
// space), private-use, noncharacter and combining code points as \u{hex}.
std::string quoted(std::string_view text);

// The {names} slot: `a` | `a` or `b` | one of `a`, `b`, `c`.
std::string names_form(std::span<const std::string_view> names);

// {found} of a value read from a document value: "null", "boolean `true`",
// "number", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);
std::string describe_integer(std::uint64_t n);  // "integer `5`"
std::string describe_integer(std::int64_t n);   // "integer `-5`"
std::string describe_float(double x);           // "floating point `2.0`"

// Shortest text that reads back as the same float: plain decimal with ".0"
// for whole numbers from 1e-5 up to below 1e16, exponent form outside
// ("1e-6", "1.8446744073709552e19").
std::string format_f64_shortest(double x);

ReaderError invalid_type(std::string_view found, std::string_view expected);
ReaderError invalid_type(const Value& value, std::string_view expected);
ReaderError invalid_value(std::string_view found, std::string_view expected);
ReaderError invalid_length(std::uint64_t count, std::string_view expected);
ReaderError unknown_field(std::string_view name, std::span<const std::string_view> names);
ReaderError missing_field(std::string_view name);
ReaderError invalid_number();

// "duplicate field `{name}`": a member met twice, only visible when reading
// text directly.
inline ReaderError duplicate_field(std::string_view name) {
  return ReaderError("duplicate field `" + std::string(name) + "`");
}

// An unsigned integer held in a document value: plain decimal digits within
// 64 bits ("invalid number" otherwise); another kind of value fails with the
// invalid-type message naming `expected` ("u64" or "usize").
std::uint64_t read_u64(const Value& v, std::string_view expected);

}  // namespace cw::json
