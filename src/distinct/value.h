// Values of the exact distinct state.
//
// A state holds values of one kind. Signed, Unsigned and Float values are
// 64-bit payloads (Float is the IEEE 754 bit pattern the caller chose, so
// 0.0 and -0.0, or NaNs with different bits, are different values); Bytes
// values are byte strings of at most kExactMaxValueBytes bytes. Callers that
// hold Arrow cells encode them first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace cw {

static_assert(std::endian::native == std::endian::little,
              "run files store entries in their in-memory little-endian layout");

// The number is the in-memory discriminant; run files store it plus 1.
enum class ExactValueKind : std::uint8_t { Signed = 0, Unsigned = 1, Float = 2, Bytes = 3 };

const char* exact_value_kind_name(ExactValueKind kind);

// The longest Bytes value a run file reader accepts, and therefore the
// longest value a state accepts at all (64 MiB).
inline constexpr std::uint64_t kExactMaxValueBytes = 67108864;

// What a caller inserts. A Bytes value is borrowed for the call only.
struct ExactValue {
  ExactValueKind kind = ExactValueKind::Signed;
  std::uint64_t bits = 0;  // Signed (two's complement), Unsigned, Float pattern
  std::string_view bytes;  // Bytes only

  static ExactValue signed_int(std::int64_t v) {
    return ExactValue{ExactValueKind::Signed, static_cast<std::uint64_t>(v), {}};
  }
  static ExactValue unsigned_int(std::uint64_t v) { return ExactValue{ExactValueKind::Unsigned, v, {}}; }
  static ExactValue float_bits(std::uint64_t pattern) { return ExactValue{ExactValueKind::Float, pattern, {}}; }
  static ExactValue float64(double v) { return float_bits(std::bit_cast<std::uint64_t>(v)); }
  static ExactValue byte_string(std::string_view b) { return ExactValue{ExactValueKind::Bytes, 0, b}; }

  std::int64_t as_signed() const { return static_cast<std::int64_t>(bits); }
  double as_double() const { return std::bit_cast<double>(bits); }
};

// A value produced by a merge: owns its bytes, which keep their capacity
// from one value to the next.
struct ExactOwnedValue {
  ExactValueKind kind = ExactValueKind::Signed;
  std::uint64_t bits = 0;
  std::string bytes;
  std::uint64_t row = 0;

  ExactValue view() const {
    return ExactValue{kind, bits, kind == ExactValueKind::Bytes ? std::string_view(bytes) : std::string_view()};
  }
};

// The bits to flip in a value to get a key whose unsigned order is the
// kind's value order: the sign bit of Signed values, nothing otherwise.
constexpr std::uint64_t exact_order_flip(ExactValueKind kind) {
  return kind == ExactValueKind::Signed ? std::uint64_t{1} << 63 : 0;
}

// The key whose unsigned order is the kind's value order.
inline std::uint64_t exact_order_key(ExactValueKind kind, std::uint64_t bits) { return bits ^ exact_order_flip(kind); }

// Byte-wise lexicographic on unsigned bytes; a proper prefix comes first.
inline int compare_exact_bytes(const void* a, std::size_t alen, const void* b, std::size_t blen) {
  std::size_t n = alen < blen ? alen : blen;
  if (n != 0) {
    int c = std::memcmp(a, b, n);
    if (c != 0) return c;
  }
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

}  // namespace cw
