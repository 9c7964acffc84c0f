/*
 * Exercises the JSON reader and its compact writer. Accepted texts are parsed and written back
 * with to_string, and rejected texts must raise ReaderError with an exact message, line and
 * column. Numbers keep their source text apart from the integer -0, strings are decoded to UTF-8,
 * and object members come out sorted by the bytes of their names. The nesting limit, a large
 * object, and the round trip from writer back to reader are covered as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"

namespace cw::json {
namespace {

using namespace std::string_literals;

// A text to parse and the exact output expected when the parsed value is written back.
struct Accept {
  std::string text;
  std::string compact;  // the value written back with to_string
};

TEST(JsonParse, AcceptsStandardTexts) {
  const std::vector<Accept> cases = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "0"},  // the integer -0 is held as 0
      {"-0.0", "-0.0"},
      {"-0e0", "-0e0"},
      {"1.50", "1.50"},
      {"2E+5", "2E+5"},
      {"-1e-400", "-1e-400"},
      {"1e400", "1e400"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},
      {" \t\r\n1 \t\r\n", "1"},
      {"\"\"", "\"\""},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20AC")", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {R"("\ud83d\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\u001f\u007f")", "\"\\u001f\x7F\""},
      {R"("\uFFFF")", "\"\xEF\xBF\xBF\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", "\"\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"[-0, -0.0, 0e0, -5]", "[0,-0.0,0e0,-5]"},
      {R"( { "a" : [ true , false , null , 1 , -2.5e+3 , "x" ] } )", R"({"a":[true,false,null,1,-2.5e+3,"x"]})"},
      // Members in byte order of their names; a repeated name keeps its last value.
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"ab":1,"a":2,"B":3,"":4})", R"({"":4,"B":3,"a":2,"ab":1})"},
      {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"a":{"y":1,"x":2,"y":3}})", R"({"a":{"x":2,"y":3}})"},
      {R"({"k\u0041":1,"kA":2})", R"({"kA":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v;
    ASSERT_NO_THROW(v = parse(c.text));
    EXPECT_EQ(to_string(v), c.compact);
  }
}

TEST(JsonParse, ValueModel) {
  Value v = parse(R"({"n":1.0,"s":"x","l":[1,"2"],"o":{},"t":true,"z":null})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 6u);
  EXPECT_EQ(v.members()[0].name, "l");
  EXPECT_TRUE(v.find("n")->is_number());
  EXPECT_EQ(v.find("n")->number_text(), "1.0");
  EXPECT_TRUE(v.find("s")->is_string());
  EXPECT_TRUE(v.find("l")->items()[1].is_string());
  EXPECT_TRUE(v.find("o")->is_object());
  EXPECT_TRUE(v.find("t")->as_bool());
  EXPECT_TRUE(v.find("z")->is_null());
  EXPECT_EQ(parse("\"a\\u0000b\"").as_string(), "a\0b"s);
}

// A text the reader must refuse, with the expected message and the 1-based line and column.
struct Reject {
  std::string text;
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};

// Each text must throw ReaderError, and display must join the message and the position in one
// fixed sentence form.
void expect_rejects(const std::vector<Reject>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    try {
      Value v = parse(c.text);
      ADD_FAILURE() << "accepted, gives " << to_string(v);
    } catch (const ReaderError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_EQ(e.display(), c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
    }
  }
}

TEST(JsonParse, RejectsTruncatedText) {
  expect_rejects({
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"\n", "EOF while parsing a value", 2, 0},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"({"a":1)", "EOF while parsing an object", 1, 6},
      {R"({"a":1,)", "EOF while parsing a value", 1, 7},
      {R"("abc)", "EOF while parsing a string", 1, 4},
      {R"("\)", "EOF while parsing a string", 1, 2},
      {R"("\u12)", "EOF while parsing a string", 1, 5},
      {R"("\uD800)", "EOF while parsing a string", 1, 7},
      {R"("\uD800\)", "EOF while parsing a string", 1, 8},
      {"tru", "EOF while parsing a value", 1, 3},
      {"nul", "EOF while parsing a value", 1, 3},
      {"f", "EOF while parsing a value", 1, 1},
      {"\"\xE2\x82", "EOF while parsing a string", 1, 3},
  });
}

TEST(JsonParse, RejectsMalformedStructure) {
  expect_rejects({
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({"a":1,"b"})", "expected `:`", 1, 11},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"{'a':1}", "key must be a string", 1, 2},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"[1,\n2,\n]", "trailing comma", 3, 1},
      {"[,1]", "expected value", 1, 2},
      {"[1,,2]", "expected value", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"{}}", "trailing characters", 1, 3},
      {"[1]\n]", "trailing characters", 2, 1},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
  });
}

// A leading minus commits the reader to a number, so -Infinity is an invalid number at column 2,
// while Infinity, .5 and +1 do not start a value at all. 0x10 reads as 0 and then fails on the x
// as trailing characters.
TEST(JsonParse, RejectsBadLiteralsAndNumbers) {
  expect_rejects({
      {"trux", "expected ident", 1, 4},
      {"nulL", "expected ident", 1, 4},
      {"True", "expected value", 1, 1},
      {"x", "expected value", 1, 1},
      {"[x]", "expected value", 1, 2},
      {"'a'", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"Infinity", "expected value", 1, 1},
      {"-Infinity", "invalid number", 1, 2},
      {"/* c */ 1", "expected value", 1, 1},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"00", "invalid number", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"1.a", "invalid number", 1, 3},
      {"2. ", "invalid number", 1, 3},
      {"1ea", "invalid number", 1, 3},
      {"1e+-1", "invalid number", 1, 4},
      // A number cut short by the end of the text is malformed.
      {"-", "invalid number", 1, 1},
      {"[-", "invalid number", 1, 2},
      {"1.", "invalid number", 1, 2},
      {"1e", "invalid number", 1, 2},
      {"1.0e+", "invalid number", 1, 5},
      {"{\"a\":-", "invalid number", 1, 6},
      {".5", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {"0x10", "trailing characters", 1, 2},
      {"1.5.2", "trailing characters", 1, 4},
  });
}

// Positions fall on the failing byte. That is the x of \x at column 3 and the control byte at
// column 3. For surrogates it is the last hex digit of the escape, or a byte past the first escape
// when no second escape follows.
TEST(JsonParse, RejectsBadStrings) {
  expect_rejects({
      {R"("\x")", "invalid escape", 1, 3},
      {R"("\U0041")", "invalid escape", 1, 3},
      {R"("\u12G4")", "invalid escape", 1, 7},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\0b\""s, "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      // The raw line feed itself ends line 1.
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {R"("\uDC00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\uD800\uD800")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\uD800")", "unexpected end of hex escape", 1, 8},
      {R"("\uD800x")", "unexpected end of hex escape", 1, 8},
      {R"("\uD800\n")", "unexpected end of hex escape", 1, 9},
      {"'a'", "expected value", 1, 1},
  });
}

// Invalid UTF-8 inside a string is reported at the first byte of the bad sequence, so the stray
// byte after ab fails at column 4. Bytes outside a string, including a byte order mark, fail
// because they do not start a value.
TEST(JsonParse, RejectsInvalidUtf8AndStrayBytes) {
  const std::string cu = "invalid unicode code point";
  expect_rejects({
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},  // a byte order mark is not JSON
      {"\"\xFF\"", cu, 1, 2},
      {"\"ab\x80\"", cu, 1, 4},
      {"\"\xC3\"", cu, 1, 2},              // lead byte without continuation
      {"\"\xC0\xAF\"", cu, 1, 2},          // overlong
      {"\"\xE0\x80\xAF\"", cu, 1, 2},      // overlong
      {"\"\xED\xA0\x80\"", cu, 1, 2},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", cu, 1, 2},  // above U+10FFFF
      {"\"\xF5\x80\x80\x80\"", cu, 1, 2},
      {"{\"\xFF\":1}", cu, 1, 3},
      {"\0"s, "expected value", 1, 1},
      {"1\0"s, "trailing characters", 1, 2},
      {"\xC3\xA9", "expected value", 1, 1},
  });
}

// Each object prefix is five bytes, so the 128th object opens at column 5 * 127 + 1 = 636. The
// mixed case nests 63 pairs, which is 126 levels, around [] for 127 in all. A hundred thousand
// brackets fail at the same column 128.
TEST(JsonParse, NestingLimit) {
  auto nested = [](int depth, const std::string& open, const std::string& close, const std::string& core) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += core;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // 127 levels are accepted, the 128th opening bracket fails at itself.
  EXPECT_NO_THROW(parse(nested(127, "[", "]", "")));
  EXPECT_NO_THROW(parse(nested(127, "{\"a\":", "}", "1")));
  EXPECT_NO_THROW(parse(nested(63, "[{\"a\":", "}]", "[]")));
  expect_rejects({
      {nested(128, "[", "]", ""), "recursion limit exceeded", 1, 128},
      {nested(128, "{\"a\":", "}", "1"), "recursion limit exceeded", 1, 636},
      {nested(100000, "[", "]", ""), "recursion limit exceeded", 1, 128},
  });
  // Depth is given back on close: many siblings at the limit are fine.
  std::string wide = "[";
  // Each of the 300 siblings reaches 127 levels inside the outer array.
  for (int i = 0; i < 300; ++i) wide += (i ? "," : "") + nested(126, "[", "]", "");
  wide += "]";
  EXPECT_NO_THROW(parse(wide));
}

TEST(JsonParse, LargeDocumentRoundTrip) {
  // About 4 MB, members written out of order and repeated, to exercise the
  // ordering of large objects.
  std::string text = "{";
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    // 7919 shares no factor with 100000, so k runs through every key from k0 to k99999 exactly
    // once. i = 1 gives k7919, and the closing k0 repeats the first key, so its last value wins.
    int k = (i * 7919) % n;
    text += "\"k" + std::to_string(k) + "\":[" + std::to_string(i) + ",\"v\\u00e9" + std::to_string(i) +
            "\",{\"x\":-0,\"y\":1.5e3}],";
  }
  text += "\"k0\":\"last\"}";
  Value v = parse(text);
  ASSERT_EQ(v.members().size(), static_cast<std::size_t>(n));
  // Strictly increasing names show both the sorting and that the repeated k0 collapsed into one
  // member.
  for (std::size_t i = 1; i < v.members().size(); ++i) ASSERT_LT(v.members()[i - 1].name, v.members()[i].name);
  EXPECT_EQ(v.find("k0")->as_string(), "last");
  // The -0 inside the array is written as 0, while 1.5e3 keeps its text.
  EXPECT_EQ(to_string(*v.find("k7919")),
            "[1,\"v\xC3\xA9"
            "1\",{\"x\":0,\"y\":1.5e3}]");
  // The compact text reads back to the same value.
  EXPECT_EQ(parse(to_string(v)), v);
}

TEST(JsonWrite, EscapesAndOrder) {
  Value v = Value::object();
  v.set("z", Value::string("a\"b\\c/\x01\x1f\n\t\r\b\f\x7f\xC3\xA9"));
  v.set("a", Value::array({Value::number("1.50"), Value::null(), Value::boolean(false)}));
  v.set("m", Value::object());
  EXPECT_EQ(to_string(v),
            "{\"a\":[1.50,null,false],\"m\":{},\"z\":\"a\\\"b\\\\c/\\u0001\\u001f\\n\\t\\r\\b\\f\x7f\xC3\xA9\"}");
  EXPECT_EQ(to_string(Value::string("")), "\"\"");
  EXPECT_EQ(to_string(Value::array()), "[]");
  // Written text reads back to the same value.
  EXPECT_EQ(parse(to_string(v)), v);
}

}  // namespace
}  // namespace cw::json
