/*
 * Implements both inputs of the record readers. TextInput forwards to a streaming
 * json::TextReader, checking the kind of the next token first so a wrong kind fails with the
 * shared "invalid type" wording at the reader's position. ValueInput walks a parsed json::Value:
 * current_ is the value under the cursor, and frames_ holds one entry per open container with the
 * index of its next entry, popped when the container is exhausted or its array is ended. Both
 * accept an enum as a variant string or as a one-member object holding null.
 */
#include "evidence/record_input.h"

#include "json/resource_limits.h"

namespace cw::records {

namespace {

// The expected-type word for the single bytes of a digest.
constexpr std::string_view kExpectU8 = "u8";

Token token_of(json::TextReader::Token t) {
  switch (t) {
    case json::TextReader::Token::Null: return Token::Null;
    case json::TextReader::Token::Bool: return Token::Bool;
    case json::TextReader::Token::Number: return Token::Number;
    case json::TextReader::Token::String: return Token::String;
    case json::TextReader::Token::Array: return Token::Array;
    case json::TextReader::Token::Object: return Token::Object;
    case json::TextReader::Token::Other: return Token::Other;
  }
  return Token::Other;
}

json::ReaderError single_key() { return json::invalid_value("map", json::kExpectSingleKey); }

}  // namespace

// ---- TextInput ----------------------------------------------------------------

Token TextInput::peek() { return token_of(reader_.peek()); }

void TextInput::fail_type(std::string_view expected) {
  const Token token = peek();
  // A container is described without being read: the position stays before
  // its bracket. A scalar is read to be described (and anything that is no
  // value fails as the reader fails there).
  if (token == Token::Array) reader_.fail_here(json::invalid_type("sequence", expected));
  if (token == Token::Object) reader_.fail_here(json::invalid_type("map", expected));
  const json::Value value = reader_.read_value();
  reader_.fail_here(json::invalid_type(json::describe_with_unit(value), expected));
}

bool TextInput::read_bool() {
  if (peek() != Token::Bool) fail_type(json::kExpectBool);
  return reader_.read_bool();
}

std::string TextInput::read_string() {
  if (peek() != Token::String) fail_type(json::kExpectString);
  return reader_.read_string();
}

std::uint64_t TextInput::read_u64(std::string_view expected) {
  if (peek() != Token::Number) fail_type(expected);
  return reader_.read_u64(expected);
}

std::uint8_t TextInput::read_u8() {
  if (peek() != Token::Number) fail_type(kExpectU8);
  // 255 is passed to the reader as the upper bound of the number; ValueInput::read_u8 checks the
  // same bound itself after reading.
  return static_cast<std::uint8_t>(reader_.read_u64(kExpectU8, 255));
}

ResourceLimits TextInput::read_limits() { return resource_limits_from_json_text(reader_); }

std::size_t TextInput::read_enum(std::span<const std::string_view> variants) {
  const Token token = peek();
  if (token == Token::String) {
    const std::string name = reader_.read_string();
    const std::size_t i = member_index(variants, name);
    if (i == variants.size()) fail(json::unknown_variant(name, variants));
    return i;
  }
  if (token == Token::Object) {
    reader_.begin_object();
    std::string name;
    // An empty object names no variant: it gets the same single-key error as an object with two
    // members.
    if (!reader_.next_member(name)) fail(single_key());
    const std::size_t i = member_index(variants, name);
    if (i == variants.size()) fail(json::unknown_variant(name, variants));
    // The variant's value must be null: {"x": null} is accepted when x is a variant, {"x": 1}
    // fails as an invalid type.
    if (peek() != Token::Null) fail_type(json::kExpectUnit);
    reader_.skip_value();
    if (reader_.next_member(name)) fail(single_key());
    return i;
  }
  // fail_type never returns, so no value is needed after it.
  fail_type(json::kExpectEnum);
}

// ---- ValueInput -----------------------------------------------------------------

Token ValueInput::peek() const {
  switch (current_->kind()) {
    case json::Value::Kind::Null: return Token::Null;
    case json::Value::Kind::Bool: return Token::Bool;
    case json::Value::Kind::Number: return Token::Number;
    case json::Value::Kind::String: return Token::String;
    case json::Value::Kind::Array: return Token::Array;
    case json::Value::Kind::Object: return Token::Object;
  }
  return Token::Other;
}

void ValueInput::fail_type(std::string_view expected) const {
  throw json::invalid_type(json::describe_with_unit(*current_), expected);
}

bool ValueInput::read_bool() const {
  if (!current_->is_bool()) fail_type(json::kExpectBool);
  return current_->as_bool();
}

std::string ValueInput::read_string() const {
  if (!current_->is_string()) fail_type(json::kExpectString);
  return current_->as_string();
}

std::uint64_t ValueInput::read_u64(std::string_view expected) const {
  if (!current_->is_number()) fail_type(expected);
  return json::read_u64(*current_, expected);
}

std::uint8_t ValueInput::read_u8() const {
  const std::uint64_t n = read_u64(kExpectU8);
  // The bound is checked after reading: 300 fails as an invalid value described as the integer
  // 300, with no position.
  if (n > 255) throw json::invalid_value(json::describe_integer(n), kExpectU8);
  return static_cast<std::uint8_t>(n);
}

ResourceLimits ValueInput::read_limits() const { return resource_limits_from_value(*current_); }

std::size_t ValueInput::read_enum(std::span<const std::string_view> variants) const {
  if (current_->is_string()) {
    const std::size_t i = member_index(variants, current_->as_string());
    if (i == variants.size()) throw json::unknown_variant(current_->as_string(), variants);
    return i;
  }
  if (current_->is_object()) {
    // Parsed objects cannot repeat a name, so counting members is enough: zero, or two or more, is
    // the single-key error.
    if (current_->members().size() != 1) throw single_key();
    const json::Member& member = current_->members()[0];
    const std::size_t i = member_index(variants, member.name);
    if (i == variants.size()) throw json::unknown_variant(member.name, variants);
    if (!member.value.is_null()) throw json::invalid_type(json::describe_with_unit(member.value), json::kExpectUnit);
    return i;
  }
  fail_type(json::kExpectEnum);
}

// Points current_ at the next member's value; at the end next_of pops the frame and current_
// becomes the object again, so the caller continues after it.
bool ValueInput::next_member(std::string& name) {
  const json::Member* member = next_of(frames_.back().container->members());
  if (member == nullptr) return false;
  name = member->name;
  current_ = &member->value;
  return true;
}

bool ValueInput::next_element() {
  const json::Value* item = next_of(frames_.back().container->items());
  if (item == nullptr) return false;
  current_ = item;
  return true;
}

// Reached after read_struct or read_digest32 took `taken` elements without meeting the end, so the
// frame is still open. Extra elements fail with the array's full size: a digest of 33 gives
// invalid length 33. Otherwise the frame is popped here, since next_of pops only on a call past
// the end.
void ValueInput::end_array(std::size_t taken) {
  const Frame& frame = frames_.back();
  const std::size_t size = frame.container->items().size();
  if (size > taken) throw json::invalid_length(size, json::kExpectFewer);
  current_ = frame.container;
  frames_.pop_back();
}

}  // namespace cw::records
