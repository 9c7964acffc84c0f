#include "json/read.h"
#include "lib/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace cw::json {
namespace {

using namespace cw::text;

// Build Values straight from their parts; num keeps the number text exactly as given.
Value num(const char* text) { return Value::number(std::string(text)); }
Value str(const char* text) { return Value::string(text); }
Value arr(std::initializer_list<Value> items) { return Value::array(Array(items)); }
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

// Returns the ReaderError message, or <no error> when f returns normally so the comparison fails
// visibly. Any other exception propagates.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const ReaderError& e) {
    EXPECT_EQ(e.line(), 0u);
    return e.message();
  }
  return "<no error>";
}

TEST(JsonReadMessages, QuotedForm) {
  EXPECT_EQ(quoted("abc"), "\"abc\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("\t\r\n"), "\"\\t\\r\\n\"");
  EXPECT_EQ(quoted(std::string_view("\0x", 2)), "\"\\0x\"");
  EXPECT_EQ(quoted("\x07\x7f"), "\"\\u{7}\\u{7f}\"");
  EXPECT_EQ(quoted("it's"), "\"it's\"");
  // Non-ASCII letters stay; format, combining, private-use and non-space
  // separators are escaped.
  EXPECT_EQ(quoted("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");
  EXPECT_EQ(quoted("\xE2\x80\x8B"), "\"\\u{200b}\"");             // zero width space (Cf)
  EXPECT_EQ(quoted("e\xCC\x81"), "\"e\\u{301}\"");                // combining acute
  EXPECT_EQ(quoted("\xC2\xA0"), "\"\\u{a0}\"");                   // no-break space
  EXPECT_EQ(quoted("\xEE\x80\x80"), "\"\\u{e000}\"");             // private use
  EXPECT_EQ(quoted("\xEF\xBF\xBD"), "\"\xEF\xBF\xBD\"");          // replacement char itself
  EXPECT_EQ(quoted("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");  // emoji
}

// One name is backticked, two are joined by or, and three or more become one of with commas.
// invalid_type names what it found: booleans show their value, strings their quoted text, and
// numbers no value; arrays read as sequence and objects as map.
TEST(JsonReadMessages, NamesAndMessages) {
  EXPECT_EQ(names_form({"a"}), "`a`");
  EXPECT_EQ(names_form({"min", "max"}), "`min` or `max`");
  EXPECT_EQ(names_form({"exact", "min", "max"}), "one of `exact`, `min`, `max`");

  EXPECT_EQ(invalid_type(Value::null(), "a boolean").message(), "invalid type: null, expected a boolean");
  EXPECT_EQ(invalid_type(Value::boolean(true), "x").message(), "invalid type: boolean `true`, expected x");
  EXPECT_EQ(invalid_type(num("1.5"), "x").message(), "invalid type: number, expected x");
  EXPECT_EQ(invalid_type(str("a\nb"), "x").message(), "invalid type: string \"a\\nb\", expected x");
  EXPECT_EQ(invalid_type(arr({}), "x").message(), "invalid type: sequence, expected x");
  EXPECT_EQ(invalid_type(obj({}), "x").message(), "invalid type: map, expected x");
  EXPECT_EQ(invalid_value("map", kExpectSingleKey).message(), "invalid value: map, expected map with a single key");
  EXPECT_EQ(invalid_length(3, "struct X with 4 elements").message(),
            "invalid length 3, expected struct X with 4 elements");
  std::string_view two[] = {"active", "draft"};
  EXPECT_EQ(unknown_variant("Draft", two).message(), "unknown variant `Draft`, expected `active` or `draft`");
  EXPECT_EQ(unknown_field("zzz", two).message(), "unknown field `zzz`, expected `active` or `draft`");
  EXPECT_EQ(missing_field("name").message(), "missing field `name`");
  EXPECT_EQ(untagged("BoundAst").message(), "data did not match any variant of untagged enum BoundAst");
  // Integral floats keep a .0 so they read as floats, not integers.
  EXPECT_EQ(describe_float(2.0), "floating point `2.0`");
  EXPECT_EQ(describe_float(1.5), "floating point `1.5`");
  EXPECT_EQ(describe_integer(std::int64_t{-7}), "integer `-7`");
}

// shortest keeps .0 on integral values and uses an exponent from 1e16 upward and from 1e-6
// downward. plain never uses an exponent, so it writes 1e39 out as 40 digits.
TEST(JsonReadNumbers, FloatTexts) {
  struct Case {
    double x;
    const char* shortest;
    const char* plain;
  } cases[] = {
      {0.0, "0.0", "0"},
      {3.0, "3.0", "3"},
      {2.5, "2.5", "2.5"},
      {-0.001, "-0.001", "-0.001"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001"},
      {2.5e-7, "2.5e-7", "0.00000025"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {1e39, "1e39", "1000000000000000000000000000000000000000"},
      {123456.789, "123456.789", "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64_shortest(c.x), c.shortest);
    EXPECT_EQ(format_f64_plain(c.x), c.plain);
  }
  // Overflow gives infinity with its sign kept, and underflow gives zero; neither is an error.
  EXPECT_TRUE(std::isinf(parse_f64("1e400")));
  EXPECT_LT(parse_f64("-1e400"), 0);
  EXPECT_EQ(parse_f64("1e-400"), 0.0);
  EXPECT_EQ(parse_f64("0.1"), 0.1);
}

// read_u64 accepts only a plain non-negative integer text up to 2^64 - 1. A fraction, exponent,
// sign or overflow all give invalid number. A wrong kind of Value names the expected type passed
// in, usize or u64.
TEST(JsonReadMembers, ScalarReaders) {
  EXPECT_TRUE(read_bool(Value::boolean(true)));
  EXPECT_EQ(error_of([] { read_bool(str("true")); }), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_u64(num("5"), kExpectUsize), 5u);
  EXPECT_EQ(read_u64(num("18446744073709551615"), kExpectU64), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"5.0", "-1", "1e2", "18446744073709551616", "99999999999999999999"}) {
    EXPECT_EQ(error_of([&] { read_u64(num(bad), kExpectUsize); }), "invalid number") << bad;
  }
  EXPECT_EQ(error_of([] { read_u64(str("5"), kExpectUsize); }), "invalid type: string \"5\", expected usize");
  EXPECT_EQ(error_of([] { read_u64(obj({}), kExpectU64); }), "invalid type: map, expected u64");
  EXPECT_EQ(read_f64(num("1e3")), 1000.0);
  EXPECT_EQ(error_of([] { read_f64(Value::null()); }), "invalid type: null, expected f64");
  EXPECT_EQ(error_of([] { read_string_list(obj({})); }), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of([] { read_string_list(arr({str("a"), num("7")})); }), "invalid type: number, expected a string");
  // The set drops the duplicate b and orders its elements.
  auto set = read_string_set(arr({str("b"), str("a"), str("b")}));
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), (std::vector<std::string>{"a", "b"}));
}

// read_enum returns the index of the name in the given list. The name can come from a bare string
// or from a map of exactly one member whose value is null.
TEST(JsonReadMembers, Enumerations) {
  auto read = [](const Value& v) { return read_enum(v, {"active", "draft"}); };
  EXPECT_EQ(read(str("draft")), 1u);
  EXPECT_EQ(read(obj({{"draft", Value::null()}})), 1u);
  EXPECT_EQ(error_of([&] { read(obj({{"draft", num("1")}})); }), "invalid type: number, expected unit");
  EXPECT_EQ(error_of([&] { read(obj({})); }), "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of([&] {
              read(obj({{"active", Value::null()}, {"draft", Value::null()}}));
            }),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of([&] { read(str("Draft")); }), "unknown variant `Draft`, expected `active` or `draft`");
  // An unknown name is reported before its value is looked at.
  EXPECT_EQ(error_of([&] { read(obj({{"x", num("1")}})); }), "unknown variant `x`, expected `active` or `draft`");
  EXPECT_EQ(error_of([&] { read(Value::boolean(true)); }), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(error_of([&] { read(Value::null()); }), "invalid type: null, expected string or map");
}

// A record with a required, a defaulted and an optional member, for the
// object and array forms.
struct Rec {
  std::string name;
  bool flag = false;
  // Stays empty when the member is absent or null.
  std::optional<std::uint64_t> limit;
  // A required member placed after the optional one; the length messages of the array form depend
  // on this order.
  std::string tail;
};

// Each entry gives a member name, its presence rule and a callback that stores the value in r. The
// entry order fixes the array positions and the order of names in the unknown field message.
Rec read_rec(const Value& v) {
  Rec r;
  read_record(v, "Rec",
              {
                  {"name", Presence::Required, [&](const Value& x) { r.name = read_string(x); }},
                  {"flag", Presence::Defaulted, [&](const Value& x) { r.flag = read_bool(x); }},
                  {"limit", Presence::Optional, [&](const Value& x) { r.limit = read_u64(x, kExpectU64); }},
                  {"tail", Presence::Required, [&](const Value& x) { r.tail = read_string(x); }},
              });
  return r;
}

// Defaulted and optional members may be absent. Null for the optional limit leaves it empty, while
// null for flag is refused.
TEST(JsonReadRecords, ObjectForm) {
  Rec r = read_rec(obj({{"name", str("n")}, {"tail", str("t")}}));
  EXPECT_EQ(r.name, "n");
  EXPECT_FALSE(r.flag);
  EXPECT_FALSE(r.limit);
  r = read_rec(obj({{"name", str("n")}, {"tail", str("t")}, {"limit", Value::null()}, {"flag", Value::boolean(true)}}));
  EXPECT_TRUE(r.flag);
  EXPECT_FALSE(r.limit);

  EXPECT_EQ(error_of([] { read_rec(obj({{"tail", str("t")}})); }), "missing field `name`");
  // Null never selects a default.
  EXPECT_EQ(error_of([] {
              read_rec(obj({{"name", str("n")}, {"tail", str("t")}, {"flag", Value::null()}}));
            }),
            "invalid type: null, expected a boolean");
  // Byte order decides between an unknown name and a wrong value.
  EXPECT_EQ(error_of([] {
              read_rec(obj({{"zzz", num("1")}, {"flag", num("1")}}));
            }),
            "invalid type: number, expected a boolean");
  EXPECT_EQ(error_of([] {
              read_rec(obj({{"zzz", num("1")}, {"name", str("n")}}));
            }),
            "unknown field `zzz`, expected one of `name`, `flag`, `limit`, `tail`");
  // Member errors come before missing members.
  EXPECT_EQ(error_of([] { read_rec(obj({{"limit", num("-1")}})); }), "invalid number");
  EXPECT_EQ(error_of([] { read_rec(str("x")); }), "invalid type: string \"x\", expected struct Rec");
}

// Elements are taken by position in entry order; null at the optional position leaves limit empty.
TEST(JsonReadRecords, ArrayForm) {
  Rec r = read_rec(arr({str("n"), Value::boolean(true), num("4"), str("t")}));
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.limit, 4u);
  r = read_rec(arr({str("n"), Value::boolean(false), Value::null(), str("t")}));
  EXPECT_FALSE(r.limit);
  // Ends before the optional member (no default): count = its position.
  EXPECT_EQ(error_of([] { read_rec(arr({str("n")})); }), "invalid length 2, expected struct Rec with 4 elements");
  EXPECT_EQ(error_of([] { read_rec(arr({})); }), "invalid length 0, expected struct Rec with 4 elements");
  // One element too many is refused with a message that gives no count of expected members.
  EXPECT_EQ(error_of([] {
              read_rec(arr({str("n"), Value::boolean(true), num("1"), str("t"), num("9")}));
            }),
            "invalid length 5, expected fewer elements in array");
  // Element errors come before the length.
  EXPECT_EQ(error_of([] {
              read_rec(arr({num("1"), Value::boolean(true), num("1"), str("t"), num("9")}));
            }),
            "invalid type: number, expected a string");
}

// Integers within the u64 and i64 ranges keep their text apart from -0. 0.000001 is rewritten as
// 1e-6, the same text shortest gives for that value, and the 40-digit power of ten becomes 1e39.
// 2.50, 1E3 and 0.0000010 come back unchanged.
TEST(JsonReadCapture, Numbers) {
  struct Case {
    const char* text;
    const char* captured;  // number text after capture
  } cases[] = {
      {"10", "10"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"2.5", "2.5"},
      {"3.0", "3.0"},
      {"0.000001", "1e-6"},
      {"1e-6", "1e-6"},
      {"0.0000010", "0.0000010"},
      {"2.50", "2.50"},
      {"1E3", "1E3"},
      {"1e3", "1e3"},
      {"-1e-3", "-1e-3"},
      {"0.10000000000000001", "0.10000000000000001"},
      {"1e400", "1e400"},
      {"1000000000000000000000000000000000000000", "1e39"},
      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    Value back = to_value(capture(num(c.text)));
    ASSERT_TRUE(back.is_number()) << c.text;
    EXPECT_EQ(back.number_text(), c.captured) << c.text;
  }
  // Integers from 2^64 to 2^128 - 1 fail as u128, and those below -2^63 fail as i128. 2^128 itself
  // was kept as text in the cases above.
  EXPECT_EQ(error_of([] { capture(num("18446744073709551616")); }),
            "invalid type: integer `18446744073709551616` as u128, expected any value");
  EXPECT_EQ(error_of([] { capture(num("-9223372036854775809")); }),
            "invalid type: integer `-9223372036854775809` as i128, expected any value");
  EXPECT_EQ(error_of([] { capture(num("340282366920938463463374607431768211455")); }),
            "invalid type: integer `340282366920938463463374607431768211455` as u128, expected any value");
  // Anywhere inside the value.
  EXPECT_EQ(error_of([] {
              // Capture walks into arrays and objects, so a nested out-of-range integer fails the
              // same way.
              capture(obj({{"a", arr({num("18446744073709551616")})}}));
            }),
            "invalid type: integer `18446744073709551616` as u128, expected any value");
}

TEST(JsonReadCapture, Readers) {
  // Captured integers and floats describe themselves as before, but 2.50 is kept as text and
  // describes as a map. read_u8 and read_i8 check the range of integers and refuse floats
  // outright.
  EXPECT_EQ(describe(capture(num("5"))), "integer `5`");
  EXPECT_EQ(describe(capture(num("-5"))), "integer `-5`");
  EXPECT_EQ(describe(capture(num("2.0"))), "floating point `2.0`");
  EXPECT_EQ(describe(capture(num("2.50"))), "map");
  EXPECT_EQ(read_u8(capture(num("255"))), 255);
  EXPECT_EQ(error_of([] { read_u8(capture(num("256"))); }), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of([] { read_u8(capture(num("-1"))); }), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(error_of([] { read_u8(capture(num("2.0"))); }), "invalid type: floating point `2.0`, expected u8");
  EXPECT_EQ(read_i8(capture(num("-128"))), -128);
  EXPECT_EQ(error_of([] { read_i8(capture(num("128"))); }), "invalid value: integer `128`, expected i8");
  std::string_view units[] = {"s", "ms", "us", "ns"};
  // With the last argument true, an empty map is accepted as the unit value of ms, giving index 1.
  // With false, the same map is refused.
  EXPECT_EQ(read_enum(capture(obj({{"ms", obj({})}})), units, true), 1u);
  EXPECT_EQ(error_of([&] {
              read_enum(capture(obj({{"ms", obj({})}})), units, false);
            }),
            "invalid type: map, expected unit");
  // A number kept as text reads as a one-member object named by the marker.
  EXPECT_EQ(error_of([&] { read_enum(capture(num("1.50")), units); }),
            "unknown variant `" + std::string(kRawNumberMarker) + "`, expected one of `s`, `ms`, `us`, `ns`");
}

}  // namespace
}  // namespace cw::json
