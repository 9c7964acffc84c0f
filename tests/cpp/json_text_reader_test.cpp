/*
 * Tests a pull reader that walks JSON text token by token. peek reports the kind of the next
 * value. begin_object with next_member, and begin_array with next_element, step through
 * containers. Typed reads and skip_value consume one value, and finish checks the rest of the
 * text. Data faults come out as ReaderError, whose display gives a message and a line and column
 * that the tests pin exactly, while calls made out of order throw InternalFault. Nesting depth is
 * counted across containers opened by hand, read_value and skip_value, and a randomized test
 * requires the reader to agree with parse on every mutated document.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/text_reader.h"
#include "json/write.h"
#include "lib/error.h"

namespace cw::json {
namespace {

// Reads any document through the pull interface only.
void walk(TextReader& r) {
  // Every container level goes through next_member or next_element, and any scalar is consumed by
  // skip_value.
  switch (r.peek()) {
    case TextReader::Token::Object: {
      r.begin_object();
      std::string name;
      while (r.next_member(name)) walk(r);
      return;
    }
    case TextReader::Token::Array:
      r.begin_array();
      while (r.next_element()) walk(r);
      return;
    default: r.skip_value();
  }
}

// "ok", or the display of the reader error that `read` throws.
template <class F>
std::string outcome(F&& read) {
  // Only ReaderError is caught here, so an InternalFault escapes and fails the test instead of
  // becoming a display string.
  try {
    read();
    return "ok";
  } catch (const ReaderError& e) {
    return e.display();
  }
}

std::string outcome_of_parse(const std::string& text) {
  return outcome([&] { parse(text); });
}

std::string outcome_of_walk(const std::string& text) {
  return outcome([&] {
    TextReader r(text);
    walk(r);
    // finish makes trailing text after the value an error, as it is for parse.
    r.finish();
  });
}

// Passes over the whole document with one skip_value.
std::string outcome_of_skip(const std::string& text) {
  return outcome([&] {
    TextReader r(text);
    r.skip_value();
    r.finish();
  });
}

TEST(JsonTextReader, MembersInDocumentOrderWithRepeatsAndPositions) {
  const std::string text = "{\"b\": 1,\n  \"a\": {\"x\": [true, null]},\n  \"b\": \"two\"}";
  TextReader r(text);
  ASSERT_EQ(r.peek(), TextReader::Token::Object);
  r.begin_object();
  std::string name;
  std::vector<std::string> names;
  std::vector<std::string> where;
  while (r.next_member(name)) {
    names.push_back(name);
    auto p = r.position_of(r.member_offset() + 1);
    where.push_back(std::to_string(p.line) + ":" + std::to_string(p.column));
    if (name == "a") {
      EXPECT_EQ(to_string(r.read_value()), R"({"x":[true,null]})");
    } else if (names.size() == 1) {
      EXPECT_EQ(r.read_u64(), 1u);
    } else {
      EXPECT_EQ(r.read_string(), "two");
    }
  }
  r.finish();
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));  // the repeat is seen
  EXPECT_EQ(where, (std::vector<std::string>{"1:2", "2:3", "3:3"}));
}

TEST(JsonTextReader, TypedReads) {
  TextReader r(R"([ "a\u00e9\n" , false, true, 18446744073709551615, 255, {"k": [1, {"z": 2}]}, 7 ])");
  r.begin_array();
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.read_string(), "a\xC3\xA9\n");
  ASSERT_TRUE(r.next_element());
  EXPECT_FALSE(r.read_bool());
  ASSERT_TRUE(r.next_element());
  EXPECT_TRUE(r.read_bool());
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.read_u64(), 18446744073709551615ull);
  ASSERT_TRUE(r.next_element());
  // The type name and bound are used for errors; 255 is accepted, and 256 fails in
  // UnsignedIntegers.
  EXPECT_EQ(r.read_u64("u8", 255), 255u);
  ASSERT_TRUE(r.next_element());
  r.skip_value();
  ASSERT_TRUE(r.next_element());
  // peek reports the kind of the value without consuming it, so read_u64 still sees the 7.
  EXPECT_EQ(r.peek(), TextReader::Token::Number);
  EXPECT_EQ(r.read_u64(), 7u);
  EXPECT_FALSE(r.next_element());
  r.finish();
}

struct Failure {
  std::string text;
  std::string display;
};

template <class F>
void expect_failures(const std::vector<Failure>& cases, F&& read) {
  // Each case must throw ReaderError; a read that returns normally is recorded as a failure, and
  // the loop goes on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      TextReader r(c.text);
      read(r);
      ADD_FAILURE() << "accepted";
    } catch (const ReaderError& e) {
      EXPECT_EQ(e.display(), c.display);
    }
  }
}

TEST(JsonTextReader, InvalidTypeDescribesTheValueMet) {
  expect_failures(
      {
          {"null", "invalid type: null, expected a boolean at line 1 column 4"},
          {" 12", "invalid type: integer `12`, expected a boolean at line 1 column 3"},
          {"-3", "invalid type: integer `-3`, expected a boolean at line 1 column 2"},
          {"1.5", "invalid type: number, expected a boolean at line 1 column 3"},
          {"99999999999999999999", "invalid type: number, expected a boolean at line 1 column 20"},
          {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 8"},
          {"[1]", "invalid type: sequence, expected a boolean at line 1 column 0"},
          {"\n {}", "invalid type: map, expected a boolean at line 2 column 1"},
          {"nulx", "expected ident at line 1 column 4"},
          {"\"ab", "EOF while parsing a string at line 1 column 3"},
          {"x", "expected value at line 1 column 1"},
          {"", "EOF while parsing a value at line 1 column 0"},
      },
      [](TextReader& r) { r.read_bool(); });
  expect_failures({{"true", "invalid type: boolean `true`, expected a string at line 1 column 4"}},
                  [](TextReader& r) { r.read_string(); });
}

TEST(JsonTextReader, UnsignedIntegers) {
  // Negative integers down to -9223372036854775808 are shown as integers. One below that becomes a
  // floating point in the message. Any fraction or exponent gives a floating point, and -1e999
  // overflows into its own message.
  expect_failures(
      {
          {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
          {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
          {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u8 at line 1 column 20"},
          {"-9223372036854775809",
           "invalid type: floating point `-9.223372036854776e18`, expected u8 at line 1 column 20"},
          {"2.0", "invalid type: floating point `2.0`, expected u8 at line 1 column 3"},
          {"1e-7", "invalid type: floating point `1e-7`, expected u8 at line 1 column 4"},
          {"0.001", "invalid type: floating point `0.001`, expected u8 at line 1 column 5"},
          {"123e20", "invalid type: floating point `1.23e22`, expected u8 at line 1 column 6"},
          {"-1e999", "number out of range at line 1 column 6"},
          {"\"7\"", "invalid type: string \"7\", expected u8 at line 1 column 3"},
          {"1x", "trailing characters at line 1 column 2"},
      },
      [](TextReader& r) {
        // finish follows the read so that "1x" is reported as trailing characters instead of being
        // accepted.
        r.read_u64("u8", 255);
        r.finish();
      });
}

TEST(JsonTextReader, MisuseIsAnInternalFault) {
  TextReader r(R"({"a": 1, "b": 2})");
  r.begin_object();
  std::string name;
  ASSERT_TRUE(r.next_member(name));
  EXPECT_THROW(r.next_member(name), InternalFault);  // the value of "a" was not read
  TextReader s("[1]");
  // Opening an object where an array stands is a fault in the caller's use of the reader, so
  // InternalFault is thrown, not ReaderError.
  EXPECT_THROW(s.begin_object(), InternalFault);
}

TEST(JsonTextReader, FixedLengthArrays) {
  auto read_pair = [](TextReader& r) {
    r.begin_array();
    for (int i = 0; i < 2; ++i) {
      // fail_here throws a ReaderError with this message at the current position, column 3 for
      // "[1]".
      if (!r.next_element()) r.fail_here("too short");
      r.read_u64();
    }
    // A third element or a dangling comma is reported here as trailing characters at the column
    // reached, for example 6 for "[1,2,3]" and 5 for "[1,2,".
    r.end_array();
    r.finish();
  };
  {
    TextReader ok("[1, 2 ] ");
    EXPECT_NO_THROW(read_pair(ok));
  }
  expect_failures(
      {
          {"[1]", "too short at line 1 column 3"},
          {"[1,2,3]", "trailing characters at line 1 column 6"},
          {"[1,2,]", "trailing comma at line 1 column 6"},
          {"[1,2,", "trailing characters at line 1 column 5"},
          {"[1,2", "EOF while parsing a list at line 1 column 4"},
          {"[1,2 x", "trailing characters at line 1 column 6"},
          {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      },
      read_pair);
}

TEST(JsonTextReader, NestingIsCountedAcrossBothWaysOfReading) {
  // 100 levels opened by hand and 27 inside read_value make 127: accepted.
  auto doc = [](int levels) {
    // Gives levels '[' followed by the same number of ']'.
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  auto read = [](const std::string& text, int by_hand) {
    TextReader r(text);
    for (int i = 0; i < by_hand; ++i) {
      r.begin_array();
      ASSERT_TRUE(r.next_element());
    }
    // read_value consumes the remaining nesting, with its depth added to the levels already opened
    // by hand.
    r.read_value();
    for (int i = 0; i < by_hand; ++i) ASSERT_FALSE(r.next_element());
    r.finish();
  };
  // 127 levels are accepted. The 128th '[', at column 128, fails whether read_value or begin_array
  // opens it.
  EXPECT_NO_THROW(read(doc(127), 100));
  try {
    read(doc(128), 100);
    ADD_FAILURE() << "accepted";
  } catch (const ReaderError& e) {
    EXPECT_EQ(e.display(), "recursion limit exceeded at line 1 column 128");
  }
  try {
    read(doc(128), 127);  // the 128th opened by hand
    ADD_FAILURE() << "accepted";
  } catch (const ReaderError& e) {
    EXPECT_EQ(e.display(), "recursion limit exceeded at line 1 column 128");
  }
  // Skipping counts the levels it passes over the same way.
  EXPECT_EQ(outcome_of_skip(doc(127)), "ok");
  EXPECT_EQ(outcome_of_skip(doc(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonTextReader, SameOutcomeAsParse) {
  // Well-formed seeds and single-byte mutations of them: reading through
  // the pull interface, or skipping the document, must accept exactly what
  // parse accepts and fail with the same message at the same place.
  const std::vector<std::string> seeds = {
      R"({"a": [1, -2.5e3, "x\u00e9\"", true, null], "b": {"c": {}, "d": []}})",
      "[\n  {\"k\": \"v\"},\n  [0, 1e5, -0],\n  \"\\ud83d\\ude00\"\n]",
      R"({"a":1,"a":2,"b":[[[[]]]]})",
      R"("just a string")",
      "123.456e-7",
  };
  // Structural characters, pieces of numbers and literals, a control byte and a UTF-8 lead byte,
  // so the mutations reach many error paths.
  const std::string alphabet = "[]{},:\"\\ 0-.e1tnx\n\x01\xC3";
  // A fixed seed keeps the mutations the same on every run.
  std::mt19937 rng(12345);
  int compared = 0, failures = 0;
  for (const auto& seed : seeds) {
    EXPECT_EQ(outcome_of_walk(seed), "ok");
    EXPECT_EQ(outcome_of_skip(seed), "ok");
    for (int i = 0; i < 3000; ++i) {
      std::string t = seed;
      // at may equal t.size(), so an insert can append and a truncation can keep the whole text.
      std::size_t at = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < t.size()) t.erase(at, 1);
          break;
        case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: t = t.substr(0, at); break;
      }
      std::string expected = outcome_of_parse(t);
      ASSERT_EQ(outcome_of_walk(t), expected) << "text: " << t;
      ASSERT_EQ(outcome_of_skip(t), expected) << "text: " << t;
      ++compared;
      failures += expected != "ok";
    }
  }
  // More than half the mutations must fail, so the comparison covers error paths and not only text
  // that is accepted.
  EXPECT_GT(failures, compared / 2);
}

}  // namespace
}  // namespace cw::json
