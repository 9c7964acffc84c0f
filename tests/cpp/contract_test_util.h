// Test helper: JSON text -> document value. Uses the engine's text parser
// when it is built in, else a small strict parser that is enough for the
// well-formed documents of the contract tests (members kept in byte order,
// last repeated name wins, numbers as written with -0 held as 0).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.h"

#if __has_include("json/parse.h")
#include "json/parse.h"
#define CW_TEST_HAVE_TEXT_PARSER 1
#endif

namespace cw::testing {

#ifdef CW_TEST_HAVE_TEXT_PARSER
inline json::Value parse_json(std::string_view text) { return json::parse(text); }
#else
class MiniJson {
 public:
  explicit MiniJson(std::string_view t) : t_(t) {}
  json::Value document() {
    json::Value v = value();
    ws();
    if (i_ != t_.size()) fail();
    return v;
  }

 private:
  [[noreturn]] void fail() { throw std::runtime_error("test JSON malformed at " + std::to_string(i_)); }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  bool lit(std::string_view w) {
    if (t_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::string str() {
    if (t_[i_] != '"') fail();
    ++i_;
    std::string out;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = t_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned cp = std::stoul(std::string(t_.substr(i_, 4)), nullptr, 16);
          i_ += 4;
          put_utf8(out, cp);
          break;
        }
        default: out += e;
      }
    }
    if (i_ >= t_.size()) fail();
    ++i_;
    return out;
  }
  json::Value value() {
    ws();
    if (i_ >= t_.size()) fail();
    char c = t_[i_];
    if (c == '{') {
      ++i_;
      json::Value o = json::Value::object();
      ws();
      if (lit("}")) return o;
      for (;;) {
        ws();
        std::string k = str();
        ws();
        if (!lit(":")) fail();
        o.set(std::move(k), value());
        ws();
        if (lit("}")) return o;
        if (!lit(",")) fail();
      }
    }
    if (c == '[') {
      ++i_;
      json::Value a = json::Value::array();
      ws();
      if (lit("]")) return a;
      for (;;) {
        a.push(value());
        ws();
        if (lit("]")) return a;
        if (!lit(",")) fail();
      }
    }
    if (c == '"') return json::Value::string(str());
    if (lit("true")) return json::Value::boolean(true);
    if (lit("false")) return json::Value::boolean(false);
    if (lit("null")) return json::Value::null();
    std::size_t s = i_;
    while (i_ < t_.size() && std::string_view("+-0123456789.eE").find(t_[i_]) != std::string_view::npos) ++i_;
    if (s == i_) fail();
    std::string num(t_.substr(s, i_ - s));
    if (num == "-0") num = "0";
    return json::Value::number(std::move(num));
  }
  std::string_view t_;
  std::size_t i_ = 0;
};
inline json::Value parse_json(std::string_view text) { return MiniJson(text).document(); }
#endif

}  // namespace cw::testing
