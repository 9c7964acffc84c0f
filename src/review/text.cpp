#include "review/text.h"

#include "json/write.h"
#include "lib/text.h"

namespace cw::review {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters that Markdown gives a meaning to inside a line: emphasis,
// links and images, headings, block quotes, list markers, code spans,
// tables, strikethrough and the backslash itself.
bool markdown_special(char c) {
  switch (c) {
    case '!':
    case '#':
    case '(':
    case ')':
    case '*':
    case '+':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~': return true;
    default: return false;
  }
}

// The explicit embeddings, overrides and isolates (U+202A..U+202E,
// U+2066..U+2069) that start at text[i], or 0. Left in a value they reorder
// the text around it, in the title bar too, so a name can be made to read as
// something it is not; each is shown as its code point instead.
char32_t bidi_control_at(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
    return 0x2000 + ((b1 & 0x3F) << 6) + (b2 & 0x3F);
  }
  return 0;
}

// GitHub-flavoured Markdown turns bare URLs, www. texts and e-mail addresses
// into links (its autolink extension); a value must stay text. For "://"
// and "www." a backslash before the ':' or the '.' is enough, since the
// extension looks for them in the source. An address is found in the text
// after escapes are resolved, so no escape can hide its '@': a word joiner
// (U+2060, invisible and never a line break) goes before it instead, which
// leaves no address part in front of the '@'.
void break_autolink(std::string_view escaped, std::size_t i, std::string& out) {
  const char c = escaped[i];
  if (c == ':' && escaped.substr(i + 1, 2) == "//") out += '\\';
  if (c == '.' && i >= 3 && text::starts_with_ignoring_case(escaped, i - 3, "www")) out += '\\';
  if (c == '@') out += "\u2060";
}

// A list marker at the start of a line or list item: "-" (the other bullet
// markers, "+" and "*", are escaped everywhere) or one to nine digits and
// "." (a ")" is escaped everywhere), followed by a space or the end of the
// value. Returns the position to put a backslash before, or npos.
std::size_t leading_list_marker(std::string_view text) {
  const auto ends_marker = [&](std::size_t at) { return at == text.size() || text[at] == ' '; };
  if (!text.empty() && text[0] == '-') return ends_marker(1) ? 0 : std::string_view::npos;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits >= 1 && digits <= 9 && digits < text.size() && text[digits] == '.' && ends_marker(digits + 1)) {
    return digits;
  }
  return std::string_view::npos;
}

// The non-empty runs between white space, joined by one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(text, i);
    if (text::is_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

void write_utf16_escape(std::uint32_t unit, std::string& out) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xF];
}

}  // namespace

std::string json_scalar_text(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null: return "None";
    case json::Value::Kind::Bool: return value.as_bool() ? "True" : "False";
    case json::Value::Kind::Number: return value.number_text();
    case json::Value::Kind::String: return value.as_string();
    case json::Value::Kind::Array:
    case json::Value::Kind::Object: return json::to_string(value);
  }
  return {};
}

std::string truncate_for_review(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
    if (chars == kReviewMaxChars) {
      std::string out(text.substr(0, i));
      out += "\u2026 (see JSON)";
      return out;
    }
    ++chars;
  }
  return std::string(text);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const char32_t bidi = bidi_control_at(text, i)) {
      out += "&lt;U+";
      for (int shift = 12; shift >= 0; shift -= 4) out += kUpperHexDigits[(bidi >> shift) & 0xF];
      out += "&gt;";
      i += 2;
      continue;
    }
    const char c = text[i];
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#x27;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string html_escape_copy(std::string_view text) { return html_escape(truncate_for_review(text)); }

std::string markdown_escape(std::string_view text, MarkdownPlace place) {
  // The backslashes go over the HTML-escaped text, so the number sign of
  // &#x27; is escaped too: a Markdown renderer then shows an apostrophe as
  // the literal text &#x27;, which is safe and still says what it was.
  const std::string escaped = html_escape(truncate_for_review(collapse_white_space(text)));
  const std::size_t marker = place == MarkdownPlace::LineStart ? leading_list_marker(escaped) : std::string_view::npos;
  std::string out;
  out.reserve(escaped.size() + escaped.size() / 8);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (markdown_special(c) || i == marker) out += '\\';
    break_autolink(escaped, i, out);
    out += c;
  }
  return out;
}

std::string render_segments_html(const std::vector<ReviewSegment>& segments) {
  std::string out;
  for (const ReviewSegment& s : segments) {
    out += s.kind == ReviewSegment::Kind::Literal ? s.text : html_escape(s.text);
  }
  return out;
}

std::string render_segments_markdown(const std::vector<ReviewSegment>& segments) {
  std::string out;
  for (const ReviewSegment& s : segments) {
    out += s.kind == ReviewSegment::Kind::Literal ? s.text : markdown_escape(s.text);
  }
  return out;
}

void write_json_string_ascii(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = text::next_code_point(text, i);
    if (const char letter = json::short_escape_letter(cp)) {
      out += '\\';
      out += letter;
    } else if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      write_utf16_escape(cp, out);
    } else {
      const std::uint32_t v = cp - 0x10000;
      write_utf16_escape(0xD800 + (v >> 10), out);
      write_utf16_escape(0xDC00 + (v & 0x3FF), out);
    }
  }
  out += '"';
}

void pretty_json_ascii(const json::Value& value, std::uint64_t depth, std::string& out) {
  const json::Layout layout{
      .pretty = true,
      .write_string = [](std::string& to, std::string_view text) { write_json_string_ascii(text, to); },
  };
  json::write_laid_out(out, value, layout, depth);
}

}  // namespace cw::review
