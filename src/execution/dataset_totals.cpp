// Column totals and statistics: sum, mean, std_dev and balance_equal.
//
// Integer totals are exact in 128 bits: each run of valid values is summed
// in 64-bit lanes that cannot overflow (the loops vectorise), then added.
// Float totals (Neumaier) and the statistics (Welford) are running
// computations whose every rounding shows in the messages, so they take the
// values one by one in row order; their arithmetic is never reordered.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "encoding/array_access.h"
#include "execution/dataset_families.h"
#include "lib/error.h"
#include "lib/text.h"

namespace cw {

namespace {

// Fixed error texts of this file.
EngineError err_column_total_out_of_range() {
  return EngineError::corrupt_data("Column total left the 128-bit integer range");
}

// Values summed in one pass of 64-bit lanes: within 2^31 values neither the
// low halves nor the high halves can overflow their lanes.
constexpr std::int64_t kLaneChunk = std::int64_t{1} << 31;

template <typename T>
__int128 sum_chunk(const T* v, std::int64_t n) {
  if constexpr (sizeof(T) <= 4) {
    using Lane = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    Lane acc = 0;
    for (std::int64_t i = 0; i < n; ++i) acc += static_cast<Lane>(v[i]);
    return static_cast<__int128>(acc);
  } else if constexpr (std::is_signed_v<T>) {
    std::uint64_t lo = 0;
    std::int64_t hi = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      lo += static_cast<std::uint32_t>(v[i]);
      hi += v[i] >> 32;
    }
    return static_cast<__int128>(hi) * (std::int64_t{1} << 32) + static_cast<__int128>(lo);
  } else {
    std::uint64_t lo = 0, hi = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      lo += static_cast<std::uint32_t>(v[i]);
      hi += v[i] >> 32;
    }
    return (static_cast<__int128>(hi) << 32) + static_cast<__int128>(lo);
  }
}

template <typename T>
__int128 sum_values(const T* v, std::int64_t n) {
  __int128 total = 0;
  for (std::int64_t start = 0; start < n; start += kLaneChunk)
    total += sum_chunk(v + start, std::min(kLaneChunk, n - start));
  return total;
}

constexpr __int128 kSafeTotal = static_cast<__int128>(1) << 125;

// Adds the valid values of one batch column to an integer total. Far from
// the ends of the range (always, short of 2^61 rows per batch) a batch's
// sum is added at once; near them value by value, so that the error comes
// exactly at the value that leaves the range, with the total as it was
// before that value.
template <typename T>
void add_integers(__int128& total, const arrow::ArrayData& data) {
  const T* values = fixed_values<T>(data);
  const __int128 magnitude = total < 0 ? -total : total;
  if (magnitude < kSafeTotal && data.length < (std::int64_t{1} << 60)) {
    __int128 batch = 0;
    for_each_run(data, [&](std::int64_t pos, std::int64_t len, bool valid) {
      if (valid) batch += sum_values(values + pos, len);
    });
    total += batch;
    return;
  }
  for_each_valid(data, [&](std::int64_t i) {
    __int128 next;
    if (__builtin_add_overflow(total, static_cast<__int128>(values[i]), &next)) throw err_column_total_out_of_range();
    total = next;
  });
}

// One step of Neumaier's compensated summation.
inline void add_compensated(ColumnTotal& t, double x) {
  const double s = t.sum + x;
  if (std::fabs(x) <= std::fabs(t.sum)) {
    t.compensation += (t.sum - s) + x;
  } else {
    t.compensation += (x - s) + t.sum;
  }
  t.sum = s;
}

// Calls f(x) for every valid value of a numeric column, as a 64-bit float
// (integers rounded to the nearest, Float32 widened exactly), in row order.
template <typename F>
void for_each_float_value(const CompiledType& type, const arrow::ArrayData& data, F&& f) {
  auto each = [&](auto tag) {
    using T = decltype(tag);
    const T* values = fixed_values<T>(data);
    for_each_run(data, [&](std::int64_t pos, std::int64_t len, bool valid) {
      if (!valid) return;
      for (std::int64_t i = pos; i < pos + len; ++i) f(static_cast<double>(values[i]));
    });
  };
  using K = CompiledTypeKind;
  switch (type.kind) {
    case K::I8: return each(std::int8_t{});
    case K::I16: return each(std::int16_t{});
    case K::I32: return each(std::int32_t{});
    case K::I64: return each(std::int64_t{});
    case K::U8: return each(std::uint8_t{});
    case K::U16: return each(std::uint16_t{});
    case K::U32: return each(std::uint32_t{});
    case K::U64: return each(std::uint64_t{});
    case K::F32: return each(float{});
    case K::F64: return each(double{});
    default: internal_fault("a total needs a numeric column, by compilation");
  }
}

void accumulate_column_total(ColumnTotal& total, const CompiledType& type, const arrow::ArrayData& data) {
  if (total.is_float) {
    for_each_float_value(type, data, [&](double x) { add_compensated(total, x); });
    return;
  }
  using K = CompiledTypeKind;
  switch (type.kind) {
    case K::I8: return add_integers<std::int8_t>(total.integer, data);
    case K::I16: return add_integers<std::int16_t>(total.integer, data);
    case K::I32: return add_integers<std::int32_t>(total.integer, data);
    case K::I64: return add_integers<std::int64_t>(total.integer, data);
    case K::U8: return add_integers<std::uint8_t>(total.integer, data);
    case K::U16: return add_integers<std::uint16_t>(total.integer, data);
    case K::U32: return add_integers<std::uint32_t>(total.integer, data);
    case K::U64: return add_integers<std::uint64_t>(total.integer, data);
    default: internal_fault("an integer total needs an integer column, by compilation");
  }
}

std::string total_text(const ColumnTotal& t) {
  return t.is_float ? text::format_f64_plain(t.float_value()) : text::format_i128(t.integer);
}

}  // namespace

// ---------------------------------------------------------------------------
// sum

void init_sums(DatasetState& state, const CompiledPlan& plan, const StoreMaker&) {
  for (const auto& rule : plan.sum) {
    SumState s{rule, {}};
    s.total.is_float = rule.bounds.tag == CompiledTotalBounds::Tag::Float;
    state.sums.push_back(std::move(s));
  }
}

void update_sums(DatasetState& state, const DatasetBatch& batch, FindingsCollector&) {
  for (SumState& s : state.sums)
    accumulate_column_total(s.total, s.rule.column_type, batch.column(s.rule.column_index));
}

void finish_sums(DatasetState& state, std::uint64_t, FindingsCollector& collector, DatasetTotals&) {
  for (const SumState& s : state.sums) {
    const CompiledTotalBounds& b = s.rule.bounds;
    std::string phrase;
    if (!s.total.is_float) {
      const __int128 v = s.total.integer;
      if (b.int_min && v < *b.int_min)
        phrase = "below the minimum " + text::format_i128(*b.int_min);
      else if (b.int_max && v > *b.int_max)
        phrase = "above the maximum " + text::format_i128(*b.int_max);
    } else {
      const double v = s.total.float_value();
      if (b.float_min && *b.float_min > v)
        phrase = "below the minimum " + text::format_f64_plain(*b.float_min);
      else if (b.float_max && v > *b.float_max)
        phrase = "above the maximum " + text::format_f64_plain(*b.float_max);
    }
    if (phrase.empty()) continue;
    collector.report("sum", s.rule.column, std::nullopt, [&] {
      return "Rule `" + s.rule.name + "` totals " + total_text(s.total) + ", which is " + phrase;
    });
  }
}

// ---------------------------------------------------------------------------
// mean and std_dev

void init_statistics(DatasetState& state, const CompiledPlan& plan, const StoreMaker&) {
  for (const auto& rule : plan.statistics) state.statistics.push_back(StatisticState{rule});
}

void update_statistics(DatasetState& state, const DatasetBatch& batch, FindingsCollector&) {
  auto& stats = state.statistics;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    StatisticState& s = stats[i];
    // States over the same column run the same computation from the same
    // start: the first one computes, the others take its figures.
    const StatisticState* same = nullptr;
    for (std::size_t j = 0; j < i && !same; ++j)
      if (stats[j].rule.column_index == s.rule.column_index) same = &stats[j];
    if (same) {
      s.count = same->count;
      s.mean = same->mean;
      s.m2 = same->m2;
      continue;
    }
    std::uint64_t count = s.count;
    double mean = s.mean, m2 = s.m2;
    for_each_float_value(s.rule.column_type, batch.column(s.rule.column_index), [&](double x) {
      count += 1;
      const double d = x - mean;
      mean += d / static_cast<double>(count);
      m2 += d * (x - mean);
    });
    s.count = count;
    s.mean = mean;
    s.m2 = m2;
  }
}

void finish_statistics(DatasetState& state, std::uint64_t, FindingsCollector& collector, DatasetTotals&) {
  for (const StatisticState& s : state.statistics) {
    const char* kind = s.rule.kind == StatisticKind::Mean ? "mean" : "std_dev";
    if (s.count == 0) {
      collector.report(kind, s.rule.column, std::nullopt,
                       [&] { return "Rule `" + s.rule.name + "` had no value to take a " + kind + " from"; });
      continue;
    }
    const double value = s.rule.kind == StatisticKind::Mean ? s.mean : std::sqrt(s.m2 / static_cast<double>(s.count));
    std::string phrase;
    if (s.rule.min && *s.rule.min > value)
      phrase = "below the minimum " + text::format_f64_plain(*s.rule.min);
    else if (s.rule.max && value > *s.rule.max)
      phrase = "above the maximum " + text::format_f64_plain(*s.rule.max);
    if (phrase.empty()) continue;
    collector.report(kind, s.rule.column, std::nullopt, [&] {
      return "Rule `" + s.rule.name + "` has " + kind + " " + text::format_f64_plain(value) + " over " +
             std::to_string(s.count) + " value(s), which is " + phrase;
    });
  }
}

// ---------------------------------------------------------------------------
// balance_equal

void init_balances(DatasetState& state, const CompiledPlan& plan, const StoreMaker&) {
  for (const auto& rule : plan.balance_equal) state.balances.push_back(BalanceState{{}, {}, rule});
}

void update_balances(DatasetState& state, const DatasetBatch& batch, FindingsCollector&) {
  for (BalanceState& s : state.balances) {
    accumulate_column_total(s.left, s.rule.left_type, batch.column(s.rule.left_index));
    accumulate_column_total(s.right, s.rule.right_type, batch.column(s.rule.right_index));
  }
}

void finish_balances(DatasetState& state, std::uint64_t, FindingsCollector& collector, DatasetTotals&) {
  for (const BalanceState& s : state.balances) {
    const double l = s.left.value(), r = s.right.value();
    if (!(std::fabs(l - r) > s.rule.tolerance)) continue;
    collector.report("balance_equal", "$dataset", std::nullopt, [&] {
      return "Rule `" + s.rule.name + "` has `" + s.rule.left_column + "` totalling " + text::format_f64_plain(l) +
             " and `" + s.rule.right_column + "` totalling " + text::format_f64_plain(r);
    });
  }
}

}  // namespace cw
