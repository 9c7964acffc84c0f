/*
 * Implements the five personal-data detectors and the process-wide store of their patterns.
 * detect_pii_value trims the cell text, then tries e-mail, IPv4, IBAN, payment card and phone in
 * turn and returns the first that accepts, so the order decides ties. Each detector runs byte
 * tests first and reaches its regex search or checksum only when they pass. The patterns are
 * compiled once, and every search goes through the caller's own PiiSearchers. The name functions
 * map each enumerator to its text and treat any other value as an internal fault.
 */
#include "analysis/pii_detect.h"

#include <cstring>

#include "analysis/stream.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw {

namespace {

// Case-insensitive; the domain is a first label plus one or more dot-led labels, each 1 to 63
// letters, digits or hyphens that start and end with a letter or digit, so a domain with no dot
// never matches.
constexpr const char* kEmailPattern =
    R"((?i)^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$)";
constexpr const char* kIpv4Pattern = R"(^(?:\d{1,3}\.){3}\d{1,3}$)";
// Allows 8 to 20 characters after an optional "+", so 21 with it; is_phone's size test caps the
// text at 20 bytes first.
constexpr const char* kPhonePattern = R"(^\+?[0-9][0-9 ()-]{7,19}$)";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Space plus TAB, LF, VT, FF and CR (0x09 to 0x0D).
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

template <typename Pred>
bool all_bytes(std::string_view t, Pred pred) {
  for (const char c : t) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool all_ascii(std::string_view t) {
  return all_bytes(t, [](unsigned char c) { return c < 0x80; });
}

bool all_digits(std::string_view t) {
  return all_bytes(t, [](unsigned char c) { return is_digit(c); });
}

std::size_t count_digits(std::string_view t) {
  std::size_t n = 0;
  for (const char c : t) n += is_digit(static_cast<unsigned char>(c)) ? 1 : 0;
  return n;
}

// Both ends trimmed of every character with the White_Space property; a
// malformed byte is no white space.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto c = static_cast<unsigned char>(s[begin]);
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      ++begin;
      continue;
    }
    std::size_t next = begin;
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      --end;
      continue;
    }
    // The last character starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const char32_t cp = text::next_code_point(s, next);
    // Decoding has to stop exactly at end; otherwise the back-scan landed inside a malformed or
    // overlong tail, which is kept. Example: a trailing C2 A0 (U+00A0, White_Space) steps back one
    // byte, decodes to next == end and is trimmed.
    if (next != end || !text::is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_ipv4(PiiSearchers& re, std::string_view t) {
  if (std::memchr(t.data(), '.', t.size()) == nullptr) return false;
  if (!all_bytes(t, [](unsigned char c) { return is_digit(c) || c == '.'; })) return false;
  if (!re.ipv4.found_in(t)) return false;
  std::size_t dots = 0;
  for (const char c : t) dots += c == '.' ? 1 : 0;
  if (dots != 3) return false;
  // The pattern leaves four parts of one to three digits.
  unsigned part = 0;
  for (const char c : t) {
    if (c == '.') {
      part = 0;
      continue;
    }
    part = part * 10 + static_cast<unsigned>(c - '0');
    if (part > 255) return false;
  }
  return true;
}

// The counted characters skip TAB, LF, FF, CR and space (not VT).
bool is_iban_gap(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// r * 10 + d or r * 100 + (letter value), mod 97.
unsigned mod97_step(unsigned r, unsigned char c) {
  if (is_digit(c)) return (r * 10 + static_cast<unsigned>(c - '0')) % 97;
  // Only letters reach here; OR-ing 0x20 lowercases them. With r below 97 the result stays under
  // 9,700, so nothing overflows. Example: r = 5, 'B' gives (500 + 11) % 97 = 26.
  const unsigned v = static_cast<unsigned>((c | 0x20) - 'a') + 10;  // A = 10 ... Z = 35, either case
  return (r * 100 + v) % 97;
}

// k counts the characters that are not gaps. The first four (country letters and check digits) are
// held back in head while the rest fold into r as they arrive; folding head in last moves those
// four to the end, as the mod-97 check requires, and a valid number leaves 1.
bool is_iban(std::string_view t) {
  if (!all_ascii(t)) return false;
  unsigned char head[4];
  std::size_t k = 0;
  unsigned r = 0;
  for (const char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_iban_gap(c)) continue;
    if (k < 2) {
      if (!is_letter(c)) return false;
    } else if (k < 4) {
      if (!is_digit(c)) return false;
    } else if (!is_letter(c) && !is_digit(c)) {
      return false;
    }
    if (k < 4) {
      head[k] = c;
    } else {
      r = mod97_step(r, c);
    }
    if (++k > 34) return false;
  }
  // At least 15 counted characters also means all four head bytes were written before the loop
  // below reads them.
  if (k < 15) return false;
  for (const unsigned char c : head) r = mod97_step(r, c);
  return r == 1;
}

bool is_payment_card(std::string_view t) {
  if (t.size() < 13 || t.size() > 23) return false;
  if (!all_bytes(t, [](unsigned char c) { return is_digit(c) || c == ' ' || c == '-'; })) return false;
  const std::size_t digits = count_digits(t);
  if (digits < 13 || digits > 19) return false;
  unsigned sum = 0;
  bool doubled = false;
  // Luhn from the rightmost digit, doubling every second one and skipping separators. Example:
  // "4111 1111 1111 1111" gives 8 undoubled ones, seven doubled ones (14) and a doubled 4 (8), sum
  // 30, accepted.
  for (std::size_t i = t.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (!is_digit(c)) continue;
    unsigned d = static_cast<unsigned>(c - '0');
    if (doubled) {
      d *= 2;
      // Subtracting 9 equals adding the digits of the product, e.g. 7 doubled is 14, counted as 5.
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

bool is_phone_byte(unsigned char c) { return is_digit(c) || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-'; }

bool is_phone(PiiSearchers& re, std::string_view t) {
  if (t.size() < 8 || t.size() > 20) return false;
  const auto first = static_cast<unsigned char>(t[0]);
  if (first != '+' && !is_digit(first)) return false;
  if (!all_bytes(t, is_phone_byte)) return false;
  if (!re.phone.found_in(t)) return false;
  const std::size_t digits = count_digits(t);
  return digits >= 8 && digits <= 15;
}

}  // namespace

const char* pii_kind_name(PiiKind kind) {
  switch (kind) {
    case PiiKind::Email: return "email";
    case PiiKind::Ipv4: return "ipv4";
    case PiiKind::Iban: return "iban";
    case PiiKind::PaymentCard: return "payment_card";
    case PiiKind::Phone: return "phone";
  }
  internal_fault("personal-data kind outside its closed set");
}

const char* pii_confidence_name(PiiConfidence confidence) {
  switch (confidence) {
    case PiiConfidence::High: return "high";
    case PiiConfidence::Medium: return "medium";
    case PiiConfidence::Low: return "low";
  }
  internal_fault("personal-data confidence outside its closed set");
}

const PiiRegexes& builtin_pii_regexes() {
  // Compiled once, by the first caller; concurrent first callers wait.
  static const PiiRegexes* const regexes = [] {
    auto compile = [](const char* pattern) {
      // Quiet keeps the engine from logging a bad pattern; ok() is checked instead.
      auto regex = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
      if (!regex->ok()) internal_fault("CorbelWick's built-in PII regular expressions must compile");
      return regex;
    };
    // The object is built once behind a function-local static and nothing shown deletes it, so the
    // returned reference stays valid for the process.
    return new PiiRegexes{Pattern(compile(kEmailPattern)), Pattern(compile(kIpv4Pattern)),
                          Pattern(compile(kPhonePattern))};
  }();
  return *regexes;
}

bool is_numeric_pii_column(const arrow::DataType& type) { return is_numeric_kind(analysis_type_kind(type)); }

std::optional<PiiDetection> detect_pii_value(PiiSearchers& re, std::string_view text, bool numeric_column) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  // The cheap search for "@" spares the regex on most texts.
  if (std::memchr(t.data(), '@', t.size()) != nullptr && re.email.found_in(t)) {
    return PiiDetection{PiiKind::Email, PiiConfidence::High};
  }
  if (is_ipv4(re, t)) return PiiDetection{PiiKind::Ipv4, PiiConfidence::High};
  if (is_iban(t)) return PiiDetection{PiiKind::Iban, PiiConfidence::High};
  // A digit string that passes Luhn is a card even if it would also pass the phone test; one that
  // fails may still be a phone.
  if (is_payment_card(t)) {
    // Tests the trimmed text, so a card written with spaces or hyphens keeps High even in a
    // numeric column.
    const bool low = numeric_column && all_digits(t);
    return PiiDetection{PiiKind::PaymentCard, low ? PiiConfidence::Low : PiiConfidence::High};
  }
  if (is_phone(re, t)) {
    const bool low = numeric_column && all_digits(t);
    return PiiDetection{PiiKind::Phone, low ? PiiConfidence::Low : PiiConfidence::Medium};
  }
  return std::nullopt;
}

}  // namespace cw
