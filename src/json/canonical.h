// RFC 8785 canonical JSON: every text that is hashed or signed goes through
// this writer, so two documents that differ only in member order, whitespace
// or number spelling give the same bytes.
//
// Members of an object are sorted by the UTF-16 code units of their names;
// strings carry only the minimal escapes; every number, integers included,
// passes through a 64-bit float and is written in its ECMAScript form.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/member_calls.h"
#include "json/value.h"
#include "lib/error.h"

namespace cw {

// The writer's own failure: a plain message ("NaN and +/-Infinity are not
// permitted in JSON", "Cannot parse str to f64"). Callers wrap it into the
// EngineError variant their operation reports.
class CanonicalJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kCanonicalNonFinite = "NaN and +/-Infinity are not permitted in JSON";
inline constexpr const char* kCanonicalBadNumber = "Cannot parse str to f64";

class CanonicalJsonWriter : public json::MemberCalls<CanonicalJsonWriter> {
 public:
  CanonicalJsonWriter();

  // Objects: begin_object, then per member key(name), begin_value(), the
  // value, end_value(); then end_object(). member() is key + begin_value.
  // The whole-member calls (string_member, limits_member, ...) come from
  // MemberCalls.
  void begin_object();
  void key(std::string_view name);
  void begin_value();
  void end_value();
  void end_object();
  void member(std::string_view name) {
    key(name);
    begin_value();
  }

  // Arrays: elements go straight to the current target in their order.
  void begin_array();
  void end_array();

  // Scalars. Inside an array each call is one element.
  void write_null();
  void write_bool(bool b);
  void write_string(std::string_view s);
  void write_f64(double d);
  void write_u64(std::uint64_t n);             // through the nearest float
  void write_number_text(std::string_view t);  // a JSON number text

  // A whole JSON value (objects are re-sorted by UTF-16 names).
  void write_value(const json::Value& value);

  // The finished bytes; every begin must have been ended.
  std::string take();

 private:
  struct PendingMember {
    std::u16string sort_key;
    std::string name;   // as written, quoted
    std::string value;  // as written
  };
  std::string& target();
  void before_scalar();

  std::string output_;
  std::vector<std::vector<PendingMember>> objects_;
  std::vector<std::pair<std::string, std::u16string>> pending_keys_;
  std::vector<std::string> buffers_;
  // One entry per open array: whether an element has been written yet.
  std::vector<std::pair<std::size_t, bool>> arrays_;  // (buffer depth, has element)
};

// Canonical bytes of a JSON value; throws CanonicalJsonError.
std::string canonical_json_bytes(const json::Value& value);
// The same, with a failure reported as EngineError::InvalidReceipt.
std::string canonical_json_string(const json::Value& value);

// The canonical bytes of the record that `write` writes through a
// canonical writer, a failure reported as EngineError::InvalidReceipt:
// the bytes that evidence, receipts and manifests hash or sign.
template <class Write>
std::string canonical_record_string(Write&& write) {
  try {
    CanonicalJsonWriter w;
    write(w);
    return w.take();
  } catch (const CanonicalJsonError& e) {
    throw EngineError::invalid_receipt(e.what());
  }
}

// ECMAScript Number::toString of a finite double; throws CanonicalJsonError
// for NaN and infinities.
std::string canonical_format_f64(double d);
// Nearest double of a decimal number text (ties to even); throws
// CanonicalJsonError when the text is not a decimal number.
double canonical_parse_number_text(std::string_view text);

}  // namespace cw
