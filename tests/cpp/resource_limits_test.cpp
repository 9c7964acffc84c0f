/*
 * Tests reading and writing ResourceLimits as JSON through two readers. resource_limits_from_value
 * works on a parsed json::Value, while resource_limits_from_json_text reads from text or from a
 * TextReader standing inside a larger document. Both accept an object with the four named members
 * in any order, or an array of four numbers in fixed order. Anything else is rejected with a
 * json::ReaderError whose exact message is checked, and only the text reader reports a line and
 * column. The writer stores the limits under a resources member of the object given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/resource_limits.h"
#include "lib/resource.h"
#include "json/parse.h"
#include "json/text_reader.h"
#include "json/write.h"

namespace cw {
namespace {

// The expected-fields list in unknown-field messages follows declaration order, not the sorted
// order the writer uses.
const std::string kUnknownList = "one of `max_memory_bytes`, `max_temp_bytes`, `max_output_records`, `max_samples`";

TEST(ResourceLimitsJson, WriterOrderAndRoundTrip) {
  json::Value report = json::Value::object();
  // resources is preset so the writer is seen to replace an existing member, and valid shows that
  // the other members are kept.
  report.set("resources", json::Value::string("replaced"));
  report.set("valid", json::Value::boolean(true));
  const ResourceLimits defaults{536870912, 4294967296, 100000, 100};
  resource_limits_to_value(report, defaults);
  // Members come out sorted by name, so max_output_records and max_samples precede max_temp_bytes,
  // and resources precedes valid.
  EXPECT_EQ(json::to_string(report),
            R"({"resources":{"max_memory_bytes":536870912,"max_output_records":100000,"max_samples":100,)"
            R"("max_temp_bytes":4294967296},"valid":true})");
  EXPECT_EQ(resource_limits_from_value(*report.find("resources")), defaults);

  // Zero and the largest 64-bit value come back unchanged through both readers.
  const ResourceLimits extremes{0, 18446744073709551615ull, 1, 18446744073709551615ull};
  json::Value holder = json::Value::object();
  resource_limits_to_value(holder, extremes);
  EXPECT_EQ(resource_limits_from_value(*holder.find("resources")), extremes);
  EXPECT_EQ(resource_limits_from_json_text(json::to_string(*holder.find("resources"))), extremes);
}

TEST(ResourceLimitsJson, ObjectAndArrayFormsReadAlike) {
  const ResourceLimits expected{1, 2, 3, 4};
  // The array form takes the values in the order memory, temporary storage, output records,
  // samples, matching the fields of expected.
  for (const char* text : {R"({"max_memory_bytes": 1, "max_temp_bytes": 2, "max_output_records": 3, "max_samples": 4})",
                           R"({"max_samples":4,"max_output_records":3,"max_temp_bytes":2,"max_memory_bytes":1})",
                           "[1, 2, 3, 4]", " [1,2,3,4] "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(resource_limits_from_value(json::parse(text)), expected);
    EXPECT_EQ(resource_limits_from_json_text(text), expected);
  }
  EXPECT_EQ(resource_limits_from_value(json::parse(R"({"max_memory_bytes":1,"max_temp_bytes":2,)"
                                                   R"("max_output_records":3,"max_samples":18446744073709551615})"))
                .max_samples,
            18446744073709551615ull);
  // The integer -0 is 0, whichever reader meets it.
  for (const char* text : {"[-0, 2, 3, -0]", R"({"max_samples":-0,"max_output_records":3,"max_temp_bytes":2,)"
                                             R"("max_memory_bytes":-0})"}) {
    SCOPED_TRACE(text);
    const ResourceLimits zeros{0, 2, 3, 0};
    EXPECT_EQ(resource_limits_from_value(json::parse(text)), zeros);
    EXPECT_EQ(resource_limits_from_json_text(text), zeros);
  }
}

// One value-reader case: the input text and the exact message expected.
struct ValueCase {
  std::string text;
  std::string message;
};

TEST(ResourceLimitsJson, ValueReaderMessages) {
  // The value reader gives one message, invalid number, for any fractional, negative, exponent or
  // too-large number, while non-numbers name their type. In the array form, the first three places
  // expect u64 and the last usize.
  const std::vector<ValueCase> cases = {
      {R"({"max_memory_bytes":1,"max_output_records":3})", "missing field `max_temp_bytes`"},
      {R"({"max_memory_bytes":1,"max_temp_bytes":2,"max_output_records":3,"max_samples":4,"threads":8})",
       "unknown field `threads`, expected " + kUnknownList},
      {R"({"Max_samples":4})", "unknown field `Max_samples`, expected " + kUnknownList},
      // Members are visited in byte order of their names: the first wrong one wins.
      {R"({"zzz":1,"max_memory_bytes":"x"})", R"(invalid type: string "x", expected u64)"},
      {R"({"aaa":1,"max_memory_bytes":"x"})", "unknown field `aaa`, expected " + kUnknownList},
      {R"({"max_samples":1.0})", "invalid number"},
      {R"({"max_samples":-1})", "invalid number"},
      {R"({"max_samples":1e2})", "invalid number"},
      {R"({"max_samples":18446744073709551616})", "invalid number"},
      {R"({"max_samples":"5"})", R"(invalid type: string "5", expected usize)"},
      {R"({"max_temp_bytes":null})", "invalid type: null, expected u64"},
      {R"({"max_temp_bytes":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"max_temp_bytes":[1]})", "invalid type: sequence, expected u64"},
      {R"({"max_temp_bytes":{}})", "invalid type: map, expected u64"},
      {"[1,2,3]", "invalid length 3, expected struct ResourceLimits with 4 elements"},
      {"[]", "invalid length 0, expected struct ResourceLimits with 4 elements"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {R"(["x"])", R"(invalid type: string "x", expected u64)"},  // elements are read before the count
      {"[1,2,3,-4]", "invalid number"},
      {"[1,2,3,null]", "invalid type: null, expected usize"},
      {R"("x\"y")", R"(invalid type: string "x\"y", expected struct ResourceLimits)"},
      {"5", "invalid type: number, expected struct ResourceLimits"},
      {"null", "invalid type: null, expected struct ResourceLimits"},
      {"false", "invalid type: boolean `false`, expected struct ResourceLimits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      resource_limits_from_value(json::parse(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const json::ReaderError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.line(), 0u);  // no position for a parsed value
      // With no position, display is the message alone, without a position suffix.
      EXPECT_EQ(e.display(), c.message);
    }
  }
}

struct TextCase {
  std::string text;
  std::string message;
  std::uint64_t column;
};

TEST(ResourceLimitsJson, TextReaderMessagesAndPositions) {
  // Unlike the value reader, the text reader names what it met, reading an integer too large for
  // 64 bits as floating point. The column is where it failed: 30 for the duplicate is the closing
  // quote of the second max_samples, and 22 for the missing field is the closing brace.
  const std::vector<TextCase> cases = {
      {R"({"max_samples":1,"max_samples":2})", "duplicate field `max_samples`", 30},
      {R"({"threads":1})", "unknown field `threads`, expected " + kUnknownList, 10},
      {R"({"threads" : 1})", "unknown field `threads`, expected " + kUnknownList, 11},
      {R"({"max_memory_bytes":1})", "missing field `max_temp_bytes`", 22},
      {R"({"max_samples" 1})", "expected `:`", 16},
      {R"({"max_samples":-1})", "invalid value: integer `-1`, expected usize", 17},
      {R"({"max_samples":1.0})", "invalid type: floating point `1.0`, expected usize", 18},
      {R"({"max_samples":-0.0})", "invalid type: floating point `-0.0`, expected usize", 19},
      {R"({"max_samples":25e-1})", "invalid type: floating point `2.5`, expected usize", 20},
      {R"({"max_temp_bytes":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64", 38},
      {R"({"max_temp_bytes":1e400})", "number out of range", 23},
      {R"({"max_temp_bytes":01})", "invalid number", 20},
      {R"({"max_samples":"5"})", R"(invalid type: string "5", expected usize)", 18},
      {R"({"max_samples":null})", "invalid type: null, expected usize", 19},
      {R"({"max_samples":{}})", "invalid type: map, expected usize", 15},
      {R"({"max_samples":[4]})", "invalid type: sequence, expected usize", 15},
      {"[1,2,3]", "invalid length 3, expected struct ResourceLimits with 4 elements", 7},
      {"[]", "invalid length 0, expected struct ResourceLimits with 4 elements", 2},
      {"[1,2,3,4,5]", "trailing characters", 10},
      {"[1,2,3,4,]", "trailing comma", 10},
      {"[1,2,3,4", "EOF while parsing a list", 8},
      {"[1,2,3,4] x", "trailing characters", 11},
      {R"("x")", R"(invalid type: string "x", expected struct ResourceLimits)", 3},
      {"5", "invalid type: integer `5`, expected struct ResourceLimits", 1},
      {"-5", "invalid type: integer `-5`, expected struct ResourceLimits", 2},
      {"1.5", "invalid type: number, expected struct ResourceLimits", 3},
      {"true", "invalid type: boolean `true`, expected struct ResourceLimits", 4},
      {"nul", "EOF while parsing a value", 3},
      {"", "EOF while parsing a value", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      resource_limits_from_json_text(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const json::ReaderError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.line(), 1u);
      EXPECT_EQ(e.column(), c.column);
    }
  }
}

TEST(ResourceLimitsJson, TextReaderInsideALargerDocument) {
  const std::string text =
      "{\"operation\": \"check\",\n \"resources\": {\"max_memory_bytes\": 5,\n"
      "   \"max_temp_bytes\": 6, \"max_output_records\": 7, \"max_samples\": 8}, \"n\": [1]}";
  json::TextReader reader(text);
  reader.begin_object();
  std::string name;
  ResourceLimits got{};
  std::vector<std::string> names;
  while (reader.next_member(name)) {
    names.push_back(name);
    if (name == "resources") {
      // The limits reader is handed the TextReader at the resources value and consumes only that
      // value, so the loop goes on to the n member.
      got = resource_limits_from_json_text(reader);
    } else {
      reader.skip_value();
    }
  }
  // Reaching finish after n shows the loop walked every member in step, with nothing of the
  // resources value left unread.
  reader.finish();
  EXPECT_EQ(got, (ResourceLimits{5, 6, 7, 8}));
  EXPECT_EQ(names, (std::vector<std::string>{"operation", "resources", "n"}));

  // An error inside the member points into the larger text.
  const std::string bad = "{\"resources\":\n  {\"max_memory_bytes\": 5, \"max_memory_bytes\": 6}}";
  json::TextReader r2(bad);
  r2.begin_object();
  ASSERT_TRUE(r2.next_member(name));
  try {
    resource_limits_from_json_text(r2);
    ADD_FAILURE() << "accepted";
  } catch (const json::ReaderError& e) {
    EXPECT_EQ(e.display(), "duplicate field `max_memory_bytes` at line 2 column 44");
  }
}

}  // namespace
}  // namespace cw
