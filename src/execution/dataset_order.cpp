// Ordering rules: monotonicity and gap_detection. Both compare each
// non-null value with the nearest earlier non-null value, across batches.
//
// A column is read in one value domain chosen once per batch: 64-bit or
// 128-bit signed integers (integers, dates, timestamps, decimals), unsigned
// integers (unsigned types, Booleans), floats (compared by their IEEE 754
// total order) or bytes (strings). Within a run of valid rows the
// monotonicity test runs over blocks of adjacent pairs without a branch per
// row; rows are only looked at one by one in a block that holds a violation.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "encoding/array_access.h"
#include "encoding/type_display.h"
#include "execution/dataset_families.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/text.h"

namespace cw {

namespace {

constexpr std::int64_t kBlock = 1024;

// The key of a float in the IEEE 754 total order: unsigned order of keys is
// that order, and equal keys are equal bit patterns.
inline std::uint64_t float_key(double x) {
  const std::uint64_t u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

inline double key_float(std::uint64_t k) {
  return std::bit_cast<double>((k >> 63) != 0 ? k & ~(std::uint64_t{1} << 63) : ~k);
}

// Value domains: how a cell is read and how a previous value is kept.
struct SignedDomain {
  using D = __int128;
  static D load(const OrderedValue& v) { return v.signed_value; }
  static OrderedValue store(D v) { return OrderedValue{.kind = OrderedValue::Kind::Signed, .signed_value = v}; }
  // The difference as a wrapping 128-bit subtraction, then the nearest float.
  static double diff(D v, D prev) {
    return static_cast<double>(
        static_cast<__int128>(static_cast<unsigned __int128>(v) - static_cast<unsigned __int128>(prev)));
  }
};

// Integers of up to 64 bits, dates and timestamps: kept as Signed values,
// compared in 64 bits.
struct Signed64Domain {
  using D = std::int64_t;
  static D load(const OrderedValue& v) { return static_cast<D>(v.signed_value); }
  static OrderedValue store(D v) { return SignedDomain::store(v); }
  static double diff(D v, D prev) {
    return static_cast<double>(static_cast<__int128>(v) - static_cast<__int128>(prev));
  }
};

// The domains whose values are kept in 64 bits.
template <OrderedValue::Kind KIND>
struct BitsDomain {
  using D = std::uint64_t;
  static D load(const OrderedValue& v) { return v.bits; }
  static OrderedValue store(D v) { return OrderedValue{.kind = KIND, .bits = v}; }
};

struct UnsignedDomain : BitsDomain<OrderedValue::Kind::Unsigned> {
  static double diff(D v, D prev) { return static_cast<double>(v) - static_cast<double>(prev); }
};

// Values are float order keys.
struct FloatDomain : BitsDomain<OrderedValue::Kind::Float> {
  static double diff(D v, D prev) { return key_float(v) - key_float(prev); }
};

struct BytesDomain {
  using D = std::string_view;
  static D load(const OrderedValue& v) { return v.bytes; }
  static OrderedValue store(D v) { return OrderedValue{.kind = OrderedValue::Kind::Bytes, .bytes = std::string(v)}; }
};

// What a rule of `kind` does with the null rows [pos, pos + len): each is a
// finding when the rule rejects nulls, else nothing.
template <class Rule>
void null_rows(const Rule& rule, const char* kind, const DatasetBatch& batch, std::int64_t pos, std::int64_t len,
               FindingsCollector& collector) {
  if (rule.nulls != SkipRejectNulls::Reject) return;
  for (std::int64_t i = pos; i < pos + len; ++i) {
    if (collector.full()) {
      collector.count_many(static_cast<std::uint64_t>(pos + len - i));
      return;
    }
    collector.report(kind, rule.column, batch.dataset_row(i),
                     [&] { return "Rule `" + rule.name + "` rejects null values"; });
  }
}

[[noreturn]] void refuse_ordered(const arrow::ArrayData& data) {
  throw EngineError::unsupported_type("monotonicity for " + type_display(*data.type));
}

// Calls f(domain tag, get) with the reader of the column's values, or
// refuses the column at its first valid cell (after its leading nulls went
// to on_null).
template <typename F, typename OnNull>
void with_domain(const CompiledType& type, const arrow::ArrayData& data, F&& f, OnNull&& on_null) {
  auto fixed = [&](auto domain, auto tag, auto convert) {
    using T = decltype(tag);
    const T* values = fixed_values<T>(data);
    f(domain, [values, convert](std::int64_t i) { return convert(values[i]); });
  };
  auto as_signed = [](auto x) { return static_cast<std::int64_t>(x); };
  auto as_unsigned = [](auto x) { return static_cast<std::uint64_t>(x); };
  auto as_key = [](auto x) { return float_key(static_cast<double>(x)); };
  using K = CompiledTypeKind;
  switch (type.kind) {
    case K::I8: return fixed(Signed64Domain{}, std::int8_t{}, as_signed);
    case K::I16: return fixed(Signed64Domain{}, std::int16_t{}, as_signed);
    case K::I32:
    case K::Date32: return fixed(Signed64Domain{}, std::int32_t{}, as_signed);
    case K::I64:
    case K::Date64:
    case K::Timestamp: return fixed(Signed64Domain{}, std::int64_t{}, as_signed);
    case K::U8: return fixed(UnsignedDomain{}, std::uint8_t{}, as_unsigned);
    case K::U16: return fixed(UnsignedDomain{}, std::uint16_t{}, as_unsigned);
    case K::U32: return fixed(UnsignedDomain{}, std::uint32_t{}, as_unsigned);
    case K::U64: return fixed(UnsignedDomain{}, std::uint64_t{}, as_unsigned);
    case K::F32: return fixed(FloatDomain{}, float{}, as_key);
    case K::F64: return fixed(FloatDomain{}, double{}, as_key);
    case K::Boolean: {
      const BitValues bits(data);
      return f(UnsignedDomain{}, [bits](std::int64_t i) { return static_cast<std::uint64_t>(bits.get(i) ? 1 : 0); });
    }
    case K::Decimal128: {
      const std::uint8_t* values = fixed_bytes(data, 16);
      return f(SignedDomain{}, [values](std::int64_t i) {
        __int128 v;
        std::memcpy(&v, values + 16 * i, 16);
        return v;
      });
    }
    case K::Utf8:
    case K::LargeUtf8:
    case K::Utf8View: {
      const BytesReader bytes(data);
      return f(BytesDomain{}, [bytes](std::int64_t i) { return bytes.get(i); });
    }
    default:
      // Binary, nested and other columns have no order here: refused at
      // their first non-null cell.
      for_each_run(data, [&](std::int64_t pos, std::int64_t len, bool valid) {
        if (valid) refuse_ordered(data);
        on_null(pos, len);
      });
  }
}

enum class Dir : std::uint8_t { Increasing, StrictlyIncreasing, Decreasing, StrictlyDecreasing };

template <Dir DIR, typename D>
inline bool out_of_order(const D& prev, const D& v) {
  if constexpr (DIR == Dir::Increasing)
    return prev > v;
  else if constexpr (DIR == Dir::StrictlyIncreasing)
    return prev >= v;
  else if constexpr (DIR == Dir::Decreasing)
    return prev < v;
  else
    return prev <= v;
}

const char* direction_phrase(MonotonicDirection d) {
  switch (d) {
    case MonotonicDirection::Increasing: return "must not decrease";
    case MonotonicDirection::StrictlyIncreasing: return "must increase";
    case MonotonicDirection::Decreasing: return "must not increase";
    case MonotonicDirection::StrictlyDecreasing: return "must decrease";
  }
  return "";
}

template <Dir DIR, typename Domain, typename Get, typename OnNull>
void monotonic_walk(MonotonicityState& s, const arrow::ArrayData& data, const Get& get, const OnNull& on_null,
                    const DatasetBatch& batch, FindingsCollector& collector) {
  using D = typename Domain::D;
  const CompiledMonotonicityRule& rule = s.rule;
  bool have = s.previous.has_value();
  D prev = have ? Domain::load(*s.previous) : D{};
  auto violation = [&](std::int64_t i) {
    collector.report("monotonicity", rule.column, batch.dataset_row(i), [&] {
      return "Rule `" + rule.name + "` " + direction_phrase(rule.direction) + " but this row is out of order";
    });
  };
  std::int64_t last = -1;
  for_each_run(data, [&](std::int64_t pos, std::int64_t len, bool valid) {
    if (!valid) return on_null(pos, len);
    if (have && out_of_order<DIR>(prev, get(pos))) violation(pos);
    const std::int64_t end = pos + len;
    for (std::int64_t start = pos + 1; start < end; start += kBlock) {
      const std::int64_t stop = std::min(end, start + kBlock);
      std::int64_t found = 0;
      for (std::int64_t i = start; i < stop; ++i) found += out_of_order<DIR>(get(i - 1), get(i));
      if (found == 0) continue;
      if (collector.full()) {
        collector.count_many(static_cast<std::uint64_t>(found));
        continue;
      }
      for (std::int64_t i = start; i < stop; ++i)
        if (out_of_order<DIR>(get(i - 1), get(i))) violation(i);
    }
    last = end - 1;
    prev = get(last);
    have = true;
  });
  if (last >= 0) s.previous = Domain::store(prev);
}

}  // namespace

// ---------------------------------------------------------------------------
// monotonicity

void init_monotonicity(DatasetState& state, const CompiledPlan& plan, const StoreMaker&) {
  for (const auto& rule : plan.monotonicity) state.monotonicity.push_back(MonotonicityState{std::nullopt, rule});
}

void update_monotonicity(DatasetState& state, const DatasetBatch& batch, FindingsCollector& collector) {
  for (MonotonicityState& s : state.monotonicity) {
    const arrow::ArrayData& data = batch.column(s.rule.column_index);
    auto on_null = [&](std::int64_t pos, std::int64_t len) {
      null_rows(s.rule, "monotonicity", batch, pos, len, collector);
    };
    with_domain(
        s.rule.column_type, data,
        [&](auto domain, const auto& get) {
          using Domain = decltype(domain);
          switch (s.rule.direction) {
            case MonotonicDirection::Increasing:
              return monotonic_walk<Dir::Increasing, Domain>(s, data, get, on_null, batch, collector);
            case MonotonicDirection::StrictlyIncreasing:
              return monotonic_walk<Dir::StrictlyIncreasing, Domain>(s, data, get, on_null, batch, collector);
            case MonotonicDirection::Decreasing:
              return monotonic_walk<Dir::Decreasing, Domain>(s, data, get, on_null, batch, collector);
            case MonotonicDirection::StrictlyDecreasing:
              return monotonic_walk<Dir::StrictlyDecreasing, Domain>(s, data, get, on_null, batch, collector);
          }
        },
        on_null);
  }
}

// ---------------------------------------------------------------------------
// gap_detection

void init_gap_detection(DatasetState& state, const CompiledPlan& plan, const StoreMaker&) {
  for (const auto& rule : plan.gap_detection)
    state.gap_detection.push_back(GapDetectionState{std::nullopt, std::nullopt, rule, 0});
}

void update_gap_detection(DatasetState& state, const DatasetBatch& batch, FindingsCollector& collector) {
  for (GapDetectionState& s : state.gap_detection) {
    const CompiledGapDetectionRule& rule = s.rule;
    const arrow::ArrayData& data = batch.column(rule.column_index);
    auto on_null = [&](std::int64_t pos, std::int64_t len) {
      null_rows(rule, "gap_detection", batch, pos, len, collector);
    };
    with_domain(
        rule.column_type, data,
        [&](auto domain, const auto& get) {
          using Domain = decltype(domain);
          if constexpr (std::is_same_v<Domain, BytesDomain>) {
            internal_fault("gap detection needs an ordered numeric or temporal column, by compilation");
          } else {
            using D = typename Domain::D;
            bool have = s.previous.has_value();
            D prev = have ? Domain::load(*s.previous) : D{};
            for_each_run(data, [&](std::int64_t pos, std::int64_t len, bool valid) {
              if (!valid) return on_null(pos, len);
              for (std::int64_t i = pos; i < pos + len; ++i) {
                const D v = get(i);
                if (have && Domain::diff(v, prev) > rule.expected_step + rule.tolerance) {
                  s.gaps = saturating_add(s.gaps, 1);
                  if (!s.first_gap_row) s.first_gap_row = batch.dataset_row(i);
                }
                prev = v;
                have = true;
              }
            });
            if (have) s.previous = Domain::store(prev);
          }
        },
        on_null);
  }
}

void finish_gap_detection(DatasetState& state, std::uint64_t, FindingsCollector& collector, DatasetTotals&) {
  for (const GapDetectionState& s : state.gap_detection) {
    if (s.gaps <= s.rule.max_gaps) continue;
    collector.report("gap_detection", s.rule.column, s.first_gap_row, [&] {
      return "Rule `" + s.rule.name + "` found " + std::to_string(s.gaps) + " step(s) longer than " +
             text::format_f64_plain(s.rule.expected_step) + " " + s.rule.step_unit + " (allowed " +
             std::to_string(s.rule.max_gaps) + ")";
    });
  }
}

}  // namespace cw
