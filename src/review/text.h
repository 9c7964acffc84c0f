// Text functions of the review pages: the display text of a JSON value, the
// truncation of long values, escaping for HTML and for one line of Markdown,
// and the pretty ASCII-only JSON that the HTML page shows the contract in.
//
// Everything that comes from the input documents or from the caller reaches
// the output through one of the escapes here; fixed texts of the pages are
// written as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace cw::review {

// One piece of review text: a Literal is the system's own text and is
// written unchanged; a Value came from the inputs and is escaped for the
// output format.
struct ReviewSegment {
  enum class Kind : std::uint8_t { Literal, Value };
  Kind kind;
  std::string text;

  static ReviewSegment literal(std::string text) { return {Kind::Literal, std::move(text)}; }
  static ReviewSegment value(std::string text) { return {Kind::Value, std::move(text)}; }
};

// Values longer than this many characters are cut and marked.
inline constexpr std::size_t kReviewMaxChars = 1000;

// null "None", booleans "True"/"False", a number as the text it was read
// in, a string unquoted and unescaped, an array or object as compact JSON.
std::string json_scalar_text(const json::Value& value);

// The text unchanged when it has at most 1000 characters (Unicode scalar
// values, not bytes); otherwise its first 1000 characters and "… (see JSON)".
std::string truncate_for_review(std::string_view text);

// `"` `&` `'` `<` `>` as &quot; &amp; &#x27; &lt; &gt;, and each
// bidirectional embedding, override or isolate control (U+202A..U+202E,
// U+2066..U+2069) as the visible text <U+XXXX> (escaped, so &lt;U+202E&gt;),
// since it would reorder the text around it; nothing else changes.
std::string html_escape(std::string_view text);
// html_escape of truncate_for_review.
std::string html_escape_copy(std::string_view text);

// Where a Markdown value is written: inside a line, or first on a line or
// in a list item, where a leading "1. " or "- " would open a list.
enum class MarkdownPlace : std::uint8_t { InLine, LineStart };

// Safe inside one line of Markdown: white space runs (line breaks included)
// become one space and the ends are trimmed, the text is truncated and
// HTML-escaped, every Markdown punctuation character that could start
// emphasis, a link, a heading, a table cell, code or an escape gets a
// backslash, and URLs, www. texts and e-mail addresses are kept from
// becoming links; at a LineStart a leading list marker is escaped too. The
// result can neither break its line nor open a list, a link or an HTML
// element.
std::string markdown_escape(std::string_view text, MarkdownPlace place = MarkdownPlace::InLine);

std::string render_segments_html(const std::vector<ReviewSegment>& segments);
std::string render_segments_markdown(const std::vector<ReviewSegment>& segments);

// Appends the value as indented JSON (two spaces per level, ": " after
// names, no line feed after the outermost value), every string ASCII-only.
void pretty_json_ascii(const json::Value& value, std::uint64_t depth, std::string& out);
// Appends the text as a quoted JSON string of ASCII characters only:
// controls, DEL and every non-ASCII character as \uXXXX escapes (UTF-16
// units, so characters above U+FFFF become two escapes).
void write_json_string_ascii(std::string_view text, std::string& out);

}  // namespace cw::review
