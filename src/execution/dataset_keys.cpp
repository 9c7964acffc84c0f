// Key-uniqueness dataset rules: distinct_count and distinct_ratio (one
// exact store per column), composite_unique and conditional_unique (one
// exact store of keys per rule). No hash set anywhere: the stores stay
// within their accounts by spilling sorted runs, and report the exact
// distinct count, the duplicate rows and a bounded sample of them.
#include <algorithm>
#include <map>

#include "contract/exact_kind.h"
#include "encoding/array_access.h"
#include "encoding/type_display.h"
#include "execution/dataset_families.h"
#include "execution/key_tuple.h"
#include "execution/row_kernels.h"
#include "execution/unique.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/text.h"

namespace cw {

namespace {

// Findings of a finished key store: one per sampled duplicate while the
// collector retains, and every duplicate row counted.
template <typename Message>
void report_duplicates(const ExactSummary& summary, const char* rule, FindingsCollector& collector, Message&& message) {
  const std::uint64_t sampled = summary.samples.size();
  // When the collector retains no more findings the sampled duplicates are only counted, so every
  // duplicate row is still counted once either way.
  if (collector.full()) {
    collector.count_many(sampled);
  } else {
    for (const ExactSample& sample : summary.samples) collector.report(rule, "$dataset", sample.duplicate_row, message);
  }
  // Duplicates beyond the sample are counted without findings; the comparison keeps the
  // subtraction from wrapping if there are more samples than duplicate rows. Example: 10 duplicate
  // rows and 3 samples give 3 findings and 7 more counted.
  collector.count_many(summary.duplicate_rows > sampled ? summary.duplicate_rows - sampled : 0);
}

ExactSummary finish_store(std::optional<ExactState>& store, DatasetTotals& totals) {
  // The store is moved out and the optional emptied before finishing, so the state no longer owns
  // a store once its figures are taken; the spill figures go into the dataset totals.
  ExactState taken = std::move(*store);
  store.reset();
  ExactSummary summary = finish_exact_state(std::move(taken));
  add_store_totals(totals, summary);
  return summary;
}

// The key of row rows(k) as key k.
template <typename Rows>
struct SelectedKeys {
  // Lets insert_encoded_rows address keys by a dense index k while the writer reads batch row
  // rows(k); with the identity mapping k is the row itself, with a selection it indexes the
  // selected rows.
  const DatasetKeyWriter& writer;
  const Rows& rows;
  std::uint64_t measure(std::int64_t k, std::uint8_t& has_null) const { return writer.measure(rows(k), has_null); }
  std::uint8_t flag(std::int64_t k) const { return writer.flag(rows(k)); }
  std::uint8_t* write(std::int64_t k, std::uint8_t* out) const { return writer.write(rows(k), out); }
};

// Inserts the keys of rows `rows(k)` for k in [0, count), or reports the
// null keys a rule rejects, in row order; the keys are encoded on the pool.
template <typename Rows>
void insert_keys(const DatasetKeyWriter& writer, std::int64_t count, const Rows& rows, bool reject_nulls,
                 ExactState& store, const DatasetBatch& batch, const char* rule, const std::string& message,
                 FindingsCollector& collector) {
  // Non-null keys always go into the store; null keys are inserted like any other key unless the
  // rule rejects nulls, in which case each is reported at its dataset row instead.
  insert_encoded_rows(
      store, count, kKeyRowShape, SelectedKeys<Rows>{writer, rows},
      RowFates{RowFate::Insert, reject_nulls ? RowFate::Report : RowFate::Insert},
      [&](std::int64_t k) { return batch.dataset_row(rows(k)); },
      [&](std::int64_t k) { collector.report(rule, "$dataset", batch.dataset_row(rows(k)), [&] { return message; }); });
}

}  // namespace

// ---------------------------------------------------------------------------
// distinct_count and distinct_ratio

void init_exact_columns(DatasetState& state, const CompiledPlan& plan, const StoreMaker& stores) {
  // Keyed by column index so a distinct_count rule and a distinct_ratio rule on one column share a
  // single state and store; the ordered map also orders state.exact_columns by ascending index.
  std::map<std::uint64_t, ExactColumnState> by_index;
  for (const auto& r : plan.distinct_count) {
    ExactColumnState& c = by_index[r.column_index];
    c.count_range = ExactColumnState::CountRange{r.exact, r.min, r.max};
    c.column = r.column;
    c.column_index = r.column_index;
    c.column_type = r.column_type;
  }
  for (const auto& r : plan.distinct_ratio) {
    ExactColumnState& c = by_index[r.column_index];
    c.ratio_range = ExactColumnState::RatioRange{r.min, r.max};
    c.column = r.column;
    c.column_index = r.column_index;
    c.column_type = r.column_type;
  }
  for (auto& [index, c] : by_index) {
    c.store = stores.make(exact_value_kind_of(c.column_type));
    state.exact_columns.push_back(std::move(c));
  }
}

void update_exact_columns(DatasetState& state, const DatasetBatch& batch, FindingsCollector&) {
  for (ExactColumnState& c : state.exact_columns) {
    const arrow::ArrayData& data = batch.column(c.column_index);
    // Nulls never enter the store; saw_null remembers them so that null counts as one more
    // distinct value at finish.
    const std::int64_t valid = Validity(data).count_valid(0, batch.rows);
    if (valid < batch.rows) c.saw_null = true;
    // An all-null batch skips the type check below, so a Nested or NullOnly column whose rows are
    // all null never throws.
    if (valid == 0) continue;
    if (c.column_type.kind == CompiledTypeKind::Nested || c.column_type.kind == CompiledTypeKind::NullOnly)
      throw EngineError::unsupported_type("exact distinct for " + type_display(*data.type));
    // row_offset is passed so the store works with dataset rows, not batch rows.
    insert_column_values(c.column_type, data, batch.row_offset, *c.store);
  }
}

void finish_exact_columns(DatasetState& state, std::uint64_t rows, FindingsCollector& collector,
                          DatasetTotals& totals) {
  for (ExactColumnState& c : state.exact_columns) {
    const ExactSummary summary = finish_store(c.store, totals);
    // Example: values a, b, a and one null give 2 distinct from the store plus 1 for the null, so
    // 3; saturating_add caps at the u64 maximum.
    const std::uint64_t distinct = saturating_add(summary.distinct_count, c.saw_null ? 1 : 0);
    if (c.count_range) {
      const auto& r = *c.count_range;
      // Each bound is checked only when set, and one finding covers the column however many bounds
      // fail; exact 3 with 3 distinct passes, min 4 fails.
      if ((r.exact && distinct != *r.exact) || (r.min && distinct < *r.min) || (r.max && distinct > *r.max)) {
        collector.report("distinct_count", c.column, std::nullopt, [&] {
          return "Exact distinct count `" + std::to_string(distinct) + "` is outside the contract range";
        });
      }
    }
    // rows is the row count passed to finish; 3 distinct over 12 rows is a ratio of 0.25, and
    // ratio_value gives 0 when rows is 0.
    if (c.ratio_range && ratio_range_violated(distinct, rows, c.ratio_range->min, c.ratio_range->max)) {
      collector.report("distinct_ratio", c.column, std::nullopt, [&] {
        return "Exact distinct ratio `" + text::format_f64_plain(ratio_value(distinct, rows)) +
               "` is outside the contract range";
      });
    }
  }
}

// ---------------------------------------------------------------------------
// composite_unique

void init_composite_unique(DatasetState& state, const CompiledPlan& plan, const StoreMaker& stores) {
  for (const auto& r : plan.composite_unique) {
    CompositeUniqueState s;
    s.column_indices = r.column_indices;
    s.name = r.name;
    s.nulls = r.nulls;
    // Keys of several columns are stored as encoded bytes, whatever the column types.
    s.store = stores.make(ExactValueKind::Bytes);
    state.composite_unique.push_back(std::move(s));
  }
}

void update_composite_unique(DatasetState& state, const DatasetBatch& batch, FindingsCollector& collector) {
  for (CompositeUniqueState& s : state.composite_unique) {
    // Built per batch: the writer reads this batch's column arrays at the rule's indices.
    const DatasetKeyWriter writer(batch.columns, s.column_indices);
    const std::string message = "Composite rule `" + s.name + "` rejects null keys";
    insert_keys(
        writer, batch.rows, [](std::int64_t k) { return k; }, s.nulls == EqualRejectNulls::Reject, *s.store, batch,
        "composite_unique", message, collector);
  }
}

void finish_composite_unique(DatasetState& state, std::uint64_t, FindingsCollector& collector, DatasetTotals& totals) {
  for (CompositeUniqueState& s : state.composite_unique) {
    const ExactSummary summary = finish_store(s.store, totals);
    report_duplicates(summary, "composite_unique", collector,
                      [&] { return "Composite rule `" + s.name + "` found a duplicate key"; });
  }
}

// ---------------------------------------------------------------------------
// conditional_unique

void init_conditional_unique(DatasetState& state, const CompiledPlan& plan, const StoreMaker& stores) {
  for (const auto& r : plan.conditional_unique) {
    ConditionalUniqueState s;
    s.key_indices = r.key_indices;
    s.when = r.when;
    s.name = r.name;
    s.nulls = r.nulls;
    s.store = stores.make(ExactValueKind::Bytes);
    state.conditional_unique.push_back(std::move(s));
  }
}

void update_conditional_unique(DatasetState& state, const DatasetBatch& batch, FindingsCollector& collector) {
  // With no rule the batch's columns are not gathered at all.
  if (state.conditional_unique.empty()) return;
  const BatchColumns columns = batch.batch.columns();
  for (ConditionalUniqueState& s : state.conditional_unique) {
    // selected is reused across batches and refilled by relational_select with the batch rows
    // where `when` holds; only those rows are keyed, so duplicates and null findings concern
    // selected rows only.
    s.selected.clear();
    relational_select(s.when, columns, s.selected);
    const DatasetKeyWriter writer(batch.columns, s.key_indices);
    const std::string message = "Rule `" + s.name + "` rejects null keys";
    insert_keys(
        writer, static_cast<std::int64_t>(s.selected.size()),
        [&](std::int64_t k) { return static_cast<std::int64_t>(s.selected[static_cast<std::size_t>(k)]); },
        s.nulls == EqualRejectNulls::Reject, *s.store, batch, "conditional_unique", message, collector);
  }
}

void finish_conditional_unique(DatasetState& state, std::uint64_t, FindingsCollector& collector,
                               DatasetTotals& totals) {
  for (ConditionalUniqueState& s : state.conditional_unique) {
    const ExactSummary summary = finish_store(s.store, totals);
    report_duplicates(summary, "conditional_unique", collector,
                      [&] { return "Rule `" + s.name + "` found a duplicate among the rows it selects"; });
  }
}

}  // namespace cw
