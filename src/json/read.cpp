/*
 * Holds the typed readers of document values and the texts of their errors. read_record applies a
 * list of Field callbacks to an object by member name or to an array by position. capture() sorts
 * numbers into unsigned, signed, float or raw text, and to_value turns such a capture back into a
 * Value. read_enum accepts a name string or a single-member object holding a unit value.
 */
#include "json/read.h"
#include "json/write.h"
#include "lib/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace cw::json {
namespace {

// `none` is the text for an empty list; the other cases match names_form.
std::string names_text(std::span<const std::string_view> names, const char* none) {
  std::string out;
  switch (names.size()) {
    case 0: return none;
    case 1:
      out = "`";
      out += names[0];
      out += "`";
      return out;
    case 2:
      out = "`";
      out += names[0];
      out += "` or `";
      out += names[1];
      out += "`";
      return out;
    default:
      out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
      }
      return out;
  }
}

// An optional '-' and then at least one digit and nothing else. "-" and "1e5" are not integer
// text.
bool is_integer_text(std::string_view t) {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i >= t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Compares two plain digit strings without leading zeros.
bool digits_le(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a <= b;
}

// "{what}, expected {expected}": the form of every message about a value
// that is not what the reader wanted.
ReaderError expected_error(std::string what, std::string_view expected) {
  what += ", expected ";
  what += expected;
  return ReaderError(std::move(what));
}

// "{what} `{name}`".
std::string ticked(std::string_view what, std::string_view name) {
  std::string m(what);
  m += " `";
  m += name;
  m += '`';
  return m;
}

// Matches [A-Za-z_][A-Za-z0-9_]*; the empty name is not an identifier.
bool ascii_identifier(std::string_view key) {
  if (key.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

// Identifiers are added with a dot, other names as a quoted JSON string in brackets: base "$" with
// key "id" gives "$.id", and with key "a-b" gives $["a-b"].
std::string join_json_path(std::string_view base, std::string_view key) {
  std::string out(base);
  if (ascii_identifier(key)) {
    out += '.';
    out += key;
    return out;
  }
  // Bracket form: the name as a JSON string.
  out += '[';
  write_string(out, key);
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------

std::string names_form(std::span<const std::string_view> names) { return names_text(names, "there are no fields"); }

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string " + text::quoted(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "map";
}

// Null is described as a unit value where the reader expects a unit.
std::string describe_with_unit(const Value& v) { return v.is_null() ? "unit value" : describe(v); }

std::string describe_integer(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_integer(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
// Non-finite values are spelled here and are not passed to the formatter.
std::string describe_float(double x) {
  std::string text =
      std::isfinite(x) ? text::format_f64_shortest(x) : (std::isnan(x) ? "NaN" : (x < 0 ? "-inf" : "inf"));
  return "floating point `" + text + "`";
}

ReaderError invalid_type(std::string_view found, std::string_view expected) {
  return expected_error("invalid type: " + std::string(found), expected);
}

ReaderError invalid_type(const Value& value, std::string_view expected) {
  return invalid_type(describe(value), expected);
}

ReaderError invalid_value(std::string_view found, std::string_view expected) {
  return expected_error("invalid value: " + std::string(found), expected);
}

ReaderError invalid_length(std::uint64_t count, std::string_view expected) {
  return expected_error("invalid length " + std::to_string(count), expected);
}

ReaderError unknown_field(std::string_view name, std::span<const std::string_view> names) {
  return expected_error(ticked("unknown field", name), names_form(names));
}

ReaderError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return expected_error(ticked("unknown variant", name), names_text(names, "there are no variants"));
}

ReaderError missing_field(std::string_view name) { return ReaderError(ticked("missing field", name)); }

ReaderError duplicate_field(std::string_view name) { return ReaderError(ticked("duplicate field", name)); }

ReaderError untagged(std::string_view alternative) {
  std::string m = "data did not match any variant of untagged enum ";
  m += alternative;
  return ReaderError(std::move(m));
}

ReaderError invalid_number() { return ReaderError("invalid number"); }

// ---------------------------------------------------------------------------

std::string_view held_number_text(std::string_view written) { return written == "-0" ? "0" : written; }

// Goes through held_number_text, so "-0" reads as 0 while any other negative text gives nullopt.
std::optional<std::uint64_t> unsigned_integer_of(std::string_view number_text) {
  std::uint64_t n = 0;
  if (!text::parse_u64_digits(held_number_text(number_text), n)) return std::nullopt;
  return n;
}

// ---------------------------------------------------------------------------

bool read_bool(const Value& v) {
  if (!v.is_bool()) throw invalid_type(v, kExpectBool);
  return v.as_bool();
}

const std::string& read_string(const Value& v) {
  if (!v.is_string()) throw invalid_type(v, kExpectString);
  return v.as_string();
}

// Anything that is not a number fails with invalid_type naming `expected`. A number that is not a
// plain unsigned 64-bit integer fails with "invalid number".
std::uint64_t read_u64(const Value& v, std::string_view expected) {
  if (!v.is_number()) throw invalid_type(v, expected);
  const std::optional<std::uint64_t> n = unsigned_integer_of(v.number_text());
  if (!n) throw invalid_number();
  return *n;
}

double read_f64(const Value& v) {
  if (!v.is_number()) throw invalid_type(v, kExpectF64);
  return text::parse_f64(v.number_text());
}

std::vector<std::string> read_string_list(const Value& v) {
  return read_list<std::string>(v, [](const Value& item) { return read_string(item); });
}

// Repeated strings collapse into one entry, and the set holds them in sorted order.
std::set<std::string> read_string_set(const Value& v) {
  if (!v.is_array()) throw invalid_type(v, kExpectSeq);
  std::set<std::string> out;
  for (const Value& item : v.items()) out.insert(read_string(item));
  return out;
}

namespace {
// Takes the first exact match, searching in order; a name that matches nothing throws
// unknown_variant with the whole list.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  throw unknown_variant(name, variants);
}
}  // namespace

// Accepts "A", or {"A": null} with exactly one member. {"A": 1} fails with invalid type expecting
// a unit, and {} or two members fail with invalid value.
std::size_t read_enum(const Value& v, std::span<const std::string_view> variants) {
  if (v.is_string()) return variant_index(v.as_string(), variants);
  if (v.is_object()) {
    if (v.members().size() != 1) throw invalid_value("map", kExpectSingleKey);
    const Member& m = v.members()[0];
    std::size_t index = variant_index(m.name, variants);
    if (!m.value.is_null()) throw invalid_type(m.value, kExpectUnit);
    return index;
  }
  throw invalid_type(v, kExpectEnum);
}

// ---------------------------------------------------------------------------

void read_record(const Value& v, std::string_view record, std::span<const Field> fields) {
  // The list of names is built only when an error needs it.
  auto names = [&] {
    std::vector<std::string_view> out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back(f.name);
    return out;
  };
  // A null for an Optional field skips its callback, so the field keeps whatever it held before.
  auto apply = [](const Field& f, const Value& value) {
    if (f.presence == Presence::Optional && value.is_null()) return;
    f.read(value);
  };
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : v.members()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != m.name) ++i;
      if (i == fields.size()) {
        auto list = names();
        throw unknown_field(m.name, list);
      }
      seen[i] = true;
      apply(fields[i], m.value);
    }
    // Required fields are checked only after every member has been applied.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) throw missing_field(fields[i].name);
    }
    return;
  }
  // Positional form: item i feeds field i. A short array is allowed only when the missing fields
  // are Defaulted. With three fields and one item, a non-Defaulted second field gives "invalid
  // length 1, expected struct R with 3 elements".
  if (v.is_array()) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        apply(fields[i], items[i]);
      } else if (fields[i].presence != Presence::Defaulted) {
        std::string expected = "struct ";
        expected += record;
        expected += " with " + std::to_string(fields.size()) + " elements";
        throw invalid_length(i, expected);
      }
    }
    // Extra items are checked only after all fields have been applied.
    if (items.size() > fields.size()) throw invalid_length(items.size(), kExpectFewer);
    return;
  }
  std::string expected = "struct ";
  expected += record;
  throw invalid_type(v, expected);
}

// ---------------------------------------------------------------------------

std::vector<std::pair<std::string, Captured>> Captured::object_members() const {
  // A RawNumber is presented as a one-member object mapping kRawNumberMarker to its text as a
  // string. This is why describe() calls it "map" and read_enum treats it as object-like.
  if (kind == Kind::RawNumber) {
    Captured s;
    s.kind = Kind::String;
    s.text = text;
    std::vector<std::pair<std::string, Captured>> out;
    out.emplace_back(std::string(kRawNumberMarker), std::move(s));
    return out;
  }
  return members;
}

namespace {

// Compared with digits_le against digits stripped of sign and leading zeros, so they must stay
// written without leading zeros.
constexpr std::string_view kU128Max = "340282366920938463463374607431768211455";
constexpr std::string_view kI128MinAbs = "170141183460469231731687303715884105728";
constexpr std::string_view kI64MinAbs = "9223372036854775808";

// Tries the kinds in order. An integer that fits uint64 is Unsigned; a negative one within the
// int64 range is Signed. Integers beyond those but within the 128-bit bounds throw. Everything
// else is read as a double and kept as Float only when it formats back to exactly the same text,
// and otherwise as RawNumber. So "5" is Unsigned, "-5" is Signed, "1.5" is Float and "1e400" is
// RawNumber.
Captured capture_number(const std::string& text) {
  Captured c;
  if (is_integer_text(text)) {
    bool negative = text[0] == '-';
    std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    // Strip leading zeros defensively (the parser never produces them).
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // "-0" reduces to the digits "0" and takes this unsigned path, giving Unsigned 0.
    if (!negative || digits == "0") {
      std::uint64_t u = 0;
      if (text::parse_u64_digits(digits, u)) {
        c.kind = Captured::Kind::Unsigned;
        c.u = u;
        return c;
      }
      if (digits_le(digits, kU128Max)) {
        throw invalid_type("integer `" + std::string(digits) + "` as u128", "any value");
      }
    } else {
      if (digits_le(digits, kI64MinAbs)) {
        std::uint64_t u = 0;
        text::parse_u64_digits(digits, u);
        c.kind = Captured::Kind::Signed;
        // The smallest int64 is set directly, because negating 2^63 as an int64 would overflow.
        c.i = u == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
        return c;
      }
      if (digits_le(digits, kI128MinAbs)) {
        throw invalid_type("integer `-" + std::string(digits) + "` as i128", "any value");
      }
    }
  }
  double x = text::parse_f64(text);
  // Only finite values whose shortest or plain spelling matches the text exactly become Float.
  if (std::isfinite(x) && (text::format_f64_shortest(x) == text || text::format_f64_plain(x) == text)) {
    c.kind = Captured::Kind::Float;
    c.f = x;
    return c;
  }
  c.kind = Captured::Kind::RawNumber;
  c.text = text;
  return c;
}

}  // namespace

// Copies the value tree recursively; only numbers are sorted into kinds.
Captured capture(const Value& v) {
  Captured c;
  switch (v.kind()) {
    case Value::Kind::Null: c.kind = Captured::Kind::Null; return c;
    case Value::Kind::Bool:
      c.kind = Captured::Kind::Bool;
      c.boolean = v.as_bool();
      return c;
    case Value::Kind::Number: return capture_number(v.number_text());
    case Value::Kind::String:
      c.kind = Captured::Kind::String;
      c.text = v.as_string();
      return c;
    case Value::Kind::Array:
      c.kind = Captured::Kind::Array;
      c.items.reserve(v.items().size());
      for (const Value& item : v.items()) c.items.push_back(capture(item));
      return c;
    case Value::Kind::Object:
      c.kind = Captured::Kind::Object;
      c.members.reserve(v.members().size());
      for (const Member& m : v.members()) c.members.emplace_back(m.name, capture(m.value));
      return c;
  }
  return c;
}

std::optional<std::string> describe_captured_number(std::string_view text) {
  try {
    Captured c = capture_number(std::string(text));
    if (c.kind == Captured::Kind::RawNumber) return std::nullopt;
    return describe(c);
  } catch (const ReaderError&) {
    // Only integers beyond 64 bits fail to capture.
    return "integer `" + std::string(text) + "` as " + (text[0] == '-' ? "i128" : "u128");
  }
}

// Number kinds are described with their values; a RawNumber is described as "map", the same as its
// object form.
std::string describe(const Captured& c) {
  switch (c.kind) {
    case Captured::Kind::Null: return "null";
    case Captured::Kind::Bool: return c.boolean ? "boolean `true`" : "boolean `false`";
    case Captured::Kind::Unsigned: return describe_integer(c.u);
    case Captured::Kind::Signed: return describe_integer(c.i);
    case Captured::Kind::Float: return describe_float(c.f);
    case Captured::Kind::RawNumber: return "map";
    case Captured::Kind::String: return "string " + text::quoted(c.text);
    case Captured::Kind::Array: return "sequence";
    case Captured::Kind::Object: return "map";
  }
  return "map";
}

// Rebuilds a Value from a capture: integers use their decimal text, a Float is formatted with
// format_f64_shortest and a RawNumber keeps its text.
Value to_value(const Captured& c) {
  switch (c.kind) {
    case Captured::Kind::Null: return Value::null();
    case Captured::Kind::Bool: return Value::boolean(c.boolean);
    case Captured::Kind::Unsigned: return Value::number(std::to_string(c.u));
    case Captured::Kind::Signed: return Value::number(std::to_string(c.i));
    case Captured::Kind::Float: return Value::number(text::format_f64_shortest(c.f));
    case Captured::Kind::RawNumber: return Value::number(c.text);
    case Captured::Kind::String: return Value::string(c.text);
    case Captured::Kind::Array: {
      Array items;
      items.reserve(c.items.size());
      for (const Captured& item : c.items) items.push_back(to_value(item));
      return Value::array(std::move(items));
    }
    case Captured::Kind::Object: {
      Value out = Value::object();
      for (const auto& [name, value] : c.members) out.members().push_back(Member{name, to_value(value)});
      return out;
    }
  }
  return Value::null();
}

const std::string& read_string(const Captured& c) {
  if (c.kind != Captured::Kind::String) throw invalid_type(describe(c), kExpectString);
  return c.text;
}

namespace {
// Range checks go through int64, so each bound T can have fits there. For u8, 300 gives "invalid
// value: integer `300`, expected u8"; a float or a string gives invalid type.
template <class T>
T read_small_int(const Captured& c, std::string_view expected) {
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<std::int64_t>(std::numeric_limits<T>::max());
  if (c.kind == Captured::Kind::Unsigned) {
    if (c.u > static_cast<std::uint64_t>(hi)) throw invalid_value(describe(c), expected);
    return static_cast<T>(c.u);
  }
  if (c.kind == Captured::Kind::Signed) {
    if (c.i < lo || c.i > hi) throw invalid_value(describe(c), expected);
    return static_cast<T>(c.i);
  }
  throw invalid_type(describe(c), expected);
}
}  // namespace

std::uint8_t read_u8(const Captured& c) { return read_small_int<std::uint8_t>(c, "u8"); }
std::int8_t read_i8(const Captured& c) { return read_small_int<std::int8_t>(c, "i8"); }

// With allow_empty_object, {"A": {}} also counts as a unit. Object-like includes a RawNumber,
// whose marker name is then looked up as a variant.
std::size_t read_enum(const Captured& c, std::span<const std::string_view> variants, bool allow_empty_object) {
  if (c.kind == Captured::Kind::String) return variant_index(c.text, variants);
  if (c.is_object_like()) {
    auto members = c.object_members();
    if (members.size() != 1) throw invalid_value("map", kExpectSingleKey);
    const auto& [name, value] = members[0];
    std::size_t index = variant_index(name, variants);
    // A value other than null, or the empty object when that is allowed, fails with invalid type
    // expecting a unit.
    bool unit = value.kind == Captured::Kind::Null ||
                (allow_empty_object && value.kind == Captured::Kind::Object && value.members.empty());
    if (!unit) throw invalid_type(describe(value), kExpectUnit);
    return index;
  }
  throw invalid_type(describe(c), kExpectEnum);
}

}  // namespace cw::json
