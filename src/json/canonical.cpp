/*
 * Produces canonical JSON text: numbers are re-spelled through a 64-bit float in ECMAScript form,
 * and object members are buffered and then sorted by the UTF-16 code units of their names. Array
 * elements and scalars are appended straight to target(), which is the innermost open member-value
 * buffer or else output_. Each object keeps a list of finished members on objects_. A member's
 * name waits on pending_keys_ and its value text is built in a buffer pushed by begin_value();
 * end_value() moves both into the object. end_object() sorts the list, drops repeated names and
 * writes the object into the enclosing target. Callers must pair every begin with its end before
 * take().
 */
#include "json/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/read.h"
#include "json/write.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw {

namespace {

// UTF-16 code units of a UTF-8 name: the member sort key.
std::u16string utf16_key(std::string_view s) {
  // Reserving s.size() units is enough, because each code point takes at least one UTF-8 byte and
  // at most two UTF-16 units.
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = text::next_code_point(s, i);
    // Code points above U+FFFF become surrogate pairs, so they sort before U+E000..U+FFFF as
    // UTF-16 order requires. For example U+1F600 gives 0xF600 after the subtraction, then 0xD83D
    // (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Only `a` is folded to lower case, so `b` must already be lower-case ASCII; every caller passes a
// lower-case literal.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// shortest_digits yields the significant digits and n, the count of digits before the decimal
// point. The branches follow ECMAScript Number::toString: for 123.45 the digits are "12345" and n
// is 3, giving "123.45". For 0.001 the digits are "1" and n is -2, giving "0.001".
std::string canonical_format_f64(double d) {
  if (!std::isfinite(d)) throw CanonicalJsonError(kCanonicalNonFinite);
  // Also catches -0, which is written as "0" with no sign.
  if (d == 0) return "0";
  std::string out;
  if (d < 0) out.push_back('-');
  std::string digits;
  int n = 0;
  text::shortest_digits(d, digits, n);
  const int k = static_cast<int>(digits.size());
  // Whole numbers with up to 21 digits are padded with zeros: 1e20 gives digits "1" and n 21, so
  // the output is "1" followed by 20 zeros. 1e21 has n 22 and falls through to the exponent form
  // "1e+21".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n), std::string::npos);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Here the exponent is n - 1, and its sign is always written: digits "15" with n -6 give
    // "1.5e-7".
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    const int e = n - 1;
    out.push_back(e >= 0 ? '+' : '-');
    out += std::to_string(e >= 0 ? e : -e);
  }
  return out;
}

// Accepts an optional sign, then inf, infinity or nan in any case, or a decimal with an optional
// fraction and exponent. Infinite and NaN results come back as values, and canonical_format_f64
// refuses them later. The grammar is checked here before from_chars, so text that from_chars would
// only partly consume is rejected.
double canonical_parse_number_text(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (ascii_ieq(t, "inf") || ascii_ieq(t, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (ascii_ieq(t, "nan")) return std::nan("");
  // Decimal grammar: digits with an optional fraction (".5" and "5." are
  // numbers), then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  // A lone "." or an empty text has no digits.
  if (int_digits + frac_digits == 0) throw CanonicalJsonError(kCanonicalBadNumber);
  const std::size_t mantissa_end = i;
  std::int64_t exp_value = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    std::size_t edigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // The exponent stops growing once it reaches 1e8, so long digit strings cannot overflow
      // int64, and the sign of the magnitude below stays correct.
      if (exp_value < 100000000) exp_value = exp_value * 10 + (t[i] - '0');
      ++i, ++edigits;
    }
    if (edigits == 0) throw CanonicalJsonError(kCanonicalBadNumber);
    if (eneg) exp_value = -exp_value;
  }
  // Any text left after the number is an error, for example "1x" or "1e5.".
  if (i != t.size()) throw CanonicalJsonError(kCanonicalBadNumber);

  double value = 0;
  // t no longer holds the sign, so from_chars sees no leading '+', which it would reject; the sign
  // is applied at the end.
  auto res = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  // With result_out_of_range the value is left unset, so overflow and underflow are worked out
  // from the digits. For "1e400": int_digits 1, first_nonzero 0, magnitude 1 - 0 - 1 + 400 = 400,
  // so the result is HUGE_VAL. For "0.0001e-400": first_nonzero 4, magnitude 1 - 4 - 1 - 400 =
  // -404, so the result is 0.
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude.
    std::int64_t first_nonzero = -1;  // position among the mantissa digits
    std::int64_t pos = 0;
    for (std::size_t j = 0; j < mantissa_end; ++j) {
      if (t[j] == '.') continue;
      if (t[j] != '0' && first_nonzero < 0) first_nonzero = pos;
      ++pos;
    }
    // A mantissa made only of zeros is zero whatever the exponent.
    if (first_nonzero < 0) {
      value = 0;
    } else {
      // value ~ 10^(int_digits - first_nonzero - 1 + exp)
      const std::int64_t magnitude = static_cast<std::int64_t>(int_digits) - first_nonzero - 1 + exp_value;
      value = magnitude > 0 ? HUGE_VAL : 0.0;
    }
  } else if (res.ec != std::errc() || res.ptr != t.data() + t.size()) {
    throw CanonicalJsonError(kCanonicalBadNumber);
  }
  return negative ? -value : value;
}

CanonicalJsonWriter::CanonicalJsonWriter() { output_.reserve(128); }

// Member values are built in their own buffer until end_value(), so their text cannot land in the
// enclosing output too early.
std::string& CanonicalJsonWriter::target() { return buffers_.empty() ? output_ : buffers_.back(); }

// The top entry of arrays_ matches the buffer depth only when the innermost open array was begun
// at this depth. The marker that begin_value() pushes never matches, so a value written inside a
// member is not given a comma by an array around the object.
void CanonicalJsonWriter::before_scalar() {
  // An element directly inside the innermost open array gets its separator.
  if (!arrays_.empty() && arrays_.back().first == buffers_.size()) {
    if (arrays_.back().second) target().push_back(',');
    arrays_.back().second = true;
  }
}

// An object inside an array gets its comma now, but its '{...}' text is only written by
// end_object(). Because member values go to separate buffers, nothing is written between the comma
// and the object.
void CanonicalJsonWriter::begin_object() {
  before_scalar();
  objects_.emplace_back();
}

// The name is stored both in its written, quoted form and as a UTF-16 sort key. pending_keys_ is a
// stack, so keys of nested objects pair with the right values.
void CanonicalJsonWriter::key(std::string_view name) {
  if (objects_.empty()) internal_fault("canonical writer: member name outside an object");
  std::string written;
  written.reserve(name.size() + 2);
  json::write_string(written, name);
  pending_keys_.emplace_back(std::move(written), utf16_key(name));
}

void CanonicalJsonWriter::begin_value() {
  if (pending_keys_.empty()) internal_fault("canonical writer: member value without a name");
  buffers_.emplace_back();
  // Mark the buffer level so that array separators of an enclosing array
  // are not applied to this member's value.
  arrays_.emplace_back(static_cast<std::size_t>(-1), false);
}

// The marker must be on top of arrays_, which means every array opened inside this value has been
// closed.
void CanonicalJsonWriter::end_value() {
  if (pending_keys_.empty() || buffers_.empty() || objects_.empty() || arrays_.empty() ||
      arrays_.back().first != static_cast<std::size_t>(-1))
    internal_fault("canonical writer: unbalanced member value");
  arrays_.pop_back();
  PendingMember m;
  m.value = std::move(buffers_.back());
  buffers_.pop_back();
  m.name = std::move(pending_keys_.back().first);
  m.sort_key = std::move(pending_keys_.back().second);
  pending_keys_.pop_back();
  objects_.back().push_back(std::move(m));
}

void CanonicalJsonWriter::end_object() {
  if (objects_.empty()) internal_fault("canonical writer: end of an object that was not begun");
  // The list is moved out and popped before writing, so that target() refers to the enclosing
  // buffer or output.
  std::vector<PendingMember> members = std::move(objects_.back());
  objects_.pop_back();
  // Sorting is stable, so names that compare equal keep their call order. The loop then keeps the
  // first of them: members b:1, a:2, b:3 give {"a":2,"b":1}.
  std::stable_sort(members.begin(), members.end(),
                   [](const PendingMember& a, const PendingMember& b) { return a.sort_key < b.sort_key; });
  std::string& out = target();
  out.push_back('{');
  const std::u16string* previous = nullptr;
  bool first = true;
  for (const auto& m : members) {
    if (previous && *previous == m.sort_key) continue;  // the first of equal names stays
    previous = &m.sort_key;
    if (!first) out.push_back(',');
    first = false;
    out += m.name;
    out.push_back(':');
    out += m.value;
  }
  out.push_back('}');
}

// The buffer depth is recorded so that before_scalar() and end_array() can tell that this is the
// innermost open array.
void CanonicalJsonWriter::begin_array() {
  before_scalar();
  target().push_back('[');
  arrays_.emplace_back(buffers_.size(), false);
}

// Fails if an object member value is still open inside the array.
void CanonicalJsonWriter::end_array() {
  if (arrays_.empty() || arrays_.back().first != buffers_.size())
    internal_fault("canonical writer: end of an array that was not begun");
  arrays_.pop_back();
  target().push_back(']');
}

void CanonicalJsonWriter::write_null() {
  before_scalar();
  target().append("null");
}

void CanonicalJsonWriter::write_bool(bool b) {
  before_scalar();
  target().append(b ? "true" : "false");
}

void CanonicalJsonWriter::write_string(std::string_view s) {
  before_scalar();
  json::write_string(target(), s);
}

// Formatting comes before before_scalar(), so a non-finite value throws before any comma is
// written.
void CanonicalJsonWriter::write_f64(double d) {
  std::string text = canonical_format_f64(d);
  before_scalar();
  target() += text;
}

// Integers above 2^53 lose precision: 9007199254740993 becomes 9007199254740992.
void CanonicalJsonWriter::write_u64(std::uint64_t n) { write_f64(static_cast<double>(n)); }

void CanonicalJsonWriter::write_number_text(std::string_view t) { write_f64(canonical_parse_number_text(t)); }

// Objects are rebuilt through member() and end_value(), so their members are re-sorted, and
// numbers keep only their float value.
void CanonicalJsonWriter::write_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null: write_null(); break;
    case json::Value::Kind::Bool: write_bool(value.as_bool()); break;
    case json::Value::Kind::Number: write_number_text(value.number_text()); break;
    case json::Value::Kind::String: write_string(value.as_string()); break;
    case json::Value::Kind::Array:
      begin_array();
      for (const auto& item : value.items()) write_value(item);
      end_array();
      break;
    case json::Value::Kind::Object:
      begin_object();
      for (const auto& m : value.members()) {
        member(m.name);
        write_value(m.value);
        end_value();
      }
      end_object();
      break;
  }
}

// Moves output_ out, leaving the writer with nothing to return.
std::string CanonicalJsonWriter::take() {
  if (!objects_.empty() || !buffers_.empty() || !arrays_.empty() || !pending_keys_.empty())
    internal_fault("canonical writer: document taken while still open");
  return std::move(output_);
}

// Errors reach the caller as CanonicalJsonError.
std::string canonical_json_bytes(const json::Value& value) {
  CanonicalJsonWriter w;
  w.write_value(value);
  return w.take();
}

// Same bytes as canonical_json_bytes, but a failure is turned into EngineError::invalid_receipt by
// canonical_record_string.
std::string canonical_json_string(const json::Value& value) {
  return canonical_record_string([&](CanonicalJsonWriter& w) { w.write_value(value); });
}

}  // namespace cw
