/*
 * Builds, feeds and judges the state of the dataset-wide rules in three phases: init_dataset_state
 * builds every kind's state (and a spill area when some rule keeps exact value sets),
 * update_dataset_state runs each kind's per-batch step over a DatasetBatch view, and
 * finish_dataset_rules takes ownership of the state, runs the final tests and returns the spill
 * and run totals. The order of the steps within each phase comes from the step numbers in
 * kStateKinds, sorted at compile time. Ratio bounds are tested exactly in integers by writing each
 * bound as an odd integer over a power of two.
 */
#include "execution/dataset_state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "contract/dataset_rules.h"
#include "encoding/array_access.h"
#include "execution/dataset_families.h"
#include "execution/key_tuple.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/text.h"

namespace cw {

namespace {

// ---------------------------------------------------------------------------
// row_count

void init_row_count(DatasetState& state, const CompiledPlan& plan, const StoreMaker&) {
  // A copy of the plan's optional rule; when it is empty, finish_row_count reports nothing.
  state.row_count = plan.row_count;
}

void finish_row_count(DatasetState& state, std::uint64_t rows, FindingsCollector& collector, DatasetTotals&) {
  if (!state.row_count) return;
  const CompiledRowCountRule& r = *state.row_count;
  // Each bound is optional and any bound that is present can fail on its own; with min 10 and max
  // 20, a total of 25 rows fails max and is reported once.
  const bool violated = (r.exact && rows != *r.exact) || (r.min && rows < *r.min) || (r.max && rows > *r.max);
  if (!violated) return;
  // The finding has no row because it judges the total over all batches.
  collector.report("row_count", "$dataset", std::nullopt,
                   [&] { return "Dataset row count `" + std::to_string(rows) + "` is outside the contract range"; });
}

// ---------------------------------------------------------------------------
// null_ratio

void init_null_ratio(DatasetState& state, const CompiledPlan& plan, const StoreMaker&) {
  state.null_ratio_rules = plan.null_ratio;
  // One counter per rule, at the same index as its rule in null_ratio_rules.
  state.null_counts.assign(plan.null_ratio.size(), 0);
}

void update_null_ratio(DatasetState& state, const DatasetBatch& batch, FindingsCollector&) {
  for (std::size_t i = 0; i < state.null_ratio_rules.size(); ++i) {
    const arrow::ArrayData& data = batch.column(state.null_ratio_rules[i].column_index);
    // Nulls are the rows that are not valid: 100 rows with 97 valid give 3.
    const std::int64_t nulls = batch.rows - Validity(data).count_valid(0, batch.rows);
    state.null_counts[i] = saturating_add(state.null_counts[i], static_cast<std::uint64_t>(nulls));
  }
}

void finish_null_ratio(DatasetState& state, std::uint64_t rows, FindingsCollector& collector, DatasetTotals&) {
  for (std::size_t i = 0; i < state.null_ratio_rules.size(); ++i) {
    const CompiledRatioRule& rule = state.null_ratio_rules[i];
    const std::uint64_t c = state.null_counts[i];
    // The test is exact on the integer counts; the double from ratio_value only goes into the
    // message.
    if (!ratio_range_violated(c, rows, rule.min, rule.max)) continue;
    collector.report("null_ratio", rule.column, std::nullopt, [&] {
      return "Null ratio `" + text::format_f64_plain(ratio_value(c, rows)) + "` is outside the contract range";
    });
  }
}

// ---------------------------------------------------------------------------
// mutually_exclusive

void init_mutually_exclusive(DatasetState& state, const CompiledPlan& plan, const StoreMaker&) {
  for (const auto& rule : plan.mutually_exclusive) state.mutually_exclusive.push_back(MutuallyExclusiveState{rule});
}

// The names, in the rule's order, of its columns whose cell at `row` is not
// null (each column's own bitmap).
std::vector<std::string> non_null_column_names(const std::vector<std::uint64_t>& indices,
                                               const std::vector<std::string>& names, const DatasetBatch& batch,
                                               std::int64_t row) {
  std::vector<std::string> out;
  // Only columns that have both an index and a name are looked at.
  const std::size_t n = std::min(indices.size(), names.size());
  for (std::size_t k = 0; k < n; ++k)
    if (!cell_is_null(batch.column(indices[k]), row)) out.push_back(names[k]);
  return out;
}

void update_mutually_exclusive(DatasetState& state, const DatasetBatch& batch, FindingsCollector& collector) {
  // With no rows, words would be 0 and multiple.back() below would have no element.
  if (batch.rows == 0) return;
  std::vector<std::uint64_t> filled, multiple, valid;
  for (const MutuallyExclusiveState& s : state.mutually_exclusive) {
    const CompiledMutuallyExclusiveRule& rule = s.rule;
    // One bit per row, 64 rows per word: 130 rows take 3 words.
    const std::size_t words = static_cast<std::size_t>((batch.rows + 63) / 64);
    filled.assign(words, 0);
    multiple.assign(words, 0);
    for (const std::uint64_t index : rule.column_indices) {
      copy_validity_words(batch.column(index), valid);
      for (std::size_t w = 0; w < words; ++w) {
        // A row's bit goes into multiple once a second column is valid there: with columns A and B
        // both valid, A sets filled and B then sets multiple.
        multiple[w] |= filled[w] & valid[w];
        filled[w] |= valid[w];
      }
    }
    const bool exactly_one = rule.mode == ExclusiveMode::ExactlyOne;
    if (exactly_one) {
      // In exactly-one mode, rows with no filled column are findings too; ~filled also sets bits
      // past the last row, so the last word is masked: 70 rows keep the low 6 bits of word 1.
      for (std::size_t w = 0; w < words; ++w) multiple[w] |= ~filled[w];
      if (batch.rows % 64 != 0) multiple.back() &= (std::uint64_t{1} << (batch.rows % 64)) - 1;
    }
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t bits = multiple[w];
      if (bits == 0) continue;
      // Once the collector is full, the rows of this word are only counted.
      if (collector.full()) {
        collector.count_many(static_cast<std::uint64_t>(std::popcount(bits)));
        continue;
      }
      while (bits != 0) {
        // The lowest set bit is the next row, and bits &= bits - 1 clears it, so rows are reported
        // in ascending order.
        const std::int64_t i = static_cast<std::int64_t>(w * 64) + std::countr_zero(bits);
        bits &= bits - 1;
        collector.report("mutually_exclusive", "$dataset", batch.dataset_row(i), [&] {
          // The names are built inside the message callback, from each column's own validity at
          // this row.
          const auto names = non_null_column_names(rule.column_indices, rule.columns, batch, i);
          if (!exactly_one)
            return "Rule `" + rule.name + "` allows at most one of its columns; this row fills " +
                   text::join(names, ", ");
          // In exactly-one mode a flagged row either fills none of the columns or fills two or
          // more.
          if (names.empty()) return "Rule `" + rule.name + "` needs exactly one of its columns; this row fills none";
          return "Rule `" + rule.name + "` needs exactly one of its columns; this row fills " + text::join(names, ", ");
        });
      }
    }
  }
}

// ---------------------------------------------------------------------------
// max_dominant_value_ratio

constexpr std::uint64_t kDominantEntryBytes = 56;

// Each rule gets its own budget of an eighth of the run's memory limit for its map.
void init_dominant_values(DatasetState& state, const CompiledPlan& plan, const StoreMaker& stores) {
  for (const auto& rule : plan.dominant_value) {
    DominantValueState s;
    // One key buffer per rule, cleared and reused for every row.
    s.key.reserve(64);
    s.name = rule.name;
    s.column = rule.column;
    s.column_index = rule.column_index;
    s.max = rule.max;
    s.budget = stores.run.limits().max_memory_bytes / 8;
    state.dominant_values.push_back(std::move(s));
  }
}

void update_dominant_values(DatasetState& state, const DatasetBatch& batch, FindingsCollector&) {
  for (DominantValueState& s : state.dominant_values) {
    const arrow::ArrayData& data = batch.column(s.column_index);
    const KeyCellWriter writer(data);
    for (std::int64_t i = 0; i < batch.rows; ++i) {
      s.key.clear();
      // A null is the single byte 0 and every value key starts with byte 1, so a null never shares
      // a key with a value.
      if (writer.null(i)) {
        s.key.push_back('\0');
      } else {
        s.key.push_back('\1');
        writer.append(i, s.key);
      }
      // Every row counts, nulls included, so the share in finish is over all rows.
      s.rows = saturating_add(s.rows, 1);
      // Looked up by a view of the reused buffer; a string is only built when the key is new.
      const auto it = s.counts.find(std::string_view(s.key));
      if (it != s.counts.end()) {
        it->second += 1;
        continue;
      }
      // Each new distinct key costs its length plus a fixed 56 bytes: a 9-byte key costs 65, and
      // passing the budget throws.
      const std::uint64_t charge = saturating_add(s.key.size(), kDominantEntryBytes);
      s.accounted = saturating_add(s.accounted, charge);
      if (s.accounted > s.budget)
        throw EngineError::resource_limit("dominant_value_map", charge, s.accounted, s.budget);
      s.counts.emplace(s.key, 1);
    }
  }
}

void finish_dominant_values(DatasetState& state, std::uint64_t, FindingsCollector& collector, DatasetTotals&) {
  for (const DominantValueState& s : state.dominant_values) {
    if (s.rows == 0 || s.counts.empty()) continue;
    std::uint64_t top = 0;
    // The largest count over all keys, the null key included.
    for (const auto& [key, count] : s.counts) top = std::max(top, count);
    const double share = static_cast<double>(top) / static_cast<double>(s.rows);
    // Only a share strictly above the maximum is reported; a maximum of NaN never reports.
    if (!(share > s.max)) continue;
    collector.report("max_dominant_value_ratio", s.column, std::nullopt, [&] {
      return "Rule `" + s.name + "` has one value in " + std::to_string(top) + " row(s), a share of " +
             text::format_f64_plain(share) + ", above the maximum " + text::format_f64_plain(s.max);
    });
  }
}

// ---------------------------------------------------------------------------
// The run-time table of the kinds: when each kind's state is built, fed and
// judged. Keyed by the ids of the compile-time table; a kind with no step
// of its own is handled by the row of its partner (distinct_ratio with
// distinct_count, std_dev with mean) or elsewhere (references,
// row_count_delta).

struct DatasetStateKind {
  DatasetRuleKindId id;
  std::uint8_t init_step;    // 0: nothing to build
  std::uint8_t update_step;  // 0: nothing per batch
  std::uint8_t finish_step;  // 0: no final test
  // Left nullptr on rows whose matching step is 0.
  InitStep init;
  UpdateStep update;
  FinishStep finish;
};

using Id = DatasetRuleKindId;

// Each nonzero step is the kind's position in that phase. Finish runs BalanceEqual (1),
// DominantValue (2), Mean (3), Sum (4), GapDetection (5), RowCount (6), NullRatio (7),
// DistinctCount (8), CompositeUnique (9), then ConditionalUnique (10).
constexpr std::array<DatasetStateKind, kDatasetRuleKindCount> kStateKinds = {{
    {Id::RowCount, 12, 0, 6, init_row_count, nullptr, finish_row_count},
    {Id::NullRatio, 3, 1, 7, init_null_ratio, update_null_ratio, finish_null_ratio},
    {Id::DistinctCount, 1, 2, 8, init_exact_columns, update_exact_columns, finish_exact_columns},
    {Id::DistinctRatio, 0, 0, 0, nullptr, nullptr, nullptr},
    {Id::CompositeUnique, 2, 11, 9, init_composite_unique, update_composite_unique, finish_composite_unique},
    {Id::References, 0, 0, 0, nullptr, nullptr, nullptr},
    {Id::Monotonicity, 4, 3, 0, init_monotonicity, update_monotonicity, nullptr},
    {Id::GapDetection, 11, 4, 5, init_gap_detection, update_gap_detection, finish_gap_detection},
    {Id::MutuallyExclusive, 5, 10, 0, init_mutually_exclusive, update_mutually_exclusive, nullptr},
    {Id::Sum, 10, 5, 4, init_sums, update_sums, finish_sums},
    {Id::Mean, 9, 6, 3, init_statistics, update_statistics, finish_statistics},
    {Id::StdDev, 0, 0, 0, nullptr, nullptr, nullptr},
    {Id::ConditionalUnique, 8, 9, 10, init_conditional_unique, update_conditional_unique, finish_conditional_unique},
    {Id::RowCountDelta, 0, 0, 0, nullptr, nullptr, nullptr},
    {Id::BalanceEqual, 6, 7, 1, init_balances, update_balances, finish_balances},
    {Id::DominantValue, 7, 8, 2, init_dominant_values, update_dominant_values, finish_dominant_values},
}};

// Lets code index kStateKinds by a kind's id directly.
constexpr bool state_ids_in_order() {
  for (std::size_t i = 0; i < kStateKinds.size(); ++i)
    if (static_cast<std::size_t>(kStateKinds[i].id) != i) return false;
  return true;
}
static_assert(state_ids_in_order(), "row i of the run-time table has id i, like the compile-time table");

// The functions of one phase in the order of their steps.
template <typename Fn>
struct Ordered {
  std::array<Fn, kDatasetRuleKindCount> steps{};
  std::size_t count = 0;
};

template <typename Fn>
constexpr Ordered<Fn> order_by(std::uint8_t DatasetStateKind::*step, Fn DatasetStateKind::*fn) {
  Ordered<Fn> out;
  // Steps are searched from 1 up to the number of kinds, so a row whose step lies outside that
  // range is never collected.
  for (std::uint8_t s = 1; s <= kDatasetRuleKindCount; ++s) {
    for (const auto& k : kStateKinds)
      if (k.*step == s) out.steps[out.count++] = k.*fn;
  }
  return out;
}

// Computed at compile time, so each phase is a plain loop over function pointers.
constexpr auto kInitOrder = order_by(&DatasetStateKind::init_step, &DatasetStateKind::init);
constexpr auto kUpdateOrder = order_by(&DatasetStateKind::update_step, &DatasetStateKind::update);
constexpr auto kFinishOrder = order_by(&DatasetStateKind::finish_step, &DatasetStateKind::finish);

template <typename Fn>
constexpr bool complete(const Ordered<Fn>& o, std::uint8_t DatasetStateKind::*step) {
  std::size_t with_step = 0;
  // complete only compares counts: every nonzero step must have been collected by order_by, which
  // catches a step number out of range.
  for (const auto& k : kStateKinds) with_step += k.*step != 0;
  // (Whether a function address is null is not a constant expression for
  // every build, so the rows' functions are not tested here.)
  return o.count == with_step;
}
static_assert(complete(kInitOrder, &DatasetStateKind::init_step), "every init step once");
static_assert(complete(kUpdateOrder, &DatasetStateKind::update_step), "every update step once");
static_assert(complete(kFinishOrder, &DatasetStateKind::finish_step), "every final step once");

// Only these kinds keep exact value stores that can spill.
bool needs_spill_area(const CompiledPlan& plan) {
  return !plan.distinct_count.empty() || !plan.distinct_ratio.empty() || !plan.composite_unique.empty() ||
         !plan.conditional_unique.empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

ExactState StoreMaker::make(ExactValueKind kind) const { return new_run_exact_state(kind, run, spill); }

// An empty dataset gives a ratio of 0.
double ratio_value(std::uint64_t c, std::uint64_t rows) {
  return rows == 0 ? 0.0 : static_cast<double>(c) / static_cast<double>(rows);
}

bool ratio_range_violated(std::uint64_t c, std::uint64_t rows, const std::optional<double>& min,
                          const std::optional<double>& max) {
  if (min && ratio_below_minimum(c, rows, *min)) return true;
  return max && ratio_above_maximum(c, rows, *max);
}

void add_store_totals(DatasetTotals& totals, const ExactSummary& summary) {
  totals.spill_bytes = saturating_add(totals.spill_bytes, summary.spill_bytes);
  totals.exact_runs = saturating_add(totals.exact_runs, summary.run_count);
}

namespace {

// A ratio bound strictly between 0 and 1 written exactly as M / 2^k with M
// odd. nullopt when it is subnormal or k passes 127: then only c = 0 lies
// below it.
struct DyadicBound {
  std::uint64_t m;
  int k;
};

// Example: 0.75 has exponent field 1022 and significand 3 * 2^51; 51 trailing zeros leave m = 3,
// and k = 1075 - 1022 - 51 = 2, so 0.75 = 3 / 4.
std::optional<DyadicBound> dyadic(double b) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(b);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  // Exponent field 0 means a subnormal, which has no implicit leading bit.
  if (exponent == 0) return std::nullopt;
  std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  // b = m * 2^(exponent - 1075)
  const int tz = std::countr_zero(m);
  m >>= tz;
  const int k = 1075 - exponent - tz;
  if (k > 127) return std::nullopt;
  return DyadicBound{m, k};
}

// c * 2^k when it fits in 128 bits.
std::optional<unsigned __int128> shifted(std::uint64_t c, int k) {
  if (c == 0) return 0;
  // bits is the bit length of c: c = 5 has 3 bits, so with k = 126 the product needs 129 bits and
  // nullopt is returned.
  const int bits = 64 - std::countl_zero(c);
  if (bits + k > 128) return std::nullopt;
  return static_cast<unsigned __int128>(c) << k;
}

}  // namespace

bool ratio_below_minimum(std::uint64_t c, std::uint64_t r, double b) {
  // With no rows, the ratio is taken as 0, which is below any positive bound.
  if (r == 0) return b > 0.0;
  if (b <= 0.0) return false;
  if (b >= 1.0) return c < r;
  const auto d = dyadic(b);
  // The bound is too small to write exactly, and every nonzero count lies above it.
  if (!d) return c == 0;
  const auto lhs = shifted(c, d->k);
  // If c * 2^k needs more than 128 bits, it exceeds m * r, which stays below 2^117, so c is not
  // below the bound.
  if (!lhs) return false;
  // c / r < m / 2^k is tested as c * 2^k < m * r: with b = 0.75, c = 2 and r = 3, 8 < 9, so 0.667
  // lies below.
  return *lhs < static_cast<unsigned __int128>(d->m) * r;
}

bool ratio_above_maximum(std::uint64_t c, std::uint64_t r, double b) {
  // With no rows, only a negative bound (-0.0 included) is exceeded.
  if (r == 0) return std::signbit(b);
  if (b <= 0.0) return c > 0;
  if (b >= 1.0) return c > r;
  const auto d = dyadic(b);
  if (!d) return c > 0;
  const auto lhs = shifted(c, d->k);
  // A product past 128 bits is above m * r, so the ratio exceeds the bound.
  if (!lhs) return true;
  return *lhs > static_cast<unsigned __int128>(d->m) * r;
}

// ---------------------------------------------------------------------------
// The three phases

DatasetState init_dataset_state(const CompiledPlan& plan, const RunContext& run) {
  DatasetState state;
  // The spill area is created only when spilling is allowed and some rule keeps exact stores.
  if (!run.spill_disabled && needs_spill_area(plan)) state.spill = SpillArea::create();
  // The init steps build their exact stores through this, from the run and the spill area.
  const StoreMaker stores{run, state.spill};
  for (std::size_t i = 0; i < kInitOrder.count; ++i) kInitOrder.steps[i](state, plan, stores);
  return state;
}

std::vector<ExactState*> dataset_exact_stores(DatasetState& state) {
  std::vector<ExactState*> out;
  // Pointers into the state's vectors; they stay valid only while those vectors are not resized or
  // moved.
  for (auto& s : state.exact_columns) out.push_back(&*s.store);
  for (auto& s : state.composite_unique) out.push_back(&*s.store);
  for (auto& s : state.conditional_unique) out.push_back(&*s.store);
  return out;
}

void update_dataset_state(DatasetState& state, const arrow::RecordBatch& batch, std::uint64_t row_offset,
                          FindingsCollector& collector) {
  // row_offset is what lets dataset_row turn a batch row into a row number of the whole dataset.
  const DatasetBatch view{batch, batch.column_data(), batch.num_rows(), row_offset};
  for (std::size_t i = 0; i < kUpdateOrder.count; ++i) kUpdateOrder.steps[i](state, view, collector);
}

DatasetTotals finish_dataset_rules(DatasetState&& moved, std::uint64_t rows, FindingsCollector& collector) {
  // Owned here: whatever happens, the stores go, then the spill area.
  DatasetState state(std::move(moved));
  DatasetTotals totals;
  for (std::size_t i = 0; i < kFinishOrder.count; ++i) kFinishOrder.steps[i](state, rows, collector, totals);
  return totals;
}

// The column indices the rules read, one per use, so a column shared by rules appears more than
// once.
std::vector<std::uint64_t> dataset_rule_layout_columns(const CompiledPlan& plan) {
  std::vector<std::uint64_t> out;
  for (const auto& r : plan.distinct_count) out.push_back(r.column_index);
  for (const auto& r : plan.distinct_ratio) out.push_back(r.column_index);
  for (const auto& r : plan.composite_unique) out.insert(out.end(), r.column_indices.begin(), r.column_indices.end());
  for (const auto& r : plan.monotonicity) out.push_back(r.column_index);
  for (const auto& r : plan.dominant_value) out.push_back(r.column_index);
  for (const auto& r : plan.conditional_unique) {
    out.insert(out.end(), r.key_indices.begin(), r.key_indices.end());
    if (r.when.left.is_column()) out.push_back(r.when.left.index);
    if (r.when.right.is_column()) out.push_back(r.when.right.index);
  }
  return out;
}

}  // namespace cw
