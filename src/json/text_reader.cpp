#include "json/text_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "json/read.h"
#include "json/write.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw::json {

const char* syntax_message(Syntax s) {
  switch (s) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

namespace {

// Bytes that a string copies without a closer look.
constexpr std::array<bool, 256> make_plain() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain();

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The {found} text of a number met where another kind was expected:
// "integer `{n}`" for an integer within 64 bits, else only "number".
std::string describe_number_text(std::string_view t) {
  const char* end = t.data() + t.size();
  if (t[0] != '-') {
    std::uint64_t u = 0;
    auto r = std::from_chars(t.data(), end, u);
    if (r.ec == std::errc() && r.ptr == end) return describe_integer(u);
  } else {
    std::int64_t i = 0;
    auto r = std::from_chars(t.data(), end, i);
    if (r.ec == std::errc() && r.ptr == end) return describe_integer(i);
  }
  return "number";
}

// Whether the newest member of an object being built repeats the name of an
// earlier one. Objects are small as a rule and are scanned; past a few
// members the positions of the names go into a hash set, so that an object
// of any size costs linear time.
class RepeatedNameCheck {
 public:
  explicit RepeatedNameCheck(const Object& members)
      : members_(members), positions_(0, NameHash{&members}, SameName{&members}) {}

  bool newest_repeats() {
    const std::size_t newest = members_.size() - 1;
    if (newest < kScanned) {
      for (std::size_t i = 0; i < newest; ++i) {
        if (members_[i].name == members_[newest].name) return true;
      }
      return false;
    }
    if (newest == kScanned) {
      // The names scanned so far are distinct.
      for (std::size_t i = 0; i < newest; ++i) positions_.insert(i);
    }
    return !positions_.insert(newest).second;
  }

 private:
  static constexpr std::size_t kScanned = 16;
  // Positions are hashed and compared by the names they hold, read from the
  // members (whose storage may move as they grow).
  struct NameHash {
    const Object* members;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>()((*members)[i].name); }
  };
  struct SameName {
    const Object* members;
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].name == (*members)[b].name; }
  };
  const Object& members_;
  std::unordered_set<std::size_t, NameHash, SameName> positions_;
};

// Walks `reader` through the next value, extending `path` as it descends,
// until it meets the member name whose opening quote is at `quote`: true,
// with `path` naming that member; false once the value is passed.
bool walk_to_member(TextReader& reader, std::size_t quote, std::string& path) {
  const std::size_t length = path.size();
  switch (reader.peek()) {
    case TextReader::Token::Object: {
      reader.begin_object();
      std::string name;
      while (reader.next_member(name)) {
        path = join_json_path(path, name);
        if (reader.member_offset() == quote || walk_to_member(reader, quote, path)) return true;
        path.resize(length);
      }
      return false;
    }
    case TextReader::Token::Array: {
      reader.begin_array();
      for (std::size_t i = 0; reader.next_element(); ++i) {
        path += '[';
        path += std::to_string(i);
        path += ']';
        if (walk_to_member(reader, quote, path)) return true;
        path.resize(length);
      }
      return false;
    }
    default: reader.skip_value(); return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Positions

TextReader::Position TextReader::position_of(std::size_t end) const {
  end = std::min(end, text_.size());
  std::size_t start_of_line = 0;
  std::uint64_t line = 1;
  const char* base = text_.data();
  for (const char* p = base; p < base + end;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(base + end - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    start_of_line = static_cast<std::size_t>(p - base);
    ++line;
  }
  return Position{line, end - start_of_line};
}

void TextReader::fail_repeated(std::size_t quote) const {
  // The path is found again by walking the text from its start, which costs
  // nothing until a name is repeated; the text up to the repeated name was
  // read already, so the walk meets no failure before it.
  TextReader walk(text_);
  std::string path = "$";
  if (!walk_to_member(walk, quote, path)) internal_fault("a repeated member name not found again");
  fail_here(duplicate_field(path));
}

void TextReader::fail_at(std::size_t end, std::string_view message) const {
  Position p = position_of(end);
  throw ReaderError(std::string(message), p.line, p.column);
}

void TextReader::fail_here(std::string_view message) const { fail_at(pos_, message); }

void TextReader::fail_next(std::string_view message) const { fail_at(std::min(text_.size(), pos_ + 1), message); }

// ---------------------------------------------------------------------------
// Lexing

int TextReader::skip_ws() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return -1;
}

void TextReader::take_colon() {
  if (!colon_pending_) return;
  colon_pending_ = false;
  int b = skip_ws();
  if (b == ':') {
    ++pos_;
  } else if (b < 0) {
    fail_next(Syntax::EofWhileParsingObject);
  } else {
    fail_next(Syntax::ExpectedColon);
  }
}

void TextReader::open_container() {
  // The failure includes the bracket that would open the level too many.
  if (depth_ >= kMaxNesting) fail_next(Syntax::RecursionLimitExceeded);
  ++depth_;
  ++pos_;
  first_ = true;
}

void TextReader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) fail_here(Syntax::EofWhileParsingValue);
    if (text_[pos_++] != expected) fail_here(Syntax::ExpectedSomeIdent);
  }
}

// From a minus sign or digit to the end of the number; the grammar of RFC
// 8259, checked without conversion. A number cut short by the end of the
// text (a lone minus sign, a point or an exponent without digit) is a
// malformed number, not a missing value.
void TextReader::scan_number() {
  const std::size_t n = text_.size();
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= n) fail_here(Syntax::InvalidNumber);
  char c = text_[pos_++];
  if (c == '0') {
    if (pos_ < n && is_digit(text_[pos_])) fail_next(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    fail_here(Syntax::InvalidNumber);
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    std::size_t first = pos_;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    if (pos_ == first) fail_next(Syntax::InvalidNumber);
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail_here(Syntax::InvalidNumber);
    if (!is_digit(text_[pos_++])) fail_here(Syntax::InvalidNumber);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
}

// After the opening quote; consumes the closing quote.
void TextReader::scan_string(std::string& out) {
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t start = pos_;
  for (;;) {
    while (pos_ < n && kPlain[bytes[pos_]]) ++pos_;
    if (pos_ >= n) fail_here(Syntax::EofWhileParsingString);
    unsigned char c = bytes[pos_];
    if (c == '"') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      return;
    }
    if (c == '\\') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      scan_escape(out);
      start = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail_here(Syntax::ControlCharacterWhileParsingString);
    }
    const int len = text::utf8_sequence_length(bytes + pos_, n - pos_);
    if (len < 0) {
      pos_ = n;
      fail_here(Syntax::EofWhileParsingString);
    }
    if (len == 0) fail_next(Syntax::InvalidUnicodeCodePoint);
    pos_ += static_cast<std::size_t>(len);
  }
}

std::uint32_t TextReader::hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail_here(Syntax::EofWhileParsingString);
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_ + i]));
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) fail_here(Syntax::InvalidEscape);
  return v;
}

// After the backslash.
void TextReader::scan_escape(std::string& out) {
  const std::size_t n = text_.size();
  if (pos_ >= n) fail_here(Syntax::EofWhileParsingString);
  const char c = text_[pos_++];
  if (c == '/') {
    out += '/';
    return;
  }
  if (const char character = short_escaped_character(c)) {
    out += character;
    return;
  }
  if (c != 'u') fail_here(Syntax::InvalidEscape);
  std::uint32_t first = hex4();
  if (first >= 0xDC00 && first <= 0xDFFF) fail_here(Syntax::LoneLeadingSurrogateInHexEscape);
  if (first < 0xD800 || first > 0xDBFF) {
    text::push_utf8(out, first);
    return;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  if (pos_ >= n) fail_here(Syntax::EofWhileParsingString);
  if (text_[pos_++] != '\\') fail_here(Syntax::UnexpectedEndOfHexEscape);
  if (pos_ >= n) fail_here(Syntax::EofWhileParsingString);
  if (text_[pos_++] != 'u') fail_here(Syntax::UnexpectedEndOfHexEscape);
  std::uint32_t second = hex4();
  if (second < 0xDC00 || second > 0xDFFF) fail_here(Syntax::LoneLeadingSurrogateInHexEscape);
  text::push_utf8(out, 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00)));
}

// ---------------------------------------------------------------------------
// Whole values

Value TextReader::parse_any() {
  int b = skip_ws();
  switch (b) {
    case -1: fail_next(Syntax::EofWhileParsingValue);
    case 'n':
      ++pos_;
      ident("ull");
      return Value::null();
    case 't':
      ++pos_;
      ident("rue");
      return Value::boolean(true);
    case 'f':
      ++pos_;
      ident("alse");
      return Value::boolean(false);
    case '"': {
      ++pos_;
      std::string s;
      scan_string(s);
      return Value::string(std::move(s));
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default: break;
  }
  if (b == '-' || is_digit(b)) {
    std::size_t start = pos_;
    scan_number();
    return Value::number(std::string(held_number_text(text_.substr(start, pos_ - start))));
  }
  fail_next(Syntax::ExpectedSomeValue);
}

Value TextReader::parse_array() {
  open_container();
  Array items;
  while (next_element()) items.push_back(parse_any());
  return Value::array(std::move(items));
}

Value TextReader::parse_object() {
  open_container();
  Object members;
  RepeatedNameCheck repeats(members);
  std::string name;
  for (std::size_t quote; (quote = next_name(name)) != kNoName;) {
    members.push_back(Member{std::move(name), Value()});
    if (repeated_ == RepeatedNames::Refuse && repeats.newest_repeats()) fail_repeated(quote);
    members.back().value = read_value();
  }

  // Byte order of names; of a repeated name only the last occurrence stays.
  auto less = [](const Member& a, const Member& b) { return a.name < b.name; };
  bool ordered = true;
  for (std::size_t i = 1; i < members.size() && ordered; ++i) ordered = members[i - 1].name < members[i].name;
  if (!ordered) {
    std::stable_sort(members.begin(), members.end(), less);
    std::size_t w = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      if (w != i) members[w] = std::move(members[i]);
      ++w;
    }
    members.resize(w);
  }
  Value v = Value::object();
  v.members() = std::move(members);
  return v;
}

// ---------------------------------------------------------------------------
// Pull interface

TextReader::Token TextReader::peek() {
  take_colon();
  int b = skip_ws();
  switch (b) {
    case -1: fail_next(Syntax::EofWhileParsingValue);
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default: return (b == '-' || is_digit(b)) ? Token::Number : Token::Other;
  }
}

Value TextReader::read_value() {
  take_colon();
  return parse_any();
}

void TextReader::skip_value() {
  take_colon();
  skip_any();
}

// Checks the next value as parse_any does, without building it.
void TextReader::skip_any() {
  if (repeated_ == RepeatedNames::Refuse) {
    // The names of an object are judged on the object built.
    (void)parse_any();
    return;
  }
  const int b = skip_ws();
  switch (b) {
    case '[':
      open_container();
      while (next_element()) skip_any();
      return;
    case '{':
      open_container();
      while (next_name(scratch_) != kNoName) skip_value();
      return;
    case '"':
      ++pos_;
      scratch_.clear();
      scan_string(scratch_);
      return;
    default: break;
  }
  if (b == '-' || is_digit(b)) {
    scan_number();
    return;
  }
  (void)parse_any();  // a literal, or the failure at anything else
}

bool TextReader::read_bool(std::string_view expected) {
  if (peek() != Token::Bool) fail_invalid_type(expected);
  if (text_[pos_] == 't') {
    ++pos_;
    ident("rue");
    return true;
  }
  ++pos_;
  ident("alse");
  return false;
}

std::string TextReader::read_string(std::string_view expected) {
  if (peek() != Token::String) fail_invalid_type(expected);
  ++pos_;
  std::string s;
  scan_string(s);
  return s;
}

std::uint64_t TextReader::read_u64(std::string_view expected, std::uint64_t max) {
  if (peek() != Token::Number) fail_invalid_type(expected);
  const std::size_t start = pos_;
  scan_number();
  const std::string_view t = text_.substr(start, pos_ - start);
  // The same rule as a member read from a parsed value.
  if (const std::optional<std::uint64_t> n = unsigned_integer_of(t)) {
    if (*n > max) fail_here(invalid_value(describe_integer(*n), expected));
    return *n;
  }
  const bool negative = t[0] == '-';
  std::string_view digits = negative ? t.substr(1) : t;
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    // A negative integer within 64 bits is refused as that integer; beyond
    // 64 bits an integer is judged as a float.
    std::uint64_t magnitude = 0;
    const bool fits = text::parse_u64_digits(digits, magnitude);
    if (fits && negative && magnitude <= (std::uint64_t{1} << 63)) {
      auto n = static_cast<std::int64_t>(0 - magnitude);
      fail_here(invalid_value(describe_integer(n), expected));
    }
  }
  double x = text::parse_f64(t);
  if (std::isinf(x)) fail_here(Syntax::NumberOutOfRange);
  fail_here(invalid_type(describe_float(x), expected));
}

void TextReader::fail_invalid_type(std::string_view expected) {
  const int b = skip_ws();
  std::string found;
  if (b == '[' || b == '{') {
    // The bracket is not consumed: the position points before it.
    found = b == '[' ? "sequence" : "map";
  } else {
    // A scalar is consumed to be described; anything else fails as parse
    // fails there.
    const Value v = parse_any();
    found = v.is_number() ? describe_number_text(v.number_text()) : describe(v);
  }
  fail_here(invalid_type(found, expected));
}

void TextReader::begin_object() {
  if (peek() != Token::Object) internal_fault("begin_object without an object");
  open_container();
}

void TextReader::begin_array() {
  if (peek() != Token::Array) internal_fault("begin_array without an array");
  open_container();
}

bool TextReader::next_member(std::string& name) {
  if (colon_pending_) internal_fault("member value left unread");
  const std::size_t quote = next_name(name);
  if (quote == kNoName) return false;
  member_offset_ = quote;
  return true;
}

std::size_t TextReader::next_name(std::string& name) {
  int b = skip_ws();
  if (b == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return kNoName;
  }
  if (b < 0) fail_next(Syntax::EofWhileParsingObject);
  if (first_) {
    first_ = false;
  } else {
    if (b != ',') fail_next(Syntax::ExpectedObjectCommaOrEnd);
    ++pos_;
    b = skip_ws();
  }
  if (b != '"') {
    if (b == '}') fail_next(Syntax::TrailingComma);
    if (b < 0) fail_next(Syntax::EofWhileParsingValue);
    fail_next(Syntax::KeyMustBeAString);
  }
  const std::size_t quote = pos_;
  ++pos_;
  name.clear();
  scan_string(name);
  // Errors about the name itself (unknown, repeated) point past it and the
  // blanks that follow, before the colon.
  skip_ws();
  colon_pending_ = true;
  return quote;
}

bool TextReader::next_element() {
  if (colon_pending_) internal_fault("member value left unread");
  int b = skip_ws();
  if (b < 0) fail_next(Syntax::EofWhileParsingList);
  if (b == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (b != ',') fail_next(Syntax::ExpectedListCommaOrEnd);
  ++pos_;
  b = skip_ws();
  if (b == ']') fail_next(Syntax::TrailingComma);
  if (b < 0) fail_next(Syntax::EofWhileParsingValue);
  return true;
}

void TextReader::end_array() {
  int b = skip_ws();
  if (b == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return;
  }
  if (b < 0) fail_next(Syntax::EofWhileParsingList);
  if (b == ',') {
    ++pos_;
    if (skip_ws() == ']') fail_next(Syntax::TrailingComma);
  }
  fail_next(Syntax::TrailingCharacters);
}

void TextReader::finish() {
  if (colon_pending_) internal_fault("member value left unread");
  if (skip_ws() >= 0) fail_next(Syntax::TrailingCharacters);
}

}  // namespace cw::json
