#include "contract/pattern.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

namespace cw {
namespace {

// Word characters: letters, marks, decimal digits, connector punctuation,
// letter numbers, join controls, and the circled/squared letters that are
// alphabetic without being letters.
constexpr std::string_view kWordItems =
    "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
// White_Space: U+0009..U+000D, U+0085 and the separators (Zs, Zl, Zp).
constexpr std::string_view kSpaceItems = "\\t-\\r\\x{85}\\p{Z}";
// The complement of White_Space, as ranges (usable inside a class).
constexpr std::string_view kNonSpaceItems =
    "\\x00-\\x08\\x0E-\\x1F\\x21-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

// Deepest nesting of groups, outside classes and \Q...\E quotes.
int group_depth(std::string_view p) {
  int depth = 0, deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        const auto end = p.find("\\E", i + 2);
        if (end == std::string_view::npos) break;
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const auto end = p.find(":]", i + 2);
        if (end != std::string_view::npos) i = end + 1;
      } else if (c == ']') {
        in_class = false;
      }
      continue;
    }
    if (c == '[') {
      in_class = true;
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;  // a leading ] is literal
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')') {
      if (depth > 0) --depth;
    }
  }
  return deepest;
}

std::shared_ptr<const re2::RE2> compile_re2(const std::string& source) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemoryBudget);
  return std::make_shared<const re2::RE2>(source, options);
}

}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  std::size_t i = 0;
  auto copy_braced = [&]() {
    // After \p, \P or \x: a {...} group is copied whole, so nothing in it
    // is rewritten (a single following unit needs no care).
    if (i < p.size() && p[i] == '{') {
      const auto end = p.find('}', i);
      const std::size_t stop = end == std::string_view::npos ? p.size() : end + 1;
      out.append(p.substr(i, stop - i));
      i = stop;
    }
  };
  // \w \W \s \S: inside a class, the items they stand for (\W is kept as
  // written); outside, a class of the items, negated for a capital letter.
  auto shorthand_class = [&](std::string_view items, bool negated, std::string_view inside) {
    if (in_class)
      out += inside;
    else
      out.append(negated ? "[^" : "[").append(items).append("]");
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char d = p[i + 1];
      i += 2;
      switch (d) {
        case 'd': out += "\\p{Nd}"; continue;
        case 'D': out += "\\P{Nd}"; continue;
        case 'w': shorthand_class(kWordItems, false, kWordItems); continue;
        case 'W': shorthand_class(kWordItems, true, "\\W"); continue;
        case 's': shorthand_class(kSpaceItems, false, kSpaceItems); continue;
        case 'S': shorthand_class(kSpaceItems, true, kNonSpaceItems); continue;
        case 'p':
        case 'P':
        case 'x':
          out += '\\';
          out += d;
          copy_braced();
          continue;
        case 'Q': {
          const auto end = p.find("\\E", i);
          const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
          out += "\\Q";
          out.append(p.substr(i, stop - i));
          i = stop;
          continue;
        }
        default:
          out += '\\';
          out += d;
          continue;
      }
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const auto end = p.find(":]", i + 2);
        const std::size_t stop = end == std::string_view::npos ? i + 1 : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      // Named groups in the (?<name>...) spelling.
      out += "(?P<";
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

PatternCompileResult compile_pattern(std::string_view source) {
  PatternCompileResult result;
  if (group_depth(source) > kPatternNestLimit) {
    result.error = "expression nested too deeply";
    return result;
  }
  auto translated = compile_re2(translate_pattern(source));
  if (translated->ok()) {
    result.pattern = std::make_shared<const Pattern>(std::move(translated), ClassSequence::parse(source));
    return result;
  }
  // Report a syntax error in the contract's own terms when the pattern as
  // written fails too; otherwise (a size limit hit only by the rewritten
  // classes) the rewritten pattern's error.
  auto original = compile_re2(std::string(source));
  result.error = original->ok() ? translated->error() : original->error();
  return result;
}

// ---------------------------------------------------------------------------
// Class sequences

namespace {

// A set of ASCII bytes.
struct AsciiSet {
  std::uint64_t w[2] = {0, 0};
  void add(unsigned c) { w[c >> 6] |= std::uint64_t{1} << (c & 63); }
  void add_range(unsigned lo, unsigned hi) {
    for (unsigned c = lo; c <= hi; ++c) add(c);
  }
  void add(const AsciiSet& o) { w[0] |= o.w[0], w[1] |= o.w[1]; }
  bool has(unsigned c) const { return c < 128 && ((w[c >> 6] >> (c & 63)) & 1) != 0; }
  AsciiSet complement() const {
    AsciiSet out;
    out.w[0] = ~w[0], out.w[1] = ~w[1];
    return out;
  }
  bool meets(const AsciiSet& o) const { return ((w[0] & o.w[0]) | (w[1] & o.w[1])) != 0; }
  int size() const { return std::popcount(w[0]) + std::popcount(w[1]); }
};

// The ASCII members of \d, \w and \s under the rewrite above: decimal
// digits; letters, digits and the one ASCII connector "_"; TAB to CR and
// the space.
AsciiSet perl_class(char c) {
  AsciiSet s;
  switch (c) {
    case 'd':
    case 'D': s.add_range('0', '9'); break;
    case 'w':
    case 'W':
      s.add_range('0', '9'), s.add_range('A', 'Z'), s.add_range('a', 'z');
      s.add('_');
      break;
    default:
      s.add_range('\t', '\r');
      s.add(' ');
      break;
  }
  return c >= 'A' && c <= 'Z' ? s.complement() : s;
}

bool is_perl_class(char c) { return c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S'; }

// ASCII punctuation that a backslash makes literal.
bool is_escapable(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') &&
         c != '_';
}

bool is_plain_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Parses [...] at p[i] == '['; on success i is past the closing bracket.
std::optional<AsciiSet> parse_bracket(std::string_view p, std::size_t& i) {
  ++i;
  const bool negate = i < p.size() && p[i] == '^';
  if (negate) ++i;
  AsciiSet set;
  const std::size_t first = i;
  while (true) {
    if (i >= p.size()) return std::nullopt;
    const char c = p[i];
    if (c == ']' && i != first) break;
    if (c == '[' || !is_plain_ascii(c)) return std::nullopt;
    if (c == '-' && i != first && !(i + 1 < p.size() && p[i + 1] == ']')) return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      const char d = p[i + 1];
      i += 2;
      if (d == 'd' || d == 'w' || d == 's') {
        set.add(perl_class(d));
        continue;
      }
      if (!is_escapable(d)) return std::nullopt;
      if (i < p.size() && p[i] == '-' && !(i + 1 < p.size() && p[i + 1] == ']')) return std::nullopt;
      set.add(static_cast<unsigned char>(d));
      continue;
    }
    ++i;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      const char hi = p[i + 1];
      if (c == '-' || hi == '\\' || hi == '[' || hi == '-' || !is_plain_ascii(hi) || hi < c) return std::nullopt;
      set.add_range(static_cast<unsigned char>(c), static_cast<unsigned char>(hi));
      i += 2;
      continue;
    }
    set.add(static_cast<unsigned char>(c));
  }
  ++i;
  return negate ? set.complement() : set;
}

// Parses a count after an atom at p[i] (none when p[i] is no quantifier);
// false for a form left to the engine.
bool parse_count(std::string_view p, std::size_t& i, std::uint32_t& min, std::uint32_t& max) {
  constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint32_t kMaxCount = 1000;
  min = max = 1;
  if (i >= p.size()) return true;
  const char c = p[i];
  if (c == '*' || c == '+' || c == '?') {
    min = c == '+' ? 1 : 0;
    max = c == '?' ? 1 : kUnbounded;
    ++i;
  } else if (c == '{') {
    auto number = [&](std::uint32_t& out) {
      const std::size_t start = i;
      std::uint32_t v = 0;
      while (i < p.size() && p[i] >= '0' && p[i] <= '9' && i - start < 5)
        v = v * 10 + static_cast<std::uint32_t>(p[i++] - '0');
      out = v;
      return i > start && v <= kMaxCount;
    };
    ++i;
    if (!number(min)) return false;
    if (i < p.size() && p[i] == '}') {
      max = min;
    } else {
      if (i >= p.size() || p[i] != ',') return false;
      ++i;
      if (i < p.size() && p[i] == '}') {
        max = kUnbounded;
      } else if (!number(max) || max < min) {
        return false;
      }
      if (i >= p.size() || p[i] != '}') return false;
    }
    ++i;
  } else {
    return true;
  }
  if (i < p.size() && p[i] == '?') ++i;  // lazy: the same yes or no
  return i >= p.size() || (p[i] != '*' && p[i] != '+' && p[i] != '?' && p[i] != '{');
}

}  // namespace

std::unique_ptr<const ClassSequence> ClassSequence::parse(std::string_view p) {
  auto out = std::unique_ptr<ClassSequence>(new ClassSequence());
  std::vector<AsciiSet> sets;
  std::size_t i = 0;
  if (i < p.size() && p[i] == '^') out->anchor_start_ = true, ++i;
  while (i < p.size()) {
    const char c = p[i];
    AsciiSet set;
    if (c == '$') {
      if (i + 1 != p.size()) return nullptr;
      out->anchor_end_ = true;
      ++i;
      break;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return nullptr;
      const char d = p[i + 1];
      if (is_perl_class(d)) {
        set = perl_class(d);
      } else if (is_escapable(d)) {
        set.add(static_cast<unsigned char>(d));
      } else {
        return nullptr;
      }
      i += 2;
    } else if (c == '[') {
      auto bracket = parse_bracket(p, i);
      if (!bracket) return nullptr;
      set = *bracket;
    } else if (c == '.') {
      set = AsciiSet{}.complement();
      set.w[0] &= ~(std::uint64_t{1} << '\n');
      ++i;
    } else if (!is_plain_ascii(c) || std::string_view("^|?*+()[]{}").find(c) != std::string_view::npos) {
      return nullptr;
    } else {
      set.add(static_cast<unsigned char>(c));
      ++i;
    }
    Item item;
    if (!parse_count(p, i, item.min, item.max)) return nullptr;
    if (sets.size() == kMaxItems) return nullptr;
    sets.push_back(set);
    out->items_.push_back(item);
  }
  // Greedy runs decide exactly when no class whose count may vary shares a
  // byte with a class that may take the bytes after it.
  for (std::size_t k = 0; k < sets.size(); ++k) {
    if (out->items_[k].min == out->items_[k].max) continue;
    for (std::size_t j = k + 1; j < sets.size(); ++j) {
      if (sets[k].meets(sets[j])) return nullptr;
      if (out->items_[j].min > 0) break;
    }
  }
  out->literal_ =
      std::all_of(out->items_.begin(), out->items_.end(), [](const Item& t) { return t.min == 1 && t.max == 1; }) &&
      std::all_of(sets.begin(), sets.end(), [](const AsciiSet& s) { return s.size() == 1; });
  if (out->literal_) {
    for (const AsciiSet& s : sets)
      for (unsigned b = 0; b < 128; ++b)
        if (s.has(b)) out->text_ += static_cast<char>(b);
  }
  // An unanchored search by runs would restart at every byte: only plain
  // text is searched here.
  if (!out->anchor_start_ && !out->literal_) return nullptr;
  for (std::size_t k = 0; k < sets.size(); ++k)
    for (unsigned b = 0; b < 128; ++b)
      if (sets[k].has(b)) out->members_[b] |= std::uint64_t{1} << k;
  return out;
}

ClassSequence::Outcome ClassSequence::anchored(const unsigned char* p, const unsigned char* end) const {
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    const auto room = static_cast<std::size_t>(end - p);
    const std::size_t max = std::min<std::size_t>(items_[k].max, room);
    std::size_t run = 0;
    while (run < max && (members_[p[run]] & bit) != 0) ++run;
    // A run that stops at a byte above 0x7F may have ended too early: only
    // the engine knows that byte's classes.
    if (run < max && p[run] >= 0x80) return Outcome::Unknown;
    if (run < items_[k].min) return Outcome::NoMatch;
    p += run;
  }
  if (anchor_end_ && p != end) return *p >= 0x80 ? Outcome::Unknown : Outcome::NoMatch;
  return Outcome::Match;
}

ClassSequence::Outcome ClassSequence::search(std::string_view text) const {
  if (anchor_start_) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return anchored(p, p + text.size());
  }
  // Plain text, found at any byte offset.
  const bool found = anchor_end_ ? text.ends_with(text_) : text.find(text_) != std::string_view::npos;
  return found ? Outcome::Match : Outcome::NoMatch;
}

// ---------------------------------------------------------------------------
// Sharing between threads

Pattern::Pattern(std::shared_ptr<const re2::RE2> regex, std::unique_ptr<const ClassSequence> sequence)
    : regex_(std::move(regex)), sequence_(std::move(sequence)) {
  idle_.push_back(regex_);
}

std::shared_ptr<const re2::RE2> Pattern::borrow() const {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto regex = std::move(idle_.back());
      idle_.pop_back();
      return regex;
    }
  }
  // Every expression is in use: one more, compiled from the same source
  // with the same options, so it matches exactly as the first.
  auto copy = std::make_shared<const re2::RE2>(regex_->pattern(), regex_->options());
  return copy->ok() ? copy : regex_;
}

void Pattern::give_back(std::shared_ptr<const re2::RE2> regex) const {
  const std::lock_guard lock(mutex_);
  idle_.push_back(std::move(regex));
}

Pattern::Searcher::Searcher(const Pattern& pattern) : pattern_(pattern), sequence_(pattern.sequence_.get()) {}

Pattern::Searcher::~Searcher() {
  if (regex_) pattern_.give_back(std::move(regex_));
}

bool Pattern::Searcher::found_in(std::string_view text) {
  if (sequence_ != nullptr) {
    const auto outcome = sequence_->search(text);
    if (outcome != ClassSequence::Outcome::Unknown) return outcome == ClassSequence::Outcome::Match;
  }
  if (!regex_) regex_ = pattern_.borrow();
  return regex_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

}  // namespace cw
