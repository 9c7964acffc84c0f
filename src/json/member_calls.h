// The whole-member calls of the record writers (the canonical writer, the
// compact text writer and the value writer), built once over the calls
// every writer has: member(name), a value, end_value(); begin_object() and
// end_object(); begin_array() and end_array(); the scalar writes.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/value.h"
#include "lib/digest.h"
#include "lib/resource.h"

namespace cw::json {

template <class Writer>
class MemberCalls {
 public:
  void string_member(std::string_view name, std::string_view value) {
    self().member(name);
    self().write_string(value);
    self().end_value();
  }
  void u64_member(std::string_view name, std::uint64_t value) {
    self().member(name);
    self().write_u64(value);
    self().end_value();
  }
  void bool_member(std::string_view name, bool value) {
    self().member(name);
    self().write_bool(value);
    self().end_value();
  }
  void digest32_member(std::string_view name, const Digest32& digest) {
    self().member(name);
    self().write_digest32(digest.data());
    self().end_value();
  }
  void value_member(std::string_view name, const Value& value) {
    self().member(name);
    self().write_value(value);
    self().end_value();
  }
  // The member `name` holding an object whose members `write_members`
  // writes.
  template <class WriteMembers>
  void object_member(std::string_view name, WriteMembers&& write_members) {
    self().member(name);
    self().begin_object();
    write_members();
    self().end_object();
    self().end_value();
  }
  // The member `name` holding the four limits as an object.
  void limits_member(std::string_view name, const ResourceLimits& limits) {
    object_member(name, [&] {
      u64_member("max_memory_bytes", limits.max_memory_bytes);
      u64_member("max_temp_bytes", limits.max_temp_bytes);
      u64_member("max_output_records", limits.max_output_records);
      u64_member("max_samples", limits.max_samples);
    });
  }
  // A 32-byte digest as an array of 32 integers.
  void write_digest32(const std::uint8_t* bytes) {
    self().begin_array();
    for (int i = 0; i < 32; ++i) self().write_u64(bytes[i]);
    self().end_array();
  }

 private:
  Writer& self() { return static_cast<Writer&>(*this); }
};

}  // namespace cw::json
