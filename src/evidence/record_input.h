// The strict readers of the records that come back into the system
// (evidence, receipts) read the same documents from JSON text and from an
// already parsed JSON value. The two inputs below offer one set of
// operations, so each record reader is written once, as a template over
// its input:
//
//  - TextInput pulls the document from its text: a member met twice is
//    refused (also inside the values that a record takes whole or passes
//    over, as "duplicate field `{path}`"), an array element too many is
//    "trailing characters", and every message ends with
//    " at line {} column {}";
//  - ValueInput walks a parsed value (whose objects hold each name once, in
//    byte order): an element too many is "invalid length {n}, expected fewer
//    elements in array", and messages carry no position.
//
// Both describe an unexpected value in the words of these readers: "unit
// value" for null, "boolean `true`", "number", "string \"x\"", "sequence",
// "map".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "lib/digest.h"
#include "lib/error.h"
#include "lib/resource.h"

namespace cw::records {

enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, Other };

class TextInput {
 public:
  explicit TextInput(std::string_view text) : reader_(text, json::RepeatedNames::Refuse) {}

  Token peek();
  [[noreturn]] void fail(const json::ReaderError& error) const { reader_.fail_here(error); }
  // "invalid type: {found}, expected {expected}" for the next value.
  [[noreturn]] void fail_type(std::string_view expected);

  bool read_bool();
  std::string read_string();
  std::uint64_t read_u64(std::string_view expected = json::kExpectU64);
  std::uint8_t read_u8();
  json::Value read_value() { return reader_.read_value(); }
  ResourceLimits read_limits();
  // A string naming a variant, or an object whose one member is named by a
  // variant and holds null.
  std::size_t read_enum(std::span<const std::string_view> variants);

  void begin_object() { reader_.begin_object(); }
  bool next_member(std::string& name) { return reader_.next_member(name); }
  void skip_value() { reader_.skip_value(); }
  void begin_array() { reader_.begin_array(); }
  bool next_element() { return reader_.next_element(); }
  // After `taken` elements: the array must end here.
  void end_array(std::size_t /*taken*/) { reader_.end_array(); }
  // Only white space may follow the document.
  void finish() { reader_.finish(); }

 private:
  json::TextReader reader_;
};

class ValueInput {
 public:
  explicit ValueInput(const json::Value& root) : current_(&root) {}

  Token peek() const;
  [[noreturn]] void fail(const json::ReaderError& error) const { throw error; }
  [[noreturn]] void fail_type(std::string_view expected) const;

  bool read_bool() const;
  std::string read_string() const;
  std::uint64_t read_u64(std::string_view expected = json::kExpectU64) const;
  std::uint8_t read_u8() const;
  json::Value read_value() const { return *current_; }
  ResourceLimits read_limits() const;
  std::size_t read_enum(std::span<const std::string_view> variants) const;

  void begin_object() { frames_.push_back(Frame{current_, 0}); }
  bool next_member(std::string& name);
  void skip_value() {}
  void begin_array() { frames_.push_back(Frame{current_, 0}); }
  bool next_element();
  void end_array(std::size_t taken);
  void finish() {}

 private:
  struct Frame {
    const json::Value* container;
    std::size_t next;
  };
  // The next entry of the innermost container's `entries`; at their end,
  // the container is left (it becomes the current value) and nullptr.
  template <class Entries>
  const typename Entries::value_type* next_of(const Entries& entries) {
    Frame& frame = frames_.back();
    if (frame.next == entries.size()) {
      current_ = frame.container;
      frames_.pop_back();
      return nullptr;
    }
    return &entries[frame.next++];
  }

  const json::Value* current_;
  std::vector<Frame> frames_;
};

// ---- record readers shared by both inputs ----------------------------------

inline std::size_t member_index(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

// A record named `record` ("struct {record}") with the members `names`, in
// declaration order, from its object form (every member exactly once, no
// other member) or its array form (the values in declaration order).
// `read_member(i)` reads the value of member i from the input.
template <class In, class ReadMember>
void read_struct(In& in, std::string_view record, std::span<const std::string_view> names, ReadMember&& read_member) {
  const Token token = in.peek();
  if (token == Token::Object) {
    in.begin_object();
    std::vector<bool> seen(names.size(), false);
    std::string name;
    while (in.next_member(name)) {
      const std::size_t i = member_index(names, name);
      if (i == names.size()) in.fail(json::unknown_field(name, names));
      if (seen[i]) in.fail(json::duplicate_field(names[i]));
      read_member(i);
      seen[i] = true;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!seen[i]) in.fail(json::missing_field(names[i]));
    }
    return;
  }
  if (token == Token::Array) {
    in.begin_array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!in.next_element()) {
        in.fail(json::invalid_length(
            i, "struct " + std::string(record) + " with " + std::to_string(names.size()) + " elements"));
      }
      read_member(i);
    }
    in.end_array(names.size());
    return;
  }
  in.fail_type("struct " + std::string(record));
}

inline constexpr std::string_view kExpectDigest32 = "an array of length 32";

// A 32-byte digest: an array of exactly 32 integers from 0 to 255.
template <class In>
Digest32 read_digest32(In& in) {
  if (in.peek() != Token::Array) in.fail_type(kExpectDigest32);
  Digest32 out{};
  in.begin_array();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!in.next_element()) in.fail(json::invalid_length(i, kExpectDigest32));
    out[i] = in.read_u8();
  }
  in.end_array(out.size());
  return out;
}

// ---- members read by their type --------------------------------------------

// Reads the current value into `field` by the field's type. A callable
// reads the value itself (a nested record, an enum, a fixed schema name).
template <class In>
void read_field(In& in, bool& field) {
  field = in.read_bool();
}
template <class In>
void read_field(In& in, std::uint64_t& field) {
  field = in.read_u64();
}
template <class In>
void read_field(In& in, std::string& field) {
  field = in.read_string();
}
template <class In>
void read_field(In& in, Digest32& field) {
  field = read_digest32(in);
}
template <class In>
void read_field(In& in, ResourceLimits& field) {
  field = in.read_limits();
}
template <class In>
void read_field(In& in, json::Value& field) {
  field = in.read_value();
}
template <class In, class Read>
requires std::invocable<Read&>
void read_field(In&, Read& read) { read(); }

// Reads the value of member i into the i-th of `fields`.
template <class In, class... Fields>
void read_field_at(In& in, std::size_t i, Fields&&... fields) {
  std::size_t k = 0;
  ((k++ == i ? read_field(in, fields) : void()), ...);
}

// A record (as read_struct reads it) whose members `names` are read into
// `fields`, one field per name in the same order.
template <class In, std::size_t N, class... Fields>
void read_fields(In& in, std::string_view record, const std::array<std::string_view, N>& names, Fields&&... fields) {
  static_assert(N == sizeof...(Fields), "one field per member name");
  read_struct(in, record, names, [&](std::size_t i) { read_field_at(in, i, fields...); });
}

// A reader failure as the engine error that carries it.
inline EngineError json_error(const json::ReaderError& error) {
  return EngineError::json(error.message(), error.line(), error.column());
}

// What `read` returns; a reader failure in it is thrown as the engine error
// that carries it.
template <class Read>
auto with_engine_error(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const json::ReaderError& e) {
    throw json_error(e);
  }
}

// A whole document read by `read_record` (a template over the input) from
// its text, which holds nothing else but white space, or from its value.
template <class ReadRecord>
auto read_text_document(std::string_view text, ReadRecord&& read_record) {
  TextInput in(text);
  auto record = read_record(in);
  in.finish();
  return record;
}
template <class ReadRecord>
auto read_value_document(const json::Value& value, ReadRecord&& read_record) {
  ValueInput in(value);
  return read_record(in);
}

}  // namespace cw::records
