/*
 * Tests parse_bound_literal, which turns the text of a column bound into a CompiledBound for one
 * Arrow type, and decimal_digit_count. Accepted texts are checked against an exact expected bound.
 * Refused texts must throw a Contract EngineError whose code, full message and path all match. The
 * invalid* builders rebuild each expected message from the same kPath that every parse call
 * receives. expect_bound compares only the fields that belong to the expected kind, and it
 * compares floats bit for bit so the sign of zero is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <arrow/type.h>

#include "contract/bounds.h"
#include "lib/error.h"

namespace cw {
namespace {

// Every parse call receives this path, and the invalid* builders embed it, so both sides of each
// message comparison agree. RefusedTexts also requires e.path() to equal it.
const std::string kPath = "$.columns.c.min";

// One accepted case: the bound text, the column type it is read against, and the exact bound that
// must come out.
struct Accept {
  const char* text;
  std::shared_ptr<arrow::DataType> type;
  CompiledBound expected;
};

// One refused case. The message is compared whole. The code defaults to ContractInvalidBound, so
// only cases expecting another code, such as the unsupported-type ones, have to spell it out.
struct Refuse {
  const char* text;
  std::shared_ptr<arrow::DataType> type;
  std::string message;  // full message
  ErrorCode code = ErrorCode::ContractInvalidBound;
};

// Builds an __int128 from a decimal digit string, because C++ has no literal for values wider than
// 64 bits. It does no validation and is only fed well-formed digits. For example, "-50" gives 5,
// then 50, and is negated to -50.
__int128 i128(const char* digits) {
  __int128 v = 0;
  bool neg = *digits == '-';
  for (const char* p = digits + (neg ? 1 : 0); *p; ++p) v = v * 10 + (*p - '0');
  return neg ? -v : v;
}

// Compares object bytes instead of using ==, so 0.0 and -0.0 count as different. This lets
// "-1e-400" be required to round to -0.0, not merely to zero.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Kind is checked with ASSERT so a mismatch stops the comparison before it reads value fields that
// the actual kind does not fill. Timestamps compare both the tick count and the unit.
void expect_bound(const CompiledBound& got, const CompiledBound& want, const std::string& label) {
  ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind)) << label;
  switch (want.kind) {
    case BoundKind::Int: EXPECT_EQ(got.int_value, want.int_value) << label; break;
    case BoundKind::UInt: EXPECT_EQ(got.uint_value, want.uint_value) << label; break;
    case BoundKind::Float32: EXPECT_TRUE(same_bits(got.f32, want.f32)) << label << " got " << got.f32; break;
    case BoundKind::Float64: EXPECT_TRUE(same_bits(got.f64, want.f64)) << label << " got " << got.f64; break;
    case BoundKind::Decimal128:
      EXPECT_TRUE(got.decimal == want.decimal) << label;
      EXPECT_EQ(got.scale, want.scale) << label;
      break;
    case BoundKind::Timestamp:
      EXPECT_EQ(got.int_value, want.int_value) << label;
      EXPECT_EQ(got.unit, want.unit) << label;
      break;
  }
}

// Builds the full expected message. For example, invalid("128", kInt8) gives "Invalid bound `128`
// at $.columns.c.min: expected an integer in the Int8 domain". The decimal and timestamp variants
// differ only in the leading words.
std::string invalid(const char* text, const char* reason) {
  return std::string("Invalid bound `") + text + "` at " + kPath + ": " + reason;
}
std::string invalid_dec(const char* text, const char* reason) {
  return std::string("Invalid decimal bound `") + text + "` at " + kPath + ": " + reason;
}
std::string invalid_ts(const char* text, const char* reason) {
  return std::string("Invalid timestamp bound `") + text + "` at " + kPath + ": " + reason;
}

using B = CompiledBound;

// Each accepted case must parse to exactly the expected kind and value. The cases cover integer
// extremes and signs, floats rounded straight to the column's width, underflow to signed zero,
// dates given as calendar text or raw counts, offset timestamps with exact fractions, and decimals
// rescaled to the column's scale.
TEST(CompilerBounds, AcceptedTexts) {
  const auto ms = arrow::timestamp(arrow::TimeUnit::MILLI);
  // This unit carries a time zone, yet the "Z" text at the top of the nanosecond range still maps
  // to int64 max, so the zone does not shift the tick count.
  const auto ns = arrow::timestamp(arrow::TimeUnit::NANO, "Europe/Paris");
  const auto sec = arrow::timestamp(arrow::TimeUnit::SECOND);
  const auto us = arrow::timestamp(arrow::TimeUnit::MICRO);
  // With scale 2, stored values are the text times 100. "123.4" becomes 12340, "123.450" becomes
  // 12345 because the extra digit is zero, and "5." becomes 500.
  const auto d52 = arrow::decimal128(5, 2);
  // A negative scale divides instead. "1200" becomes 12 at scale -2, and "-9999900" becomes
  // -99999, which uses all five digits of precision.
  const auto d5m2 = arrow::decimal128(5, -2);
  // Dates are day counts from 1970-01-01, so "2024-02-29" is 19782 and "1969-12-31" is -1. Date64
  // counts milliseconds, so one day is 86400000. Bare integers are taken as raw counts. An offset
  // is subtracted, so "01:00:00+01:00" is tick 0. "23:59:59.5Z" on the day before the epoch is
  // -500 ms.
  const std::vector<Accept> cases = {
      {"127", arrow::int8(), B::make_int(127)},
      {"-128", arrow::int8(), B::make_int(-128)},
      {"+5", arrow::int8(), B::make_int(5)},
      {"007", arrow::int8(), B::make_int(7)},
      {"-0", arrow::int32(), B::make_int(0)},
      {"32767", arrow::int16(), B::make_int(32767)},
      {"-2147483648", arrow::int32(), B::make_int(-2147483648LL)},
      {"9223372036854775807", arrow::int64(), B::make_int(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", arrow::int64(), B::make_int(std::numeric_limits<std::int64_t>::min())},
      {"+0", arrow::uint8(), B::make_uint(0)},
      {"255", arrow::uint8(), B::make_uint(255)},
      {"65535", arrow::uint16(), B::make_uint(65535)},
      {"4294967295", arrow::uint32(), B::make_uint(4294967295ULL)},
      {"18446744073709551615", arrow::uint64(), B::make_uint(std::numeric_limits<std::uint64_t>::max())},
      // Floats: leading/trailing point, exponents, rounding to the column's own width.
      {".5", arrow::float64(), B::make_f64(0.5)},
      {"5.", arrow::float64(), B::make_f64(5.0)},
      {"-0", arrow::float64(), B::make_f64(-0.0)},
      {"+1.5e3", arrow::float64(), B::make_f64(1500.0)},
      {"1E-2", arrow::float64(), B::make_f64(0.01)},
      {"1e-400", arrow::float64(), B::make_f64(0.0)},
      {"-1e-400", arrow::float64(), B::make_f64(-0.0)},
      {"4e-324", arrow::float64(), B::make_f64(4.9406564584124654e-324)},
      {"3e-324", arrow::float64(), B::make_f64(4.9406564584124654e-324)},
      {"8e-46", arrow::float32(), B::make_f32(std::numeric_limits<float>::denorm_min())},
      {"1.1754942e-38", arrow::float32(), B::make_f32(1.1754942e-38f)},
      {"0.1", arrow::float32(), B::make_f32(0.1f)},
      // 16777217 is not an f32; read directly as f32 it rounds to even.
      {"16777217", arrow::float32(), B::make_f32(16777216.0f)},
      {"3.4028235e38", arrow::float32(), B::make_f32(std::numeric_limits<float>::max())},
      {"1e-50", arrow::float32(), B::make_f32(0.0f)},
      // Dates.
      {"1970-01-02", arrow::date32(), B::make_int(1)},
      {"1969-12-31", arrow::date32(), B::make_int(-1)},
      {"2024-02-29", arrow::date32(), B::make_int(19782)},
      {"0000-01-01", arrow::date32(), B::make_int(-719528)},
      {"42", arrow::date32(), B::make_int(42)},
      {"-7", arrow::date32(), B::make_int(-7)},
      {"1970-01-02", arrow::date64(), B::make_int(86400000)},
      {"5", arrow::date64(), B::make_int(5)},
      // Timestamps: integer ticks, RFC 3339 with offsets, exact fractions.
      {"42", ms, B::make_timestamp(arrow::TimeUnit::MILLI, 42)},
      {"1970-01-01T00:00:00.123Z", ms, B::make_timestamp(arrow::TimeUnit::MILLI, 123)},
      {"1970-01-01T00:00:00.1230000000Z", ms, B::make_timestamp(arrow::TimeUnit::MILLI, 123)},
      {"1970-01-01T01:00:00+01:00", ms, B::make_timestamp(arrow::TimeUnit::MILLI, 0)},
      {"1969-12-31T23:30:00-00:30", sec, B::make_timestamp(arrow::TimeUnit::SECOND, 0)},
      {"1969-12-31T23:59:59.5Z", ms, B::make_timestamp(arrow::TimeUnit::MILLI, -500)},
      {"2300-01-01T00:00:00Z", sec, B::make_timestamp(arrow::TimeUnit::SECOND, 10413792000LL)},
      {"2262-04-11T23:47:16.854775807Z", ns,
       B::make_timestamp(arrow::TimeUnit::NANO, std::numeric_limits<std::int64_t>::max())},
      {"2000-01-01t00:00:00.000001z", us, B::make_timestamp(arrow::TimeUnit::MICRO, 946684800000001LL)},
      // Decimal128(5, 2) and (5, -2).
      {"123.45", d52, B::make_decimal(2, 12345)},
      {"123.4", d52, B::make_decimal(2, 12340)},
      {"123.450", d52, B::make_decimal(2, 12345)},
      {"-0.01", d52, B::make_decimal(2, -1)},
      {"5.", d52, B::make_decimal(2, 500)},
      {"+999.99", d52, B::make_decimal(2, 99999)},
      {"-0", d52, B::make_decimal(2, 0)},
      {"1200", d5m2, B::make_decimal(-2, 12)},
      {"1200.00", d5m2, B::make_decimal(-2, 12)},
      {"-9999900", d5m2, B::make_decimal(-2, -99999)},
      {"99999999999999999999999999999999999999", arrow::decimal128(38, 0),
       B::make_decimal(0, i128("99999999999999999999999999999999999999"))},
      {"-0.5", arrow::decimal128(38, 38), B::make_decimal(38, i128("-50000000000000000000000000000000000000"))},
  };
  // The label names the text and type, so a failure identifies its case. A thrown parse error
  // becomes ADD_FAILURE instead of escaping, so the remaining cases still run.
  for (const auto& c : cases) {
    const std::string label = std::string(c.text) + " as " + c.type->ToString();
    try {
      expect_bound(parse_bound_literal(c.text, *c.type, kPath), c.expected, label);
    } catch (const EngineError& e) {
      ADD_FAILURE() << label << ": " << e.display();
    }
  }
}

// Every refusal must throw an EngineError of kind Contract with the expected code, the full
// expected message, and kPath as its path. The reason strings below are shared by several cases,
// so a change to a message in the parser shows up here once per affected type.
TEST(CompilerBounds, RefusedTexts) {
  const auto ms = arrow::timestamp(arrow::TimeUnit::MILLI);
  const auto ns = arrow::timestamp(arrow::TimeUnit::NANO);
  const auto d52 = arrow::decimal128(5, 2);
  const auto d5m2 = arrow::decimal128(5, -2);
  const char* kInt8 = "expected an integer in the Int8 domain";
  const char* kInt64 = "expected an integer in the Int64 domain";
  const char* kUInt8 = "expected an integer in the UInt8 domain";
  const char* kUInt64 = "expected an integer in the UInt64 domain";
  const char* kF64 = "expected a finite 64-bit float";
  const char* kF32 = "expected a finite 32-bit float";
  // This reason is for text that fits the float grammar but is not finite, such as "1e400", "NaN",
  // "inf" or a value past f32 max. Text outside the grammar, such as "1e", "0x10" or "nan(1)",
  // gets the kF64 or kF32 reason instead.
  const char* kFinite = "floating-point bounds must be finite";
  const char* kDate32 = "expected `YYYY-MM-DD` or a day count in the Date32 domain";
  const char* kDate64 = "expected `YYYY-MM-DD` or a millisecond count in the Date64 domain";
  const char* kTsText = "expected integer ticks or an ISO-8601 timestamp with an explicit UTC offset";
  // This applies only when the digits beyond the unit are not all zero. "00.1234Z" at milliseconds
  // is refused, while "00.1230000000Z" is accepted in AcceptedTexts.
  const char* kTsFrac = "fractional precision exceeds the Arrow timestamp unit; rounding is not allowed";
  // The same "2300-01-01T00:00:00Z" is accepted at second resolution (10413792000) but overflows
  // int64 nanoseconds. That shows the range is checked after conversion to the column's unit.
  const char* kTsRange = "timestamp exceeds the signed Arrow tick range";
  // Here "-0" is refused for unsigned columns although accepted for signed ones. Non-ASCII spaces
  // get the plain-base-10 reason, while a non-ASCII letter after a digit gets the digits reason.
  // Decimal reasons are written inline because each occurs once or twice.
  const std::vector<Refuse> cases = {
      {"128", arrow::int8(), invalid("128", kInt8)},
      {"-129", arrow::int8(), invalid("-129", kInt8)},
      {"1.0", arrow::int64(), invalid("1.0", kInt64)},
      {"1e3", arrow::int64(), invalid("1e3", kInt64)},
      {" 5", arrow::int64(), invalid(" 5", kInt64)},
      {"5 ", arrow::int64(), invalid("5 ", kInt64)},
      {"1_000", arrow::int64(), invalid("1_000", kInt64)},
      {"+", arrow::int64(), invalid("+", kInt64)},
      {"-", arrow::int64(), invalid("-", kInt64)},
      {"", arrow::int64(), invalid("", kInt64)},
      {"+-5", arrow::int64(), invalid("+-5", kInt64)},
      {"9223372036854775808", arrow::int64(), invalid("9223372036854775808", kInt64)},
      {"-9223372036854775809", arrow::int64(), invalid("-9223372036854775809", kInt64)},
      {"-0", arrow::uint8(), invalid("-0", kUInt8)},
      {"256", arrow::uint8(), invalid("256", kUInt8)},
      {"18446744073709551616", arrow::uint64(), invalid("18446744073709551616", kUInt64)},
      {"99999999999999999999999", arrow::uint64(), invalid("99999999999999999999999", kUInt64)},
      {"1e400", arrow::float64(), invalid("1e400", kFinite)},
      {"-1e400", arrow::float64(), invalid("-1e400", kFinite)},
      {"NaN", arrow::float64(), invalid("NaN", kFinite)},
      {"inf", arrow::float64(), invalid("inf", kFinite)},
      {"-Infinity", arrow::float64(), invalid("-Infinity", kFinite)},
      // Only the bare words are read, not the C library's nan(...) form.
      {"nan(1)", arrow::float64(), invalid("nan(1)", kF64)},
      {"NAN()", arrow::float32(), invalid("NAN()", kF32)},
      {"3.5e38", arrow::float32(), invalid("3.5e38", kFinite)},
      {"abc", arrow::float64(), invalid("abc", kF64)},
      {"1e", arrow::float64(), invalid("1e", kF64)},
      {"0x10", arrow::float64(), invalid("0x10", kF64)},
      {" 1", arrow::float64(), invalid(" 1", kF64)},
      {"+-1", arrow::float64(), invalid("+-1", kF64)},
      {".", arrow::float32(), invalid(".", kF32)},
      {"2023-02-29", arrow::date32(), invalid("2023-02-29", kDate32)},
      {"2024-2-29", arrow::date32(), invalid("2024-2-29", kDate32)},
      {"2024-13-01", arrow::date32(), invalid("2024-13-01", kDate32)},
      {"2147483648", arrow::date32(), invalid("2147483648", kDate32)},
      {"2024-01-01T00:00:00Z", arrow::date32(), invalid("2024-01-01T00:00:00Z", kDate32)},
      {"1.5", arrow::date64(), invalid("1.5", kDate64)},
      {"1970-01-01T00:00:00.1234Z", ms, invalid_ts("1970-01-01T00:00:00.1234Z", kTsFrac)},
      {"1970-01-01T00:00:00.0000000001Z", ns, invalid_ts("1970-01-01T00:00:00.0000000001Z", kTsFrac)},
      {"1970-01-01T00:00:00", ms, invalid_ts("1970-01-01T00:00:00", kTsText)},
      {"1970-01-01", ms, invalid_ts("1970-01-01", kTsText)},
      {"1970-01-01T00:00:60Z", ms, invalid_ts("1970-01-01T00:00:60Z", kTsText)},
      {"1970-01-01T24:00:00Z", ms, invalid_ts("1970-01-01T24:00:00Z", kTsText)},
      {"1970-01-01T00:00:00+0100", ms, invalid_ts("1970-01-01T00:00:00+0100", kTsText)},
      {"1970-01-01T00:00:00.Z", ms, invalid_ts("1970-01-01T00:00:00.Z", kTsText)},
      {"9223372036854775808", ms, invalid_ts("9223372036854775808", kTsText)},
      {"2300-01-01T00:00:00Z", ns, invalid_ts("2300-01-01T00:00:00Z", kTsRange)},
      {"1677-09-21T00:12:43.145224191Z", ns, invalid_ts("1677-09-21T00:12:43.145224191Z", kTsRange)},
      {"123.456", d52, invalid_dec("123.456", "fractional digits exceed the Arrow scale")},
      {"1234.5", d52, invalid_dec("1234.5", "value exceeds the Arrow decimal precision")},
      {".5", d52, invalid_dec(".5", "expected digits with at most one decimal point")},
      {"1.2.3", d52, invalid_dec("1.2.3", "expected digits with at most one decimal point")},
      {"1,5", d52, invalid_dec("1,5", "expected digits with at most one decimal point")},
      {"--1", d52, invalid_dec("--1", "expected digits with at most one decimal point")},
      {"1e2", d52, invalid_dec("1e2", "expected a plain base-10 decimal")},
      {" 1", d52, invalid_dec(" 1", "expected a plain base-10 decimal")},
      {"1\n", d52, invalid_dec("1\n", "expected a plain base-10 decimal")},
      {"1\xC2\xA0", d52, invalid_dec("1\xC2\xA0", "expected a plain base-10 decimal")},  // NO-BREAK SPACE
      {"\xE3\x80\x80"
       "1",
       d52,
       invalid_dec("\xE3\x80\x80"
                   "1",
                   "expected a plain base-10 decimal")},  // IDEOGRAPHIC SPACE
      {"1\xC3\xA9", d52, invalid_dec("1\xC3\xA9", "expected digits with at most one decimal point")},
      {"", d52, invalid_dec("", "expected a plain base-10 decimal")},
      {"+", d52, invalid_dec("+", "missing decimal digits")},
      {"1250", d5m2, invalid_dec("1250", "value is not aligned to the negative Arrow scale")},
      {"1200.5", d5m2, invalid_dec("1200.5", "negative-scale decimals cannot contain a fractional value")},
      {"1", arrow::decimal128(5, -39), invalid_dec("1", "decimal scale is too large")},
      {"170141183460469231731687303715884105728", arrow::decimal128(38, 0),
       invalid_dec("170141183460469231731687303715884105728", "decimal magnitude exceeds i128")},
      {"1", arrow::decimal128(38, 39), invalid_dec("1", "decimal magnitude exceeds i128")},
      {"1", arrow::utf8(), "Bounds are not supported for Arrow type `Utf8`", ErrorCode::ContractTypeMismatch},
      {"1", arrow::boolean(), "Bounds are not supported for Arrow type `Boolean`", ErrorCode::ContractTypeMismatch},
  };
  // Any parse that returns counts as a failure. The path is compared as an optional, so a missing
  // path also fails.
  for (const auto& c : cases) {
    const std::string label = std::string("'") + c.text + "' as " + c.type->ToString();
    try {
      parse_bound_literal(c.text, *c.type, kPath);
      ADD_FAILURE() << label << " was accepted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Contract) << label;
      EXPECT_EQ(e.code(), c.code) << label;
      EXPECT_EQ(e.message(), c.message) << label;
      EXPECT_EQ(e.path(), std::optional<std::string>(kPath)) << label;
    }
  }
}

// The count is taken over the magnitude, and zero counts as one digit. The i128 minimum needs 39
// digits, one more than the 38-digit decimal precision ceiling.
TEST(CompilerBounds, DecimalDigitCount) {
  EXPECT_EQ(decimal_digit_count(0), 1);
  EXPECT_EQ(decimal_digit_count(9), 1);
  EXPECT_EQ(decimal_digit_count(-10), 2);
  EXPECT_EQ(decimal_digit_count(i128("99999999999999999999999999999999999999")), 38);
  EXPECT_EQ(decimal_digit_count(i128("-100000000000000000000000000000000000000")), 39);
  // Forms -2^127 without signed overflow: (1 << 127) - 1 is the signed maximum computed in
  // unsigned arithmetic, then it is negated and one is subtracted.
  const __int128 min = -static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1) - 1;
  EXPECT_EQ(decimal_digit_count(min), 39);
}

// Scale 200 fits Arrow's 32-bit scale but not a signed byte, so it is refused as UnsupportedType.
// In contrast, scale -39 fits a byte and gets the ContractInvalidBound "decimal scale is too
// large" message in RefusedTexts.
TEST(CompilerBounds, DecimalScaleOutsideOneByteIsUnsupported) {
  // Arrow keeps 32-bit scales; the plan keeps one signed byte.
  const auto wide = arrow::decimal128(10, 200);
  try {
    // Only the error code is checked for this case, not the message or path.
    parse_bound_literal("0", *wide, kPath);
    ADD_FAILURE() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::UnsupportedType);
  }
}

}  // namespace
}  // namespace cw
