/*
 * Writes Values as JSON text, either indented or on one line, and predicts the length of a quoted
 * string without building it. write_laid_out recurses through arrays and objects, writing numbers
 * as their stored text and each string and member name through the layout's string writer.
 * write_string and string_literal_length use the same escape test, so the length matches what
 * write_string appends.
 */
#include "json/write.h"

namespace cw::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Runs of other bytes are copied whole, including bytes of 0x80 and above, which pass through
    // unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    out += '\\';
    if (const char letter = short_escape_letter(c)) {
      out += letter;
    } else {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

std::uint64_t string_literal_length(std::string_view text) {
  std::uint64_t n = 2 + text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    n += short_escape_letter(c) != 0 ? 1 : 5;
  }
  return n;
}

void write_laid_out(std::string& out, const Value& v, const Layout& layout, std::uint64_t depth) {
  // Before each entry of a container and before its close: a new line
  // indented two spaces a level when pretty, nothing when compact.
  const auto line = [&](std::uint64_t level) {
    if (!layout.pretty) return;
    out += '\n';
    out.append(2 * level, ' ');
  };
  const auto container = [&](char open, const auto& entries, char close, const auto& write_entry) {
    out += open;
    if (!entries.empty()) {
      bool first = true;
      for (const auto& entry : entries) {
        if (!first) out += ',';
        first = false;
        line(depth + 1);
        write_entry(entry);
      }
      // Empty containers skip this step, so they print as [] or {} even when pretty.
      line(depth);
    }
    out += close;
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Number: out += v.number_text(); return;
    case Value::Kind::String: layout.write_string(out, v.as_string()); return;
    case Value::Kind::Array:
      return container('[', v.items(), ']', [&](const Value& item) { write_laid_out(out, item, layout, depth + 1); });
    case Value::Kind::Object:
      return container('{', v.members(), '}', [&](const Member& m) {
        layout.write_string(out, m.name);
        out += layout.pretty ? ": " : ":";
        write_laid_out(out, m.value, layout, depth + 1);
      });
  }
}

void write_compact(std::string& out, const Value& v) { write_laid_out(out, v, Layout{}); }

std::string to_string(const Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

}  // namespace cw::json
