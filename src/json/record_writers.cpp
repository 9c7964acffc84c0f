/*
 * Gives the two writers declared in the header their bodies. CompactJsonWriter appends text and
 * keeps one flag per open object or array saying whether anything was written in it yet, which
 * decides each comma. ValueWriter keeps a stack of open containers and a stack of member names
 * waiting for their values.
 */
#include "json/record_writers.h"

#include "json/write.h"

namespace cw::json {

void CompactJsonWriter::member(std::string_view name) {
  // Commas go before every member name except the first of its object.
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  json::write_string(out_, name);
  out_ += ':';
  after_name_ = true;
}

void CompactJsonWriter::write_string(std::string_view s) {
  before_value();
  json::write_string(out_, s);
}

void CompactJsonWriter::write_value(const Value& value) {
  before_value();
  write_compact(out_, value);
}

void CompactJsonWriter::before_value() {
  // A value right after its name follows the colon with no comma.
  if (after_name_) {
    after_name_ = false;
  } else if (!empty_.empty()) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
  }
}

void CompactJsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  empty_.push_back(true);
}

void CompactJsonWriter::close(char bracket) {
  out_ += bracket;
  empty_.pop_back();
}

void ValueWriter::close() {
  Value finished = std::move(open_.back());
  open_.pop_back();
  place(std::move(finished));
}

void ValueWriter::place(Value value) {
  if (open_.empty()) {
    done_ = std::move(value);
    return;
  }
  Value& container = open_.back();
  if (container.is_array()) {
    container.push(std::move(value));
    return;
  }
  // The name waiting here is the one the last member() call pushed, so each name is used once and
  // popped with its value.
  container.set(std::move(names_.back()), std::move(value));
  names_.pop_back();
}

}  // namespace cw::json
