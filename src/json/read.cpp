#include "json/read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace cw::json {
namespace {

struct CpRange {
  char32_t first, last;
};

constexpr CpRange kEscapedRanges[] = {
#include "json/escape_ranges.inc"
};

bool escaped_code_point(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x80) return false;
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](char32_t c, const CpRange& r) { return c < r.first; });
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp <= it->last;
}

std::string names_text(std::span<const std::string_view> names, const char* none) {
  std::string out;
  switch (names.size()) {
    case 0:
      return none;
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

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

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

}  // namespace

// ---------------------------------------------------------------------------

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed bytes decode as
// U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = (b0 >= 0xF0 && b0 < 0xF8) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC0) ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// Shortest round-trip digits of a finite, nonzero |x|: digits without
// leading/trailing zeros and the decimal exponent `point` such that
// x = 0.d1d2... * 10^point.
void shortest_digits(double x, std::string& digits, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp10 + 1;
}


std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (escaped_code_point(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp == 0xFFFD && !(i - start == 3 && static_cast<unsigned char>(text[start]) == 0xEF)) {
      out += "\\u{fffd}";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string names_form(std::span<const std::string_view> names) {
  return names_text(names, "there are no fields");
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string " + quoted(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "map";
}

std::string describe_integer(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_integer(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_float(double x) {
  std::string text = std::isfinite(x) ? format_f64_shortest(x) : (std::isnan(x) ? "NaN" : (x < 0 ? "-inf" : "inf"));
  return "floating point `" + text + "`";
}

ReaderError invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return ReaderError(std::move(m));
}

ReaderError invalid_type(const Value& value, std::string_view expected) {
  return invalid_type(describe(value), expected);
}

ReaderError invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return ReaderError(std::move(m));
}

ReaderError invalid_length(std::uint64_t count, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(count) + ", expected ";
  m += expected;
  return ReaderError(std::move(m));
}

ReaderError unknown_field(std::string_view name, std::span<const std::string_view> names) {
  std::string m = "unknown field `";
  m += name;
  m += "`, expected ";
  m += names_text(names, "there are no fields");
  return ReaderError(std::move(m));
}

ReaderError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected ";
  m += names_text(names, "there are no variants");
  return ReaderError(std::move(m));
}

ReaderError missing_field(std::string_view name) {
  std::string m = "missing field `";
  m += name;
  m += "`";
  return ReaderError(std::move(m));
}

ReaderError duplicate_field(std::string_view name) {
  std::string m = "duplicate field `";
  m += name;
  m += "`";
  return ReaderError(std::move(m));
}

ReaderError untagged(std::string_view alternative) {
  std::string m = "data did not match any variant of untagged enum ";
  m += alternative;
  return ReaderError(std::move(m));
}

ReaderError invalid_number() { return ReaderError("invalid number"); }

// ---------------------------------------------------------------------------

double parse_f64(std::string_view text) {
  std::string s(text);
  return strtod_l(s.c_str(), nullptr, c_locale());
}

bool parse_u64_digits(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  if (text.size() == 20 && text > "18446744073709551615") return false;
  std::uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  out = v;
  return true;
}

std::string format_f64_shortest(double x) {
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string digits;
  int point = 0;
  shortest_digits(x, digits, point);
  std::string out = std::signbit(x) ? "-" : "";
  int n = static_cast<int>(digits.size());
  int k = point - n;  // x = digits * 10^k
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string format_f64_plain(double x) {
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";
  std::string digits;
  int point = 0;
  shortest_digits(x, digits, point);
  std::string out = std::signbit(x) ? "-" : "";
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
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

std::uint64_t read_u64(const Value& v, std::string_view expected) {
  if (!v.is_number()) throw invalid_type(v, expected);
  std::uint64_t out = 0;
  if (!parse_u64_digits(v.number_text(), out)) throw invalid_number();
  return out;
}

double read_f64(const Value& v) {
  if (!v.is_number()) throw invalid_type(v, kExpectF64);
  return parse_f64(v.number_text());
}

std::vector<std::string> read_string_list(const Value& v) {
  return read_list<std::string>(v, [](const Value& item) { return read_string(item); });
}

std::set<std::string> read_string_set(const Value& v) {
  if (!v.is_array()) throw invalid_type(v, kExpectSeq);
  std::set<std::string> out;
  for (const Value& item : v.items()) out.insert(read_string(item));
  return out;
}

namespace {
std::size_t variant_index(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  throw unknown_variant(name, variants);
}
}  // namespace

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
  auto names = [&] {
    std::vector<std::string_view> out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back(f.name);
    return out;
  };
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
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) throw missing_field(fields[i].name);
    }
    return;
  }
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
    if (items.size() > fields.size()) throw invalid_length(items.size(), kExpectFewer);
    return;
  }
  std::string expected = "struct ";
  expected += record;
  throw invalid_type(v, expected);
}

// ---------------------------------------------------------------------------

std::vector<std::pair<std::string, Captured>> Captured::object_members() const {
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

constexpr std::string_view kU128Max = "340282366920938463463374607431768211455";
constexpr std::string_view kI128MinAbs = "170141183460469231731687303715884105728";
constexpr std::string_view kI64MinAbs = "9223372036854775808";

Captured capture_number(const std::string& text) {
  Captured c;
  if (is_integer_text(text)) {
    bool negative = text[0] == '-';
    std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    // Strip leading zeros defensively (the parser never produces them).
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (!negative || digits == "0") {
      std::uint64_t u = 0;
      if (parse_u64_digits(digits, u)) {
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
        parse_u64_digits(digits, u);
        c.kind = Captured::Kind::Signed;
        c.i = u == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(u);
        return c;
      }
      if (digits_le(digits, kI128MinAbs)) {
        throw invalid_type("integer `-" + std::string(digits) + "` as i128", "any value");
      }
    }
  }
  double x = parse_f64(text);
  if (std::isfinite(x) && (format_f64_shortest(x) == text || format_f64_plain(x) == text)) {
    c.kind = Captured::Kind::Float;
    c.f = x;
    return c;
  }
  c.kind = Captured::Kind::RawNumber;
  c.text = text;
  return c;
}

}  // namespace

Captured capture(const Value& v) {
  Captured c;
  switch (v.kind()) {
    case Value::Kind::Null:
      c.kind = Captured::Kind::Null;
      return c;
    case Value::Kind::Bool:
      c.kind = Captured::Kind::Bool;
      c.boolean = v.as_bool();
      return c;
    case Value::Kind::Number:
      return capture_number(v.number_text());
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

std::string describe(const Captured& c) {
  switch (c.kind) {
    case Captured::Kind::Null: return "null";
    case Captured::Kind::Bool: return c.boolean ? "boolean `true`" : "boolean `false`";
    case Captured::Kind::Unsigned: return describe_integer(c.u);
    case Captured::Kind::Signed: return describe_integer(c.i);
    case Captured::Kind::Float: return describe_float(c.f);
    case Captured::Kind::RawNumber: return "map";
    case Captured::Kind::String: return "string " + quoted(c.text);
    case Captured::Kind::Array: return "sequence";
    case Captured::Kind::Object: return "map";
  }
  return "map";
}

Value to_value(const Captured& c) {
  switch (c.kind) {
    case Captured::Kind::Null: return Value::null();
    case Captured::Kind::Bool: return Value::boolean(c.boolean);
    case Captured::Kind::Unsigned: return Value::number(std::to_string(c.u));
    case Captured::Kind::Signed: return Value::number(std::to_string(c.i));
    case Captured::Kind::Float: return Value::number(format_f64_shortest(c.f));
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

std::size_t read_enum(const Captured& c, std::span<const std::string_view> variants,
                      bool allow_empty_object) {
  if (c.kind == Captured::Kind::String) return variant_index(c.text, variants);
  if (c.is_object_like()) {
    auto members = c.object_members();
    if (members.size() != 1) throw invalid_value("map", kExpectSingleKey);
    const auto& [name, value] = members[0];
    std::size_t index = variant_index(name, variants);
    bool unit = value.kind == Captured::Kind::Null ||
                (allow_empty_object && value.kind == Captured::Kind::Object && value.members.empty());
    if (!unit) throw invalid_type(describe(value), kExpectUnit);
    return index;
  }
  throw invalid_type(describe(c), kExpectEnum);
}

}  // namespace cw::json
