// Shared helpers of the contract and compiler tests: JSON text as a
// document value through the engine's text parser, and a numeric bound.
#pragma once

#include <string_view>

#include "contract/ast.h"
#include "json/parse.h"
#include "json/value.h"

namespace cw::testing_support {

inline json::Value parse_json(std::string_view text) { return json::parse(text); }

// A bound written as a JSON number with this text.
inline contract::BoundAst num(const char* text) { return contract::BoundAst{contract::BoundAst::Kind::Number, text}; }

}  // namespace cw::testing_support
