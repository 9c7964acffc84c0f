/*
 * Checks the contract pattern compiler against the RE2 engine. compile_pattern yields either a
 * pattern, whose regex() RE2 can match, or an error text. ClassSequence::parse accepts only some
 * pattern forms and answers a search with Match, Unknown or a no-match outcome; wherever it
 * answers, it must agree with RE2's PartialMatch. Pattern::Searcher, the other search path, is
 * checked for the same answers and for use from several threads at once. The random test uses a
 * fixed seed, so each run builds the same patterns and values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "contract/pattern.h"

namespace cw {
namespace {

// One expectation: whether the pattern is found anywhere in the value.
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
  // Each case is checked twice, through RE2 on the compiled regex and through a Searcher, and both
  // must give the expected answer. The translated pattern is printed to show what RE2 received.
  for (const auto& c : cases) {
    auto compiled = compile_pattern(c.pattern);
    ASSERT_TRUE(compiled.pattern) << c.pattern << ": " << compiled.error;
    EXPECT_EQ(re2::RE2::PartialMatch(c.value, compiled.pattern->regex()), c.matches)
        << c.pattern << " on " << c.value << " (compiled as " << translate_pattern(c.pattern) << ")";
    EXPECT_EQ(Pattern::Searcher(*compiled.pattern).found_in(c.value), c.matches) << c.pattern << " on " << c.value;
  }
}

TEST(CompilerPattern, NestingLimit) {
  // Builds depth opening parentheses, an a, and as many closing ones: nested(2) is "((a))".
  auto nested = [](int depth) {
    std::string p(depth, '(');
    p += "a";
    p += std::string(depth, ')');
    return p;
  };
  // 250 levels is the deepest accepted. One level more is refused with a fixed message.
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

// Patterns drawn from the forms that class sequences take (and a few they
// refuse), matched against values of ASCII and non-ASCII pieces: wherever the
// sequence decides, it must say what the engine says.
TEST(CompilerPattern, ClassSequencesAgreeWithTheEngine) {
  // The atoms mix literals, escapes and bracket classes, including edge forms such as a leading ]
  // and a trailing -.
  const std::vector<std::string> atoms = {"a",      "b",     "-",      "\\.",    ".",    "\\d",  "\\D",  "\\w",
                                          "\\W",    "\\s",   "\\S",    "[a-c]",  "[^a]", "[ab]", "[a-]", "[-0-9]",
                                          "[\\d_]", "[]a]",  "[^\\s]", "[\\w.]", "[^]]", "\\\\", "\\]",  " ",
                                          "0",      "[a-a]", "[\\-a]", "_",      "\\$",  "[.-]"};
  // The empty count appears three times, so a bare atom is drawn about a quarter of the time.
  const std::vector<std::string> counts = {"", "", "", "?", "*", "+", "{2}", "{0,2}", "{1,}", "{0}", "+?", "{1,3}?"};
  // Values combine ASCII, multi-byte UTF-8 pieces and a NUL byte, so byte positions and character
  // positions differ.
  const std::vector<std::string> pieces = {"a",        "b",
                                           "c",        "-",
                                           ".",        "0",
                                           "5",        "_",
                                           " ",        "\t",
                                           "\n",       "]",
                                           "$",        "\\",
                                           "\xC3\xA9", "\xD9\xA3",
                                           "\xC2\xA0", "\xE2\x80\x8D",
                                           "A",        std::string(1, '\0')};
  // The fixed seed keeps the 3000 patterns and their values the same on every run.
  std::mt19937_64 rng(42);
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  int decided = 0, sequences = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string p;
    // ^ is added four times in five and $ two times in three, with zero to four atoms between
    // them.
    if (rng() % 5 != 0) p += '^';
    const int n = static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) p += pick(atoms) + pick(counts);
    if (rng() % 3 != 0) p += '$';
    auto compiled = compile_pattern(p);
    // Every generated pattern must compile, whether or not ClassSequence accepts it.
    ASSERT_TRUE(compiled.pattern) << p << ": " << compiled.error;
    auto sequence = ClassSequence::parse(p);
    // Patterns that ClassSequence refuses are left to the engine and not compared.
    if (!sequence) continue;
    ++sequences;
    for (int v = 0; v < 60; ++v) {
      std::string value;
      const int len = static_cast<int>(rng() % 7);
      for (int k = 0; k < len; ++k) value += pick(pieces);
      const auto outcome = sequence->search(value);
      // Unknown means the sequence gives no answer, so only decided outcomes are compared.
      if (outcome == ClassSequence::Outcome::Unknown) continue;
      ++decided;
      ASSERT_EQ(outcome == ClassSequence::Outcome::Match, re2::RE2::PartialMatch(value, compiled.pattern->regex()))
          << "pattern " << p << " on value of " << value.size() << " bytes: " << value;
    }
  }
  // These lower bounds make sure the sequence accepts and decides often enough for the comparison
  // to mean something.
  EXPECT_GT(sequences, 1000);
  EXPECT_GT(decided, 50000);
}

// Every escaped ASCII punctuation character, alone and in a class.
TEST(CompilerPattern, EscapedPunctuationAgreesWithTheEngine) {
  int checked = 0;
  // 0x21 to 0x7E is printable ASCII without the space, and letters and digits are skipped.
  for (int c = 0x21; c < 0x7F; ++c) {
    if (std::isalnum(c)) continue;
    // Each character is tried as a repeated escape and as an escaped member of a class next to x.
    for (const std::string& p : {std::string("^\\") + char(c) + "+$", std::string("^[x\\") + char(c) + "]$"}) {
      auto compiled = compile_pattern(p);
      auto sequence = ClassSequence::parse(p);
      // A form that fails to compile or to parse is skipped without being counted.
      if (!compiled.pattern || !sequence) continue;
      ++checked;
      for (int v = 0x00; v < 0x80; ++v) {
        const std::string value(1, char(v));
        const auto outcome = sequence->search(value);
        // For the forms that are kept, every single-byte ASCII value must be decided.
        ASSERT_NE(outcome, ClassSequence::Outcome::Unknown) << p;
        EXPECT_EQ(outcome == ClassSequence::Outcome::Match, re2::RE2::PartialMatch(value, compiled.pattern->regex()))
            << p << " on byte " << v;
      }
    }
  }
  EXPECT_EQ(checked, 2 * 31);  // the ASCII punctuation but "_"
}

TEST(CompilerPattern, FormsLeftToTheEngine) {
  // Groups, alternation, POSIX and Unicode classes, flags, non-ASCII text and some counts and
  // placements must all make parse return null.
  for (const char* p :
       {"(a)", "a|b",    "^a|b$",  "[[:alpha:]]", "\\pL",   "\\x41", "(?i)a",        "^a\\b", "a^",       "a$b",
        "é",   "^[a-é]", "^a{,2}", "^a**",        "^[\\D]", "^a*a",  "^[a-z]?[a-c]", "a+",    "^[a-c-e]", "\\Qa\\E"}) {
    EXPECT_EQ(ClassSequence::parse(p), nullptr) << p;
  }
  // Each of these plain sequences must be accepted.
  for (const char* p : {"^a*b", "^[a-z]?[0-9]", "^a?b?c", "abc", "b$", "^a{2}a", "^\\d{4}-\\d{2}-\\d{2}$"}) {
    EXPECT_NE(ClassSequence::parse(p), nullptr) << p;
  }
}

// Threads that search at once each get an expression of their own, and the
// copies are kept for the next searches.
TEST(CompilerPattern, SearchersOfOneThreadReuseTheirExpression) {
  auto compiled = compile_pattern("^(a|b)+$");
  ASSERT_TRUE(compiled.pattern);
  const Pattern& pattern = *compiled.pattern;
  for (int i = 0; i < 3; ++i) {
    // Two searchers alive at once in one thread must not disturb each other's results. The loop
    // repeats so that later searchers of the same thread are exercised too.
    Pattern::Searcher first(pattern), second(pattern);
    EXPECT_TRUE(first.found_in("abba"));
    EXPECT_FALSE(second.found_in("abc"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads each create 200 searchers. Any wrong answer is counted atomically and checked
  // after all threads have joined.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Pattern::Searcher s(pattern);
        if (!s.found_in("ab") || s.found_in("abx")) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace cw
