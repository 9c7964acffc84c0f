// The display text of one Arrow cell: how a value is shown to people where
// it names a row (diff keys) or is read as text (detectors, categories).
// The same value always renders to the same text, so these texts can be
// compared and sorted; they are never parsed back.
//
// Integers in decimal; floats as their shortest round-trip digits ("1.0",
// "0.1", "1e-7", "NaN", "inf", "-inf", "-0.0"); booleans "true"/"false";
// strings as they are; binaries as lower-case hex; Date32 "2024-01-31";
// Date64 and timestamps "2024-01-31T12:00:00" with ".123", ".123456" or
// ".123456789" when the fraction is not zero, and "Z" after an instant of a
// timestamp with a time zone (shown in UTC); years outside 0..9999 with a
// sign ("+10000-01-01", "-0001-12-31"); Decimal128 with its scale applied
// ("-12.50"); lists "[1, 2]"; structs "{a: 1, b: x}"; maps "{k: v}". A null
// nested inside a list, struct or map shows as "null".
#pragma once

#include <cstdint>
#include <string>

#include <arrow/array/data.h>
#include <arrow/type_fwd.h>

namespace cw {

// Appends the display text of the cell at `row` (a null cell gives "null").
// Throws EngineError::Arrow for a non-null value of a type that has no
// display text (only types without a canonical encoding lack one).
void append_cell_display(const arrow::ArrayData& data, std::int64_t row, std::string& out);
std::string cell_display(const arrow::Array& array, std::int64_t row);

}  // namespace cw
