#include "analysis/profile.h"

#include <algorithm>
#include <cmath>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "analysis/column_scan.h"
#include "analysis/stream.h"
#include "distinct/exact.h"
#include "encoding/array_access.h"
#include "encoding/fingerprint.h"
#include "encoding/type_display.h"
#include "lib/arrow_util.h"
#include "lib/run_context.h"

namespace cw {

namespace {

struct ProfileColumnState : ScannedColumn {
  bool min_present = false;
  double min = 0.0;
  bool max_present = false;
  double max = 0.0;
  CompiledTypeKind kind = CompiledTypeKind::NullOnly;
};

// The smaller and larger of two values where a NaN operand is passed over
// (both NaN gives NaN), as std::fmin and std::fmax do.
void take_value(ProfileColumnState& s, double x) {
  if (!s.min_present) {
    s.min = s.max = x;
    s.min_present = s.max_present = true;
    return;
  }
  if (std::isnan(x)) return;
  if (std::isnan(s.min) || x < s.min) s.min = x;
  if (std::isnan(s.max) || x > s.max) s.max = x;
}

template <typename T>
void update_range_of(ProfileColumnState& s, const arrow::ArrayData& d) {
  const T* values = fixed_values<T>(d);
  if constexpr (std::is_floating_point_v<T>) {
    for_each_valid(d, [&](std::int64_t i) { take_value(s, static_cast<double>(values[i])); });
  } else {
    // Rounding to the nearest double keeps the order, so the batch's
    // integer extremes give the double extremes.
    if (d.length == 0) return;
    if (!Validity(d).has_null(0, d.length)) {
      T lo = values[0], hi = values[0];
      for (std::int64_t i = 1; i < d.length; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
      }
      take_value(s, static_cast<double>(lo));
      take_value(s, static_cast<double>(hi));
      return;
    }
    bool any = false;
    T lo = 0, hi = 0;
    for_each_valid(d, [&](std::int64_t i) {
      const T v = values[i];
      if (!any) {
        lo = hi = v;
        any = true;
      } else {
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
      }
    });
    if (!any) return;
    take_value(s, static_cast<double>(lo));
    take_value(s, static_cast<double>(hi));
  }
}

// Min and max of the column kinds that have them; nothing for the others.
void update_range(ProfileColumnState& s, const arrow::ArrayData& d) {
  using K = CompiledTypeKind;
  switch (s.kind) {
    case K::F64: return update_range_of<double>(s, d);
    case K::F32: return update_range_of<float>(s, d);
    case K::I8: return update_range_of<std::int8_t>(s, d);
    case K::I16: return update_range_of<std::int16_t>(s, d);
    case K::I32: return update_range_of<std::int32_t>(s, d);
    case K::I64:
    case K::Timestamp:  // the stored count in the column's own unit
      return update_range_of<std::int64_t>(s, d);
    case K::U8: return update_range_of<std::uint8_t>(s, d);
    case K::U16: return update_range_of<std::uint16_t>(s, d);
    case K::U32: return update_range_of<std::uint32_t>(s, d);
    case K::U64: return update_range_of<std::uint64_t>(s, d);
    default: return;
  }
}

}  // namespace

DistinctMode parse_distinct_mode(std::string_view text) {
  if (text == "none") return DistinctMode::None;
  if (text == "exact") return DistinctMode::Exact;
  throw EngineError::invalid_contract("Unsupported distinct mode `" + std::string(text) +
                                      "`; expected `none` or `exact`");
}

ProfileResult profile_stream(RecordBatchReaderPtr reader, const ProfileOptions& options) {
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  const ResourceLimits limits{options.max_memory_bytes, options.max_temp_bytes, kDefaultMaxOutputRecords,
                              kDefaultMaxSamples};
  const RunContext run{new_root_account(limits), CancelFlag(), options.row_count_hint};

  // Every column is named with its type in the result. A type's text
  // quotes what it holds but a list's item name, which it writes as given.
  require_utf8_field_names(*schema);
  std::vector<ProfileColumnState> columns(static_cast<std::size_t>(schema->num_fields()));
  std::vector<std::string> data_types(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const arrow::DataType& type = *schema->field(static_cast<int>(j))->type();
    columns[j].kind = analysis_type_kind(type);
    data_types[j] = type_display(type);
    require_utf8(data_types[j], DataText::FieldName);
  }
  const ColumnScanSetup setup{"record batch schema changed during profiling", options.distinct == DistinctMode::Exact,
                              ExactLimit::Column};
  ColumnScanTotals scanned = scan_columns(std::move(reader), columns, setup, run,
                                          [](ProfileColumnState& s, const arrow::ArrayData& d) { update_range(s, d); });

  // The columns' exact states finish in one step: those held in memory
  // first, then those with runs, whose merges are scanned on the pool
  // where the accounts have room for all of them at once and one after
  // the other otherwise. A limit met there fails the call: no column is
  // given up once its count is due.
  std::vector<std::optional<ExactSummary>> summaries;
  if (scanned.exact) summaries = scanned.exact->finish_all();
  scanned.exact.reset();

  ProfileResult result;
  result.columns.reserve(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    ProfileColumnState& s = columns[j];
    const arrow::Field& field = *schema->field(static_cast<int>(j));
    ColumnProfile out;
    if (j < summaries.size() && summaries[j]) out.distinct_count = summaries[j]->distinct_count;
    if (s.min_present) out.min = s.min;
    if (s.max_present) out.max = s.max;
    out.name = field.name();
    out.data_type = std::move(data_types[j]);
    out.null_count = s.null_count;
    out.non_null_count = s.non_null_count;
    out.distinct_limited = s.distinct_limited;
    result.columns.push_back(std::move(out));
  }
  result.fingerprint = format_fingerprint_text(scanned.fingerprint);
  result.rows = scanned.rows;
  return result;
}

json::Value profile_result_to_value(const ProfileResult& result) {
  json::Value columns = json::Value::array();
  for (const ColumnProfile& c : result.columns) {
    json::Value column = json::Value::object();
    column.set("name", json::Value::string(c.name));
    column.set("data_type", json::Value::string(c.data_type));
    column.set("null_count", json::Value::number(c.null_count));
    column.set("non_null_count", json::Value::number(c.non_null_count));
    column.set("distinct_count", c.distinct_count ? json::Value::number(*c.distinct_count) : json::Value::null());
    column.set("distinct_limited", json::Value::boolean(c.distinct_limited));
    column.set("min", c.min ? json::Value::float64(*c.min) : json::Value::null());
    column.set("max", c.max ? json::Value::float64(*c.max) : json::Value::null());
    columns.push(std::move(column));
  }
  json::Value out = json::Value::object();
  out.set("rows", json::Value::number(result.rows));
  out.set("columns", std::move(columns));
  out.set("fingerprint", json::Value::string(result.fingerprint));
  return out;
}

}  // namespace cw
