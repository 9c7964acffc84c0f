// Personal-data detectors: whether one cell text looks like an e-mail
// address, an IPv4 address, an IBAN, a payment card number or a phone
// number, and with which confidence.
//
// The text is trimmed of Unicode White_Space at both ends first; the
// detectors are tried in that order and the first that accepts decides.
// Each runs cheap byte tests before its regular expression or checksum, so
// most texts that are none of the five are turned away after a few bytes:
//   email         contains "@"; the e-mail pattern matches
//   ipv4          only digits and ".", exactly three "."; the pattern
//                 matches; four parts of 0 to 255 (leading zeros allowed)
//   iban          ASCII; TAB LF FF CR and space skipped; two letters, two
//                 digits, then letters or digits; 15 to 34 of them; mod 97 = 1
//   payment_card  13 to 23 bytes of digits, spaces and "-"; 13 to 19 digits;
//                 Luhn checksum
//   phone         8 to 20 bytes of digits, space and "()+-", starting with
//                 "+" or a digit; the pattern matches; 8 to 15 digits
// Cards and phones are "low" when the column is numeric and the text is all
// digits (a number column renders its values as plain digits), else "high"
// and "medium"; the other kinds are always "high".
//
// The three patterns are compiled once per process, on first use, and
// shared read-only by every scan and thread; each scan searches through
// searchers of its own, so concurrent scans do not wait on each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <arrow/type_fwd.h>

#include "contract/pattern.h"

namespace cw {

// In their fixed test order.
enum class PiiKind : std::uint8_t { Email = 0, Ipv4 = 1, Iban = 2, PaymentCard = 3, Phone = 4 };
inline constexpr int kPiiKindCount = 5;
const char* pii_kind_name(PiiKind kind);  // "email", "ipv4", "iban", "payment_card", "phone"

enum class PiiConfidence : std::uint8_t { High = 0, Medium = 1, Low = 2 };
const char* pii_confidence_name(PiiConfidence confidence);  // "high", "medium", "low"

struct PiiDetection {
  PiiKind kind;
  PiiConfidence confidence;
};

// Each pattern is anchored at both ends, so a search for it anywhere in a
// text is a test of the whole text.
struct PiiRegexes {
  Pattern email;
  Pattern ipv4;
  Pattern phone;
};

// The process-wide patterns, compiled by the first caller while the others
// wait. A pattern the engine refuses is an internal fault.
const PiiRegexes& builtin_pii_regexes();

// One scan's searches with the process-wide patterns (one thread at a time).
struct PiiSearchers {
  explicit PiiSearchers(const PiiRegexes& regexes) : email(regexes.email), ipv4(regexes.ipv4), phone(regexes.phone) {}
  Pattern::Searcher email;
  Pattern::Searcher ipv4;
  Pattern::Searcher phone;
};

// Int8 to Int64, UInt8 to UInt64, Float32 and Float64.
bool is_numeric_pii_column(const arrow::DataType& type);

// Never fails; allocates nothing of its own, but for the copy of an
// expression that a searcher compiles when another scan holds the first.
std::optional<PiiDetection> detect_pii_value(PiiSearchers& searchers, std::string_view text, bool numeric_column);

}  // namespace cw
