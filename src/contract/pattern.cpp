#include "contract/pattern.h"

#include <algorithm>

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
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char d = p[i + 1];
      i += 2;
      switch (d) {
        case 'd': out += "\\p{Nd}"; continue;
        case 'D': out += "\\P{Nd}"; continue;
        case 'w':
          if (in_class)
            out += kWordItems;
          else
            out.append("[").append(kWordItems).append("]");
          continue;
        case 'W':
          if (in_class)
            out += "\\W";
          else
            out.append("[^").append(kWordItems).append("]");
          continue;
        case 's':
          if (in_class)
            out += kSpaceItems;
          else
            out.append("[").append(kSpaceItems).append("]");
          continue;
        case 'S':
          if (in_class)
            out += kNonSpaceItems;
          else
            out.append("[^").append(kSpaceItems).append("]");
          continue;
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
    result.regex = std::move(translated);
    return result;
  }
  // Report a syntax error in the contract's own terms when the pattern as
  // written fails too; otherwise (a size limit hit only by the rewritten
  // classes) the rewritten pattern's error.
  auto original = compile_re2(std::string(source));
  result.error = original->ok() ? translated->error() : original->error();
  return result;
}

}  // namespace cw
