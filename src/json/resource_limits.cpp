/*
 * Writes ResourceLimits as the "resources" member and reads it back from a parsed value or
 * straight from text. Both readers accept an object or a four-element array, require all four
 * members and refuse unknown names. The text reader also refuses a repeated name, which a parsed
 * value can no longer show.
 */
#include "json/resource_limits.h"

#include <array>
#include <optional>
#include <string_view>

#include "json/read.h"
#include "json/text_reader.h"

namespace cw {
namespace {

// The array form reads its elements in this order.
constexpr std::array<std::string_view, 4> kLimitNames = {"max_memory_bytes", "max_temp_bytes", "max_output_records",
                                                         "max_samples"};
constexpr std::string_view kLimitsStruct = "struct ResourceLimits";
constexpr std::string_view kLimitsArrayLength = "struct ResourceLimits with 4 elements";

// Only max_samples, at index 3, is judged with the expected text "usize"; the other three use
// "u64".
std::string_view limit_expected(std::size_t index) { return index == 3 ? "usize" : "u64"; }

std::optional<std::size_t> limit_index(std::string_view name) {
  for (std::size_t i = 0; i < kLimitNames.size(); ++i)
    if (kLimitNames[i] == name) return i;
  return std::nullopt;
}

ResourceLimits limits_of(const std::array<std::uint64_t, 4>& f) { return ResourceLimits{f[0], f[1], f[2], f[3]}; }

}  // namespace

void resource_limits_to_value(json::Value& object, const ResourceLimits& limits) {
  // The caller must pass an object; anything else is an internal fault, not a reader error.
  if (!object.is_object()) internal_fault("resource limits written into a value that is not an object");
  json::Value r = json::Value::object();
  r.set("max_memory_bytes", json::Value::number(limits.max_memory_bytes));
  r.set("max_temp_bytes", json::Value::number(limits.max_temp_bytes));
  r.set("max_output_records", json::Value::number(limits.max_output_records));
  r.set("max_samples", json::Value::number(limits.max_samples));
  object.set("resources", std::move(r));
}

ResourceLimits resource_limits_from_value(const json::Value& value) {
  std::array<std::uint64_t, 4> fields{};
  // Each reader captures `fields` by reference and writes its slot when read_record calls it.
  auto field = [&](std::size_t i) {
    return json::Field{kLimitNames[i], json::Presence::Required,
                       [&fields, i](const json::Value& v) { fields[i] = json::read_u64(v, limit_expected(i)); }};
  };
  json::read_record(value, "ResourceLimits", {field(0), field(1), field(2), field(3)});
  return limits_of(fields);
}

ResourceLimits resource_limits_from_json_text(json::TextReader& reader) {
  std::array<std::uint64_t, 4> fields{};
  switch (reader.peek()) {
    case json::TextReader::Token::Object: {
      reader.begin_object();
      // Repeats are caught here because the text reader sees every occurrence of a name.
      std::array<bool, 4> seen{};
      std::string name;
      while (reader.next_member(name)) {
        auto index = limit_index(name);
        // fail_here throws, so *index is only used for a known name.
        if (!index) reader.fail_here(json::unknown_field(name, kLimitNames));
        if (seen[*index]) reader.fail_here(json::duplicate_field(kLimitNames[*index]));
        fields[*index] = reader.read_u64(limit_expected(*index));
        seen[*index] = true;
      }
      // Missing members are only checked after the whole object. The first absent one in
      // declaration order is named: an object holding only max_memory_bytes fails with "missing
      // field `max_temp_bytes`".
      for (std::size_t i = 0; i < seen.size(); ++i)
        if (!seen[i]) reader.fail_here(json::missing_field(kLimitNames[i]));
      return limits_of(fields);
    }
    case json::TextReader::Token::Array: {
      reader.begin_array();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Reports how many elements were found: [1,2] fails with "invalid length 2, expected
        // struct ResourceLimits with 4 elements".
        if (!reader.next_element()) reader.fail_here(json::invalid_length(i, kLimitsArrayLength));
        fields[i] = reader.read_u64(limit_expected(i));
      }
      // A fifth element is text after the end of the record.
      reader.end_array();
      return limits_of(fields);
    }
    default: reader.fail_invalid_type(kLimitsStruct);
  }
}

ResourceLimits resource_limits_from_json_text(std::string_view text) {
  json::TextReader reader(text);
  ResourceLimits limits = resource_limits_from_json_text(reader);
  // Anything after the record, other than blanks, fails as trailing characters.
  reader.finish();
  return limits;
}

}  // namespace cw
