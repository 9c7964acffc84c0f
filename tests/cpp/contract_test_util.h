// Test helper: JSON text -> document value through the engine's text parser.
#pragma once

#include <string_view>

#include "json/parse.h"
#include "json/value.h"

namespace cw::testing {

inline json::Value parse_json(std::string_view text) { return json::parse(text); }

}  // namespace cw::testing
