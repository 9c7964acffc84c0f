// Canonical JSON writer. The random documents and their expected bytes were
// produced with the PyPI `rfc8785` package (an independent implementation)
// from the same documents written by Python's json module
// (scripts/gen_canonical_cases.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json/canonical.h"
#include "json/parse.h"
#include "json/value.h"
#include "lib/error.h"

namespace {

using cw::json::Value;

// Parses the text with the JSON reader and writes the result in canonical form.
std::string canon(std::string_view text) { return cw::canonical_json_bytes(cw::json::parse(text)); }

struct Case {
  const char* input;
  const char* expected;
};

// The table body comes from the included file; each entry pairs an input with its expected
// canonical bytes.
const Case kRfc8785Cases[] = {
#include "json_canonical_cases.inc"
};

TEST(CanonicalJson, MatchesRfc8785OnRandomDocuments) {
  for (const auto& c : kRfc8785Cases) {
    EXPECT_EQ(canon(c.input), c.expected) << c.input;
    // Writing the output again gives the same bytes.
    EXPECT_EQ(canon(c.expected), c.expected);
  }
}

// Members are sorted at every level while array order is kept. Numbers are reduced to the nearest
// double and printed in shortest form, so 9007199254740993 becomes 9007199254740992, 1e-400
// underflows to 0, and 1e21 switches to exponent form with an explicit plus sign.
TEST(CanonicalJson, FixedDocuments) {
  const Case cases[] = {
      {R"({"b":1,"a":[3,1,2]})", R"({"a":[3,1,2],"b":1})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"([{},[],[[]],{"a":{}}])", R"([{},[],[[]],{"a":{}}])"},
      // U+1F600 sorts before U+E000 by UTF-16 code units, after it by bytes.
      {"{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}", "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
      {R"({"schema_digest":1,"schema":2})", R"({"schema":2,"schema_digest":1})"},
      {R"(["\u0007","\u001f","\t","/","\u00e9","\u007f"])",
       "[\"\\u0007\",\"\\u001f\",\"\\t\",\"/\",\"\xC3\xA9\",\"\x7F\"]"},
      {R"(["\"\\","\b\f\n\r"])", R"(["\"\\","\b\f\n\r"])"},
      {R"([1.50,1E2,-0,0.000001,0.0000001,1e21,100000000000000000000000,9007199254740993,1e-400])",
       R"([1.5,100,0,0.000001,1e-7,1e+21,1e+23,9007199254740992,0])"},
      {R"([1.5e-7,123456789012345678901,1e20,0.1,-5e-324,1.7976931348623157e308])",
       R"([1.5e-7,123456789012345680000,100000000000000000000,0.1,-5e-324,1.7976931348623157e+308])"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.input), c.expected) << c.input;
  // Number texts the JSON reader refuses still have a canonical form.
  Value loose = Value::array();
  // Value::number holds any text, so these reach the writer without passing through the reader.
  for (const char* text : {"5.", ".5", "-.5e1", "-0"}) loose.push(Value::number(text));
  EXPECT_EQ(cw::canonical_json_bytes(loose), R"([5,0.5,-5,0])");
}

// Texts that overflow to infinity and texts that are not numbers at all fail with two distinct
// messages.
TEST(CanonicalJson, NumberFailures) {
  for (const char* bad : {"1e400", "-1e400", "1e999999999999999999999"}) {
    try {
      cw::canonical_json_bytes(Value::number(bad));
      FAIL() << bad;
    } catch (const cw::CanonicalJsonError& e) {
      EXPECT_STREQ(e.what(), "NaN and +/-Infinity are not permitted in JSON");
    }
  }
  for (const char* bad : {"abc", "", "1e", "--1", "1.2.3", "0x10"}) {
    try {
      cw::canonical_json_bytes(Value::number(bad));
      FAIL() << bad;
    } catch (const cw::CanonicalJsonError& e) {
      EXPECT_STREQ(e.what(), "Cannot parse str to f64");
    }
  }
  // The InvalidReceipt wrapper keeps the writer's message as display text.
  try {
    cw::canonical_json_string(Value::number("1e400"));
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::ReceiptInvalid);
    EXPECT_EQ(e.display(), "NaN and +/-Infinity are not permitted in JSON");
  }
}

// Members are written out of order, z before a and rows before digest, and are emitted sorted. u64
// values pass through doubles, so 2^64 - 1 prints as 18446744073709552000. A 32-byte digest
// becomes an array of 32 numbers.
TEST(CanonicalJson, RecordWriting) {
  cw::CanonicalJsonWriter w;
  w.begin_object();
  w.member("rows");
  w.write_u64(18446744073709551615ull);
  w.end_value();
  w.member("exact");
  w.write_u64(9007199254740993ull);
  w.end_value();
  w.member("digest");
  std::uint8_t zeros[32] = {};
  w.write_digest32(zeros);
  w.end_value();
  w.member("nested");
  w.begin_object();
  w.member("z");
  w.begin_array();
  w.write_string("x");
  w.begin_object();
  w.end_object();
  w.write_bool(false);
  w.end_array();
  w.end_value();
  w.member("a");
  w.write_null();
  w.end_value();
  w.end_object();
  w.end_value();
  w.end_object();
  std::string zeros_text = "[0";
  for (int i = 1; i < 32; ++i) zeros_text += ",0";
  zeros_text += "]";
  EXPECT_EQ(w.take(), "{\"digest\":" + zeros_text +
                          ",\"exact\":9007199254740992,\"nested\":{\"a\":null,\"z\":[\"x\",{},false]},"
                          "\"rows\":18446744073709552000}");
}

// The reader keeps the last of repeated names, but the writer keeps the first.
TEST(CanonicalJson, EqualNamesKeepTheFirstMember) {
  cw::CanonicalJsonWriter w;
  w.begin_object();
  w.member("k");
  w.write_u64(1);
  w.end_value();
  w.member("k");
  w.write_u64(2);
  w.end_value();
  w.end_object();
  EXPECT_EQ(w.take(), R"({"k":1})");
}

// Exponent form is used from 1e21 upward and below 1e-6. 2^64 prints its shortest digits followed
// by zeros.
TEST(CanonicalJson, FloatFormatting) {
  struct F {
    double d;
    const char* text;
  };
  const F cases[] = {{0.0, "0"},         {-0.0, "0"},     {1.0, "1"},
                     {-1.5, "-1.5"},     {1e21, "1e+21"}, {1e20, "100000000000000000000"},
                     {1e-6, "0.000001"}, {1e-7, "1e-7"},  {123e-20, "1.23e-18"},
                     {4.35, "4.35"},     {0.3, "0.3"},    {18446744073709551616.0, "18446744073709552000"}};
  for (const auto& c : cases) EXPECT_EQ(cw::canonical_format_f64(c.d), c.text);
}

}  // namespace
