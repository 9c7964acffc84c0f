// Bound literals: the text of a contract `min`/`max` turned into a value in
// the column's own representation, exactly, never rounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "contract/plan.h"

namespace cw {

// Parses `text` for a column of Arrow type `type`. Throws
// EngineError::contract (ContractInvalidBound, or ContractTypeMismatch for a
// type that takes no bounds) whose path is `path`.
CompiledBound parse_bound_literal(std::string_view text, const arrow::DataType& type, const std::string& path);

// Number of decimal digits of |value|; 1 for zero.
int decimal_digit_count(__int128 value);

// Shared number-text readers (also used for row-rule literals).
//
// An optional sign and one or more ASCII digits, nothing else; the value must
// lie in [lo, hi]. A "-" is accepted only when lo < 0.
std::optional<std::int64_t> read_signed_text(std::string_view text, std::int64_t lo, std::int64_t hi);
// An optional "+" and one or more ASCII digits, at most `hi`.
std::optional<std::uint64_t> read_unsigned_text(std::string_view text, std::uint64_t hi);

// A decimal floating-point text of the given width, rounded to nearest:
// optional sign, digits with an optional point (".5" and "5." accepted), an
// optional exponent, or inf/infinity/nan in any case. Values beyond the range
// of the width become infinite and values below it zero. nullopt when the
// text cannot be read.
std::optional<double> read_f64_text(std::string_view text);
std::optional<float> read_f32_text(std::string_view text);

// Days from 1970-01-01 of a proleptic Gregorian date written YYYY-MM-DD
// (exactly 10 characters).
std::optional<std::int64_t> read_calendar_date(std::string_view text);

}  // namespace cw
