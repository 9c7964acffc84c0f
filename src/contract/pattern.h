// Contract patterns: regular expressions from outside, compiled by RE2
// (linear-time matching, no backtracking blow-up) under fixed limits.
//
// Pattern semantics are Unicode-aware: \d is any decimal digit (Nd), \s any
// White_Space character, \w any letter, mark, decimal digit, connector
// punctuation or join control. RE2 gives those classes ASCII meanings, so
// they are rewritten before compilation. What still differs: \b and \B are
// ASCII word boundaries; \W inside a bracketed class stays ASCII (RE2 cannot
// subtract a Unicode union inside a class); class set operations (&&, --,
// ~~) and the verbose flag (?x) are not understood; a counted repetition
// above 1000 is refused by RE2 whatever the program size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace cw {

// Upper bound on the memory of one compiled expression.
inline constexpr std::int64_t kPatternMemoryBudget = 10 << 20;
// Deepest group nesting a pattern may have.
inline constexpr int kPatternNestLimit = 250;

struct PatternCompileResult {
  std::shared_ptr<const re2::RE2> regex;  // null on failure
  std::string error;                      // the engine's error text on failure
};

PatternCompileResult compile_pattern(std::string_view source);

// The RE2 source that compile_pattern compiles for `source` (the Unicode
// rewrite of the Perl classes). Exposed for tests.
std::string translate_pattern(std::string_view source);

}  // namespace cw
