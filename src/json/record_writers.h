// Two more writers with the calls of the canonical writer
// (json/canonical.h), so that a record's members are listed once, in a
// function template over its writer, for each form the record takes:
//
//  - CompactJsonWriter: compact JSON text, members in the order they are
//    written, integers as their decimal digits;
//  - ValueWriter: a json::Value (whose objects keep their members in the
//    byte order of the names), integers exact.
//
// Calls: begin_object(), per member member(name), its value, end_value(),
// then end_object(); begin_array(), the elements, end_array(); the scalars
// write_null, write_bool, write_string, write_u64, write_value; and the
// whole-member calls of json/member_calls.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/member_calls.h"
#include "json/value.h"

namespace cw::json {

class CompactJsonWriter : public MemberCalls<CompactJsonWriter> {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void member(std::string_view name);
  void end_value() {}

  void write_null() { scalar("null"); }
  void write_bool(bool b) { scalar(b ? "true" : "false"); }
  void write_string(std::string_view s);
  void write_u64(std::uint64_t n) { scalar(std::to_string(n)); }
  void write_value(const Value& value);

  std::string take() { return std::move(out_); }

 private:
  // Before a value: its member name was written, or it is an element (after
  // a comma unless it is the first of its array), or it is the document.
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void scalar(std::string_view text) {
    before_value();
    out_ += text;
  }

  std::string out_;
  std::vector<bool> empty_;  // per open object or array: nothing in it yet
  bool after_name_ = false;
};

class ValueWriter : public MemberCalls<ValueWriter> {
 public:
  void begin_object() { open_.push_back(Value::object()); }
  void end_object() { close(); }
  void begin_array() { open_.push_back(Value::array()); }
  void end_array() { close(); }
  void member(std::string_view name) { names_.emplace_back(name); }
  void end_value() {}

  void write_null() { place(Value::null()); }
  void write_bool(bool b) { place(Value::boolean(b)); }
  void write_string(std::string_view s) { place(Value::string(std::string(s))); }
  void write_u64(std::uint64_t n) { place(Value::number(n)); }
  void write_value(const Value& value) { place(value); }

  Value take() { return std::move(done_); }

 private:
  void close();
  // Into the innermost open array or object (under the pending member
  // name), or as the finished document.
  void place(Value value);

  std::vector<Value> open_;
  std::vector<std::string> names_;
  Value done_;
};

}  // namespace cw::json
