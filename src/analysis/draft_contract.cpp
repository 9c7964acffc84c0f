#include "analysis/draft_contract.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "analysis/stream.h"
#include "contract/ast.h"
#include "contract/plan.h"
#include "distinct/exact.h"
#include "lib/digest_tags.h"
#include "lib/error.h"
#include "lib/version.h"

namespace cw {

namespace {

using contract::PrimitiveTypeAst;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The primitive type name a contract writes for a compiled type, if any.
std::optional<PrimitiveTypeAst> primitive_type_of(CompiledTypeKind kind) {
  using K = CompiledTypeKind;
  using P = PrimitiveTypeAst;
  switch (kind) {
    case K::Boolean: return P::Boolean;
    case K::I8: return P::Int8;
    case K::I16: return P::Int16;
    case K::I32: return P::Int32;
    case K::I64: return P::Int64;
    case K::U8: return P::Uint8;
    case K::U16: return P::Uint16;
    case K::U32: return P::Uint32;
    case K::U64: return P::Uint64;
    case K::F32: return P::Float32;
    case K::F64: return P::Float64;
    case K::Date32: return P::Date32;
    case K::Date64: return P::Date64;
    case K::Utf8: return P::Utf8;
    case K::LargeUtf8: return P::LargeUtf8;
    case K::Utf8View: return P::Utf8View;
    case K::Binary: return P::Binary;
    case K::LargeBinary: return P::LargeBinary;
    case K::BinaryView: return P::BinaryView;
    default: return std::nullopt;
  }
}

// The "type" member of a field, or null for a type a contract cannot name
// (the member is then left out).
json::Value type_member(const arrow::DataType& type) {
  if (analysis_type_kind(type) == CompiledTypeKind::NullOnly) return json::Value::null();
  const CompiledType compiled = compiled_type_of(type);
  if (const auto primitive = primitive_type_of(compiled.kind)) {
    return json::Value::string(contract::primitive_type_json_name(*primitive));
  }
  json::Value out = json::Value::object();
  if (compiled.kind == CompiledTypeKind::Decimal128) {
    out.set("name", json::Value::string("decimal128"));
    out.set("precision", json::Value::number(static_cast<std::uint64_t>(compiled.precision)));
    out.set("scale", json::Value::number(static_cast<std::int64_t>(compiled.scale)));
    return out;
  }
  if (compiled.kind == CompiledTypeKind::Timestamp) {
    const auto& ts = static_cast<const arrow::TimestampType&>(type);
    out.set("name", json::Value::string("timestamp"));
    out.set("unit", json::Value::string(
                        contract::timestamp_unit_json_name(static_cast<contract::TimestampUnitAst>(compiled.unit))));
    // Arrow spells "no time zone" as the empty text.
    require_utf8(ts.timezone(), DataText::TimeZone);
    out.set("timezone", ts.timezone().empty() ? json::Value::null() : json::Value::string(ts.timezone()));
    return out;
  }
  return json::Value::null();  // nested and other types
}

// ceil(spread x t) as a signed 64-bit pad, saturating; NaN gives 0.
std::int64_t signed_pad(std::int64_t min, std::int64_t max, double t) {
  const __int128 spread = static_cast<__int128>(max) - static_cast<__int128>(min);
  const double pad = std::ceil(static_cast<double>(spread) * t);
  if (std::isnan(pad)) return 0;
  if (pad >= 9223372036854775808.0) return kI64Max;
  if (pad < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(pad);
}

std::int64_t saturating_sub_i64(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b > 0 ? kI64Min : kI64Max;
}

std::int64_t saturating_add_i64(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? kI64Max : kI64Min;
}

// ceil(spread x t) as an unsigned 64-bit pad, saturating; negative and NaN
// give 0.
std::uint64_t unsigned_pad(std::uint64_t min, std::uint64_t max, double t) {
  const double pad = std::ceil(static_cast<double>(max - min) * t);
  if (std::isnan(pad) || pad <= 0.0) return 0;
  if (pad >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(pad);
}

// The values a column of this kind can hold. A widened bound outside them
// would make the reviewed draft fail to compile: an Int8 minimum of -160 is
// refused outright, and a Float32 bound beyond the largest finite f32 is read
// back as infinite and refused too.
struct SignedLimits {
  std::int64_t lowest;
  std::int64_t highest;
};

template <typename T>
constexpr SignedLimits signed_limits_of() {
  return {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()};
}

SignedLimits signed_limits(CompiledTypeKind kind) {
  switch (kind) {
    case CompiledTypeKind::I8: return signed_limits_of<std::int8_t>();
    case CompiledTypeKind::I16: return signed_limits_of<std::int16_t>();
    case CompiledTypeKind::I32: return signed_limits_of<std::int32_t>();
    default: return signed_limits_of<std::int64_t>();
  }
}

std::uint64_t unsigned_highest(CompiledTypeKind kind) {
  switch (kind) {
    case CompiledTypeKind::U8: return std::numeric_limits<std::uint8_t>::max();
    case CompiledTypeKind::U16: return std::numeric_limits<std::uint16_t>::max();
    case CompiledTypeKind::U32: return std::numeric_limits<std::uint32_t>::max();
    default: return kU64Max;
  }
}

// A Float32 bound held in f64 and kept within the finite f32 range. The
// observed values are f32 values, so a bound at or beyond them stays at or
// beyond them when its text is rounded to the nearest f32, and the largest
// finite f32 is written exactly, so it never reads back as infinite.
double within_f32(double bound) {
  constexpr double kF32Max = std::numeric_limits<float>::max();
  if (std::isnan(bound)) return bound;
  return std::clamp(bound, -kF32Max, kF32Max);
}

// "min" and "max" widened by the tolerance, then kept within what the
// column's type can hold. Only called for a column whose range saw at least
// one value, so min <= max holds.
void set_range(json::Value& rule, const SuggestColumnProfile& s, CompiledTypeKind kind, double t) {
  switch (s.range_kind) {
    case RangeKind::Signed: {
      const std::int64_t pad = signed_pad(s.signed_min, s.signed_max, t);
      const SignedLimits limits = signed_limits(kind);
      rule.set("min", json::Value::number(std::max(saturating_sub_i64(s.signed_min, pad), limits.lowest)));
      rule.set("max", json::Value::number(std::min(saturating_add_i64(s.signed_max, pad), limits.highest)));
      return;
    }
    case RangeKind::Unsigned: {
      const std::uint64_t pad = unsigned_pad(s.unsigned_min, s.unsigned_max, t);
      const std::uint64_t widened = s.unsigned_max > kU64Max - pad ? kU64Max : s.unsigned_max + pad;
      rule.set("min", json::Value::number(s.unsigned_min > pad ? s.unsigned_min - pad : 0));
      rule.set("max", json::Value::number(std::min(widened, unsigned_highest(kind))));
      return;
    }
    case RangeKind::Float: {
      // Not rounded; a Float64 bound that is not finite is written as null.
      const double pad = (s.float_max - s.float_min) * t;
      double min = s.float_min - pad;
      double max = s.float_max + pad;
      if (kind == CompiledTypeKind::F32) {
        min = within_f32(min);
        max = within_f32(max);
      }
      rule.set("min", json::Value::float64(min));
      rule.set("max", json::Value::float64(max));
      return;
    }
    case RangeKind::None: return;
  }
}

// True when the range holds values that were not all equal.
bool has_spread(const SuggestColumnProfile& s) {
  switch (s.range_kind) {
    case RangeKind::Signed: return s.signed_max > s.signed_min;
    case RangeKind::Unsigned: return s.unsigned_max > s.unsigned_min;
    case RangeKind::Float: return s.float_max > s.float_min;
    case RangeKind::None: return false;
  }
  return false;
}

json::Value review_entry(const std::string& column, const char* reason) {
  json::Value out = json::Value::object();
  out.set("column", json::Value::string(column));
  out.set("reason", json::Value::string(reason));
  return out;
}

}  // namespace

json::Value build_suggested_contract(const arrow::FieldVector& fields, std::vector<SuggestColumnProfile>& profiles,
                                     ExactStateGroup* exact, std::uint64_t rows, std::string_view fingerprint_digits,
                                     const SuggestOptions& options) {
  json::Value columns = json::Value::object();
  json::Value distinct_ratio = json::Value::object();
  json::Value review = json::Value::array();
  const std::size_t n = std::min(fields.size(), profiles.size());
  for (std::size_t i = 0; i < n; ++i) {
    const arrow::Field& field = *fields[i];
    SuggestColumnProfile& s = profiles[i];
    json::Value rule = json::Value::object();
    json::Value type = type_member(*field.type());
    if (!type.is_null()) rule.set("type", std::move(type));
    if (rows != 0 && s.non_null_count == rows) rule.set("not_null", json::Value::boolean(true));
    if (options.infer_required) rule.set("required", json::Value::boolean(true));
    if (options.infer_ranges) {
      if (s.timestamp) {
        review.push(review_entry(field.name(), "timestamp_range_omitted"));
      } else if (s.range_kind == RangeKind::None) {
        // no range for this type
      } else if (s.monotonic && has_spread(s)) {
        review.push(review_entry(field.name(), "monotonic_range_omitted"));
      } else if (s.observed == 0) {
        // Nothing was observed: the empty range has no bounds to offer.
        if (s.range_kind == RangeKind::Float) {
          rule.set("min", json::Value::null());
          rule.set("max", json::Value::null());
        }
      } else {
        set_range(rule, s, analysis_type_kind(*field.type()), options.range_tolerance);
      }
    }
    if (s.categories && !s.categories->empty()) {
      json::Value allowed = json::Value::array();
      for (const auto& text : *s.categories) {
        require_utf8(text, DataText::CategoryText);
        allowed.push(json::Value::string(text));
      }
      rule.set("allowed", std::move(allowed));
    }
    s.categories.reset();
    if (exact != nullptr && exact->state(i) != nullptr) {
      if (exact->finish(i).distinct_count == rows) {
        json::Value ratio = json::Value::object();
        ratio.set("min", json::Value::float64(1.0));
        distinct_ratio.set(field.name(), std::move(ratio));
      }
    }
    columns.set(field.name(), std::move(rule));
  }

  json::Value dataset_rules = json::Value::object();
  if (options.infer_row_count) {
    json::Value row_count = json::Value::object();
    row_count.set("min", json::Value::number(rows));
    dataset_rules.set("row_count", std::move(row_count));
  }
  if (!distinct_ratio.members().empty()) dataset_rules.set("distinct_ratio", std::move(distinct_ratio));

  json::Value suggested_from = json::Value::object();
  suggested_from.set("corbelwick_version", json::Value::string(std::string(kModuleVersion)));
  suggested_from.set("dataset_fingerprint",
                     json::Value::string(std::string(tags::kFingerprintV1Prefix) + std::string(fingerprint_digits)));
  suggested_from.set("rows_observed", json::Value::number(rows));
  suggested_from.set("uniqueness_inferred", json::Value::boolean(options.infer_uniqueness));
  suggested_from.set("review", std::move(review));

  json::Value document = json::Value::object();
  document.set("version", json::Value::string(contract::contract_version_name(contract::ContractVersion::V2)));
  document.set("status", json::Value::string(contract::contract_status_name(contract::ContractStatus::Draft)));
  document.set("columns", std::move(columns));
  document.set("dataset_rules", std::move(dataset_rules));
  document.set("suggested_from", std::move(suggested_from));
  return document;
}

}  // namespace cw
