#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/pattern.h"

namespace cw {
namespace {

struct Match {
  const char* pattern;
  const char* value;
  bool matches;
};

TEST(CompilerPattern, UnicodeAwareClasses) {
  const std::vector<Match> cases = {
      {"^\\d$", "7", true},
      {"^\\d$", "\xD9\xA3", true},  // ARABIC-INDIC DIGIT THREE
      {"^\\D$", "\xD9\xA3", false},
      {"^\\d$", "x", false},
      {"^\\w+$", "caf\xC3\xA9", true},               // café
      {"^\\w+$", "\xE6\x97\xA5\xE6\x9C\xAC", true},  // 日本
      {"^\\w$", "_", true},
      {"^\\w$", "-", false},
      {"^\\W$", "\xC3\xA9", false},
      {"^\\W$", "-", true},
      {"^\\s$", "\xC2\xA0", true},      // NO-BREAK SPACE
      {"^\\s$", "\xE2\x80\xA8", true},  // LINE SEPARATOR
      {"^\\s$", "\x0B", true},          // vertical tab
      {"^\\S$", "\xC2\xA0", false},
      {"^\\S$", "a", true},
      // Inside classes.
      {"^[\\d]$", "\xD9\xA3", true},
      {"^[^\\d]$", "\xD9\xA3", false},
      {"^[\\w-]+$", "na\xC3\xAFve-x", true},
      {"^[\\s,]$", "\xE3\x80\x80", true},  // IDEOGRAPHIC SPACE
      {"^[\\S]$", "\xE3\x80\x80", false},
      {"^[\\S]$", "\xF0\x9F\x98\x80", true},  // outside the BMP
      {"^[^\\S]$", "\xC2\xA0", true},
      // Escapes that are not classes stay as written.
      {"^\\x41\\x{42}\\pL\\p{Nd}$", "ABc5", true},
      {"^\\Q\\d\\E$", "\\d", true},
      {"^[[:alpha:]]$", "a", true},
      {"^[]a]$", "]", true},
      // Named groups in either spelling; unanchored search.
      {"(?<year>\\d{4})-", "on 2024-01", true},
      {"(?P<year>\\d{4})-", "on 2024-01", true},
      {"(?i)stra\xC3\x9F"
       "e",
       "STRASSE", false},
      {"(?i)\xC3\xA9", "\xC3\x89", true},
  };
  for (const auto& c : cases) {
    auto compiled = compile_pattern(c.pattern);
    ASSERT_TRUE(compiled.pattern) << c.pattern << ": " << compiled.error;
    EXPECT_EQ(re2::RE2::PartialMatch(c.value, compiled.pattern->regex()), c.matches)
        << c.pattern << " on " << c.value << " (compiled as " << translate_pattern(c.pattern) << ")";
    EXPECT_EQ(Pattern::Searcher(*compiled.pattern).found_in(c.value), c.matches) << c.pattern << " on " << c.value;
  }
}

TEST(CompilerPattern, NestingLimit) {
  auto nested = [](int depth) {
    std::string p(depth, '(');
    p += "a";
    p += std::string(depth, ')');
    return p;
  };
  EXPECT_TRUE(compile_pattern(nested(250)).pattern);
  auto refused = compile_pattern(nested(251));
  EXPECT_FALSE(refused.pattern);
  EXPECT_EQ(refused.error, "expression nested too deeply");
  // Parentheses inside classes and escapes do not nest.
  EXPECT_TRUE(compile_pattern("[" + std::string(300, '(') + "]").pattern);
  std::string escaped;
  for (int i = 0; i < 300; ++i) escaped += "\\(";
  EXPECT_TRUE(compile_pattern(escaped).pattern);
}

}  // namespace
}  // namespace cw
