// Strict reading of records out of parsed JSON values.
//
// Every reader takes a document value and either returns what it read or
// throws a cw::json::ReaderError whose text says what is wrong (never where:
// positions belong to the text parser only). The message texts are shared by
// every document type of the system (contracts, resource limits, ...), so they
// are built here once:
//
//   invalid type:    "invalid type: {found}, expected {expected}"
//   invalid value:   "invalid value: {found}, expected {expected}"
//   invalid length:  "invalid length {count}, expected {expected}"
//   unknown field:   "unknown field `{name}`, expected {names}"
//   unknown variant: "unknown variant `{name}`, expected {names}"
//   missing field:   "missing field `{name}`"
//   untagged:        "data did not match any variant of untagged enum {X}"
//
// Records are accepted as objects (members visited in byte order of their
// names, unknown names refused) or as arrays of their members in declaration
// order. Enumerations are a string or a one-member object with a null value.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "lib/text.h"

namespace cw::json {

// ---------------------------------------------------------------------------
// Texts

// The {names} slot: `a` | `a` or `b` | one of `a`, `b`, `c`.
std::string names_form(std::span<const std::string_view> names);
inline std::string names_form(std::initializer_list<std::string_view> names) {
  return names_form(std::span<const std::string_view>(names.begin(), names.size()));
}

// A JSON path of diagnostics, one step deeper into an object: base + "." +
// key when key is an ASCII identifier ([A-Za-z_][A-Za-z0-9_]*), otherwise
// base + "[" + key as a JSON string + "]" ("$.columns.price",
// "$.columns[\"2023\"]"). An array element is base + "[" + index + "]".
std::string join_json_path(std::string_view base, std::string_view key);

// The {found} description of a value read directly from a document:
// "null", "boolean `true`", "number", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);
// The same in the words of the evidence, receipt and manifest readers, which
// name null "unit value"; contract documents keep describe().
std::string describe_with_unit(const Value& value);
std::string describe_integer(std::uint64_t n);  // "integer `5`"
std::string describe_integer(std::int64_t n);   // "integer `-5`"
std::string describe_float(double x);           // "floating point `2.0`"

// ---------------------------------------------------------------------------
// Message builders (return the error; the caller throws it)

ReaderError invalid_type(std::string_view found, std::string_view expected);
ReaderError invalid_type(const Value& value, std::string_view expected);
ReaderError invalid_value(std::string_view found, std::string_view expected);
ReaderError invalid_length(std::uint64_t count, std::string_view expected);
ReaderError unknown_field(std::string_view name, std::span<const std::string_view> names);
ReaderError unknown_variant(std::string_view name, std::span<const std::string_view> names);
ReaderError missing_field(std::string_view name);
// "duplicate field `{name}`": a member met twice, which only a reader of the
// text itself can see (a parsed value keeps the last of repeated names).
ReaderError duplicate_field(std::string_view name);
ReaderError untagged(std::string_view alternative);
// "invalid number": an unsigned integer member whose text is not plain digits
// within 64 bits.
ReaderError invalid_number();

// Expected texts shared by the record readers.
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectUsize = "usize";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectSeq = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectEnum = "string or map";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectSingleKey = "map with a single key";
inline constexpr std::string_view kExpectFewer = "fewer elements in array";

// ---------------------------------------------------------------------------
// Numbers held as text

// The text a number is held as: the integer -0 is held as 0, every other
// number keeps the text it was written with.
std::string_view held_number_text(std::string_view written);
// The integer rule of unsigned 64-bit members: the held text is plain
// decimal digits whose value fits in 64 bits (so -0 reads as 0). Records
// read from their text and records read from a parsed value both judge
// their integers by it, so the two accept the same documents.
std::optional<std::uint64_t> unsigned_integer_of(std::string_view number_text);

// ---------------------------------------------------------------------------
// Member readers on document values

bool read_bool(const Value& v);
const std::string& read_string(const Value& v);
// Unsigned 64-bit integer; `expected` is "u64" or "usize".
std::uint64_t read_u64(const Value& v, std::string_view expected = kExpectU64);
double read_f64(const Value& v);
std::vector<std::string> read_string_list(const Value& v);
// A list of texts kept as a set (each distinct text once, byte order).
std::set<std::string> read_string_set(const Value& v);

// An array read element by element; the first failing element ends it.
template <class T, class F>
std::vector<T> read_list(const Value& v, F&& element) {
  if (!v.is_array()) throw invalid_type(v, kExpectSeq);
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) out.push_back(element(item));
  return out;
}

// An enumeration: a string naming a variant, or a one-member object whose
// name is a variant and whose value is null. Returns the variant's index.
std::size_t read_enum(const Value& v, std::span<const std::string_view> variants);
inline std::size_t read_enum(const Value& v, std::initializer_list<std::string_view> variants) {
  return read_enum(v, std::span<const std::string_view>(variants.begin(), variants.size()));
}

// ---------------------------------------------------------------------------
// Records

enum class Presence : std::uint8_t {
  Required,   // missing: missing-field error; null refused by its reader
  Defaulted,  // missing: the target keeps its default; null refused by its reader
  Optional,   // missing or null: the target stays empty (the reader never sees null)
};

struct Field {
  std::string_view name;
  Presence presence;
  std::function<void(const Value&)> read;
};

// Reads a record named `record` (as in "struct {record}") from its object or
// array form. The targets the fields write into must already hold their
// defaults/empties.
void read_record(const Value& v, std::string_view record, std::span<const Field> fields);
inline void read_record(const Value& v, std::string_view record, std::initializer_list<Field> fields) {
  read_record(v, record, std::span<const Field>(fields.begin(), fields.size()));
}

// ---------------------------------------------------------------------------
// Captured values: the generic form that untagged alternatives are tried on.
//
// A number is captured as an unsigned 64-bit integer, else a signed 64-bit
// integer, else a 64-bit float when the number text is exactly the float's
// shortest text or its plain decimal text; an integer beyond 64 bits but
// within 128 bits cannot be captured (the capture throws); any other number
// stays as its text (`RawNumber`), which readers see as a one-member object
// named kRawNumberMarker holding the text as a string.

inline constexpr std::string_view kRawNumberMarker = "$cw::json::private::number";

struct Captured {
  // Off for GCC's false -Wshadow on Array and Object, as at Value::Kind.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, RawNumber, String, Array, Object };
#pragma GCC diagnostic pop
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string text;  // String value, or RawNumber text
  std::vector<Captured> items;
  std::vector<std::pair<std::string, Captured>> members;  // byte order of names

  bool is_object_like() const { return kind == Kind::Object || kind == Kind::RawNumber; }
  // Members of an object; a RawNumber as its one marker member.
  std::vector<std::pair<std::string, Captured>> object_members() const;
};

Captured capture(const Value& v);
// The {found} text that a captured number shows: "integer `5`",
// "integer `n` as u128" / "as i128" (beyond 64 bits, where the capture
// fails), "floating point `1.5`"; nullopt when the number would be kept as
// its text.
std::optional<std::string> describe_captured_number(std::string_view text);
// The {found} description of a captured value ("integer `5`", "floating
// point `1.5`", a RawNumber as "map", the rest as describe()).
std::string describe(const Captured& c);
// Back to a document value: integers and floats as their captured texts
// (-0 as 0, 0.000001 as 1e-6), other numbers as written.
Value to_value(const Captured& c);

// Readers on captured values.
const std::string& read_string(const Captured& c);  // expected "a string"
std::uint8_t read_u8(const Captured& c);            // "u8"
std::int8_t read_i8(const Captured& c);             // "i8"
// An enumeration on a captured value; with `allow_empty_object` the value of
// the one-member object form may also be an empty object.
std::size_t read_enum(const Captured& c, std::span<const std::string_view> variants, bool allow_empty_object = false);

}  // namespace cw::json
