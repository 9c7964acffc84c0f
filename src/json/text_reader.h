// Reading JSON text. One cursor serves both ways of reading a document:
//
//  - parse() (json/parse.h) builds a whole Value, where a repeated member
//    name keeps its last value (or is refused, see RepeatedNames) and
//    numbers stay as written;
//  - record readers that must see the text itself (a member met twice, the
//    position of a member) pull the document piece by piece: begin an
//    object, take the next member name, read or skip its value, ...
//
// Both report failures through the same syntax messages and the same
// position rule, so a document gives the same error whichever way it is read.
// A position is " at line {line} column {column}": lines count from 1, the
// column counts the bytes of that line up to and including the byte at which
// reading stopped (0 when it stopped at the start of a line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "json/value.h"

namespace cw::json {

// The syntax failures of JSON text.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// "EOF while parsing a list", "expected `:`", ...
const char* syntax_message(Syntax s);

// Arrays and objects nest at most this deep; opening one more fails with
// "recursion limit exceeded".
inline constexpr int kMaxNesting = 127;

// What the reader does with a member name met twice in one object that it
// reads or skips as a whole (read_value, skip_value, parse):
//  - KeepLast: the last value stays, as in every document read as a value;
//  - Refuse: the text fails with "duplicate field `{path}`" at the repeated
//    name (the position as for the record readers' repeated members), where
//    {path} is the member's JSON path from the document's root
//    ("$.result.valid", "$.items[2].name"; see join_json_path). Texts that
//    are signed or verified are read this way, so that no reader that keeps
//    another of the values can see another document.
// Objects opened with begin_object are the caller's: it judges their names.
enum class RepeatedNames : std::uint8_t { KeepLast, Refuse };

class TextReader {
 public:
  // Off for GCC's false -Wshadow on Array and Object, as at Value::Kind.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  // What the next value in the text is, judged by its first byte.
  enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, Other };
#pragma GCC diagnostic pop

  explicit TextReader(std::string_view text, RepeatedNames repeated = RepeatedNames::KeepLast)
      : text_(text), repeated_(repeated) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // ---- Values -------------------------------------------------------------
  // Every value read first takes the colon after a member name, then skips
  // white space. At the end of the text they fail with "EOF while parsing a
  // value".

  // The kind of the next value, without consuming it.
  Token peek();
  // The whole next value, as parse() builds it.
  Value read_value();
  // Checks and passes over the next value, building nothing (with
  // RepeatedNames::Refuse, its objects are built to judge their names).
  void skip_value();
  // true or false; any other value fails with the invalid-type message.
  bool read_bool(std::string_view expected = "a boolean");
  // A string, escapes resolved.
  std::string read_string(std::string_view expected = "a string");
  // A non-negative integer in plain digits no greater than `max`, judged by
  // unsigned_integer_of (json/read.h), so -0 reads as 0. A negative
  // integer or one above `max` fails with "invalid value: integer `{n}`,
  // expected {expected}", a fraction, an exponent or an integer beyond 64 bits
  // with "invalid type: floating point `{x}`, expected {expected}" (or
  // "number out of range" beyond the float range), another kind of value with
  // the invalid-type message.
  std::uint64_t read_u64(std::string_view expected = "u64",
                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  // Fails with "invalid type: {found}, expected {expected}" for the next
  // value (which is consumed to describe it), or with the syntax error met
  // while consuming it.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // ---- Containers ---------------------------------------------------------

  // Opens the object or array that peek() announced.
  void begin_object();
  void begin_array();
  // The next member of the open object: its name (escapes resolved) and true;
  // or false once the closing brace is consumed. After true the member's
  // value must be read or skipped before the next call.
  bool next_member(std::string& name);
  // Byte offset of the opening quote of the last member name returned.
  std::size_t member_offset() const { return member_offset_; }
  // true when the open array has another element (read it next); false once
  // the closing bracket is consumed.
  bool next_element();
  // Closes an array whose elements the caller stopped reading: anything but
  // the closing bracket fails ("trailing characters", or "trailing comma").
  void end_array();
  // Only white space may follow the document ("trailing characters").
  void finish();

  // ---- Positions and failures ---------------------------------------------

  struct Position {
    std::uint64_t line;
    std::uint64_t column;
  };
  // Position of a failure after the first `end` bytes of the text.
  Position position_of(std::size_t end) const;
  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }
  // Failure after the bytes consumed so far.
  [[noreturn]] void fail_here(std::string_view message) const;
  [[noreturn]] void fail_here(const ReaderError& error) const { fail_here(error.message()); }
  [[noreturn]] void fail_here(Syntax s) const { fail_here(syntax_message(s)); }
  // Failure that includes the next byte, when there is one.
  [[noreturn]] void fail_next(std::string_view message) const;
  [[noreturn]] void fail_next(Syntax s) const { fail_next(syntax_message(s)); }
  [[noreturn]] void fail_at(std::size_t end, std::string_view message) const;

 private:
  int skip_ws();  // next non-blank byte (not consumed), or -1 at the end
  void take_colon();
  void open_container();
  // The name of the next member of the open object (the colon after it is
  // left to the member's value): the offset of its opening quote, or kNoName
  // once the closing brace is consumed. Both ways of reading go through it.
  static constexpr std::size_t kNoName = std::string_view::npos;
  std::size_t next_name(std::string& name);
  void skip_any();
  void ident(std::string_view rest);
  void scan_number();
  void scan_string(std::string& out);
  void scan_escape(std::string& out);
  std::uint32_t hex4();
  Value parse_any();
  Value parse_array();
  Value parse_object();
  // The failure of a member name repeated in an object being read: its
  // opening quote is at `quote`.
  [[noreturn]] void fail_repeated(std::size_t quote) const;

  std::string_view text_;
  RepeatedNames repeated_;
  std::size_t pos_ = 0;
  std::size_t member_offset_ = 0;
  int depth_ = 0;
  bool first_ = false;          // the open container has given nothing yet
  bool colon_pending_ = false;  // a member name was returned, its value not yet read
  std::string scratch_;         // names and strings that skip_value passes over
};

}  // namespace cw::json
