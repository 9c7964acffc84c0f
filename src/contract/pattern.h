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

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace cw {

// Upper bound on the memory of one compiled expression.
inline constexpr std::int64_t kPatternMemoryBudget = 10 << 20;
// Deepest group nesting a pattern may have.
inline constexpr int kPatternNestLimit = 250;

// The patterns that a run of character classes decides without the
// expression engine: an optional ^, a sequence of ASCII literals, classes
// and the Perl classes (\d, \w, \s and their negations), each with an
// optional count, and an optional $. A value of ASCII bytes is matched
// greedily, which is exact because a class whose count may vary shares no
// byte with the classes that can follow it. Unanchored patterns qualify
// when they are plain ASCII text. Anything else (and any value whose
// outcome depends on a byte above 0x7F) is left to the engine.
class ClassSequence {
 public:
  enum class Outcome : std::uint8_t { NoMatch, Match, Unknown };
  static constexpr std::size_t kMaxItems = 64;

  // The sequence of `source` as the contract wrote it, or null when it
  // falls outside the forms above.
  static std::unique_ptr<const ClassSequence> parse(std::string_view source);

  Outcome search(std::string_view text) const;

 private:
  struct Item {
    std::uint32_t min = 1, max = 1;
  };
  Outcome anchored(const unsigned char* p, const unsigned char* end) const;

  bool anchor_start_ = false, anchor_end_ = false;
  // Plain text (every item one literal byte, once): a substring test.
  bool literal_ = false;
  std::string text_;
  std::vector<Item> items_;
  // Bit k of members_[b]: ASCII byte b belongs to item k's class. Bytes
  // above 0x7F belong to none (they go to the engine).
  std::array<std::uint64_t, 256> members_{};
};

// A compiled contract pattern, shared read-only by the threads of a run.
//
// RE2 guards the match cache of each expression with a lock of its own, so
// threads that search with one expression wait on each other. A thread
// therefore searches through a Searcher, which borrows an expression no
// other thread uses meanwhile: the first one compiled, else an idle copy,
// else a new copy of the same source and options. Copies stay with the
// pattern for later searches; there are never more than the threads that
// searched at once, each within the memory budget of its options
// (kPatternMemoryBudget for a contract's pattern: the compiled program plus
// the match cache it grows; a few KiB for short ASCII patterns, some
// hundred KiB for the Unicode classes).
class Pattern {
 public:
  explicit Pattern(std::shared_ptr<const re2::RE2> regex, std::unique_ptr<const ClassSequence> sequence = nullptr);

  const re2::RE2& regex() const { return *regex_; }
  // Whether values are decided without the engine (where they are ASCII).
  bool has_class_sequence() const { return sequence_ != nullptr; }

  // One thread's searches, for as long as it lives.
  class Searcher {
   public:
    explicit Searcher(const Pattern& pattern);
    ~Searcher();
    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;

    // Whether a match of the pattern occurs anywhere in `text` (an
    // unanchored search that stops at the first match).
    bool found_in(std::string_view text);

   private:
    const Pattern& pattern_;
    const ClassSequence* sequence_;
    std::shared_ptr<const re2::RE2> regex_;  // borrowed lazily, on first need
  };

 private:
  std::shared_ptr<const re2::RE2> borrow() const;
  void give_back(std::shared_ptr<const re2::RE2> regex) const;

  std::shared_ptr<const re2::RE2> regex_;
  std::unique_ptr<const ClassSequence> sequence_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const re2::RE2>> idle_;
};

struct PatternCompileResult {
  std::shared_ptr<const Pattern> pattern;  // null on failure
  std::string error;                       // the engine's error text on failure
};

PatternCompileResult compile_pattern(std::string_view source);

// The RE2 source that compile_pattern compiles for `source` (the Unicode
// rewrite of the Perl classes). Exposed for tests.
std::string translate_pattern(std::string_view source);

}  // namespace cw
