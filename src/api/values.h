// What the front door hands back: JSON values (objects with their members
// in byte order of the names, numbers held as their decimal text), which
// the module turns into Python objects, and texts.
#pragma once

#include <optional>
#include <string_view>

#include "json/canonical.h"
#include "json/value.h"

namespace cw::api {

// A number text as the nearest double (ties to even; an underflow reads as
// a signed zero, an overflow as an infinity), as canonical JSON reads it;
// nullopt when the text is no decimal number.
inline std::optional<double> number_as_double(std::string_view text) {
  try {
    return canonical_parse_number_text(text);
  } catch (const CanonicalJsonError&) {
    return std::nullopt;
  }
}

}  // namespace cw::api
