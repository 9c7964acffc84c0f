// The JSON value model shared by every subsystem: object members held in
// ascending byte order of their names (one member per name), numbers held as
// their decimal text. Conversion of a number happens only where a reader
// asks for one.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cw::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;  // sorted ascending by name bytes, unique names

class Value {
 public:
  // GCC's -Wshadow takes the scoped enumerators Array and Object for declarations
  // that hide json's aliases of the same names; they hide nothing, being
  // reached only through their enum's name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
#pragma GCC diagnostic pop

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v(Kind::Bool);
    v.bool_ = b;
    return v;
  }
  // `text` must already be a valid JSON number text.
  static Value number(std::string text) {
    Value v(Kind::Number);
    v.text_ = std::move(text);
    return v;
  }
  static Value number(std::uint64_t n) { return number(std::to_string(n)); }
  static Value number(std::int64_t n) { return number(std::to_string(n)); }
  // A 64-bit float as its shortest round-trip text, which always carries a
  // fraction or an exponent ("1.0", "-2.5", "1e-6"), so that readers take
  // it back as a float; null when the float is not finite.
  static Value float64(double x);
  static Value string(std::string s) {
    Value v(Kind::String);
    v.text_ = std::move(s);
    return v;
  }
  static Value array(json::Array items = {});
  static Value object() { return Value(Kind::Object); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  const std::string& number_text() const { return text_; }
  const std::string& as_string() const { return text_; }
  std::string& as_string() { return text_; }
  const json::Array& items() const { return items_; }
  json::Array& items() { return items_; }
  const json::Object& members() const { return members_; }
  json::Object& members() { return members_; }

  // Object access. find returns nullptr when absent.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // Insert or replace, keeping the byte order of names.
  void set(std::string name, Value value);
  bool erase(std::string_view name);
  // Array append.
  void push(Value value) { items_.push_back(std::move(value)); }

  bool operator==(const Value& other) const;

 private:
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  json::Array items_;
  json::Object members_;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member& o) const { return name == o.name && value == o.value; }
};

inline Value Value::array(json::Array items) {
  Value v(Kind::Array);
  v.items_ = std::move(items);
  return v;
}

// A reader error: the message, and a position only for failures in JSON
// text (line 0 = no position). display() appends " at line {} column {}".
class ReaderError : public std::exception {
 public:
  explicit ReaderError(std::string message, std::uint64_t line = 0, std::uint64_t column = 0)
      : message_(std::move(message)), line_(line), column_(column), display_(make_display()) {}
  const std::string& message() const { return message_; }
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string make_display() const {
    if (line_ == 0) return message_;
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }
  std::string message_;
  std::uint64_t line_, column_;
  std::string display_;
};

}  // namespace cw::json
