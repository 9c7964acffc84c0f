/*
 * Builds a draft contract from one scan of the stream. Each column gets a SuggestColumnProfile
 * sized from the schema. The shared column scan feeds every batch's column data to update_range
 * and, for text columns when categories are inferred, to update_categories. The scan's totals,
 * exact states and fingerprint digest then go to build_suggested_contract. Options are checked
 * before the schema is read, so a bad option fails before any data is touched. Because the
 * previous value lives in the profile, the monotonic flag follows stream order across batch
 * boundaries.
 */
#include "analysis/suggest.h"

#include <algorithm>
#include <cmath>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "analysis/column_scan.h"
#include "analysis/draft_contract.h"
#include "analysis/stream.h"
#include "encoding/array_access.h"
#include "encoding/fingerprint.h"
#include "lib/arrow_util.h"
#include "lib/run_context.h"

namespace cw {

namespace {

// The options are checked in this order, so a call with both options bad reports only
// max_categories. A max_categories of 0 would drop every category set at its first text.
void check_suggest_options(const SuggestOptions& options) {
  if (options.max_categories == 0) throw EngineError::invalid_contract("max_categories must be positive");
  // isfinite also rejects NaN, which the < 0.0 test alone would let through.
  if (!std::isfinite(options.range_tolerance) || options.range_tolerance < 0.0) {
    throw EngineError::invalid_contract("range_tolerance must be a finite non-negative number");
  }
}

// Timestamps and every other non-numeric kind get None; a timestamp column is marked through the
// profile's timestamp flag instead.
RangeKind range_kind_of(CompiledTypeKind kind) {
  using K = CompiledTypeKind;
  switch (kind) {
    case K::I8:
    case K::I16:
    case K::I32:
    case K::I64: return RangeKind::Signed;
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64: return RangeKind::Unsigned;
    case K::F32:
    case K::F64: return RangeKind::Float;
    default: return RangeKind::None;
  }
}

// Values in stream order into a range held as H: min, max, previous, and
// monotonic while no value is below the one before it.
template <typename T, typename H>
void take_values(SuggestColumnProfile& s, const arrow::ArrayData& d, H& min, H& max, H& previous) {
  const T* values = fixed_values<T>(d);
  for_each_valid(d, [&](std::int64_t i) {
    // Each value is widened to the holding type H (int64, uint64 or double) before any comparison,
    // so a uint32 of 4000000000 is held exactly as a uint64.
    const H x = static_cast<H>(values[i]);
    // The skip comes before the monotonic test and leaves previous unchanged, so 1, NaN, 0.5
    // compares 0.5 with 1 and clears monotonic.
    if constexpr (std::is_floating_point_v<H>) {
      if (!std::isfinite(x)) return;  // NaN and infinities are skipped entirely
    }
    // previous starts at the bottom of the kind, so the first value never clears monotonic; equal
    // neighbours keep it, so 3, 3, 5 stays monotonic while 3, 2 does not.
    if (x < previous) s.monotonic = false;
    min = std::min(min, x);
    max = std::max(max, x);
    previous = x;
    // Only values that entered the range are counted, so a column of nulls or NaNs ends with
    // observed 0 and its untouched range still has its minimum above its maximum.
    s.observed += 1;
  });
}

// Integer kinds share the signed or unsigned fields by sign, and F32 and F64 share the float
// fields; any other kind, timestamps included, gathers no range.
void update_range(SuggestColumnProfile& s, CompiledTypeKind kind, const arrow::ArrayData& d) {
  using K = CompiledTypeKind;
  auto& smin = s.signed_min;
  auto& smax = s.signed_max;
  auto& sprev = s.signed_previous;
  auto& umin = s.unsigned_min;
  auto& umax = s.unsigned_max;
  auto& uprev = s.unsigned_previous;
  switch (kind) {
    case K::I8: return take_values<std::int8_t>(s, d, smin, smax, sprev);
    case K::I16: return take_values<std::int16_t>(s, d, smin, smax, sprev);
    case K::I32: return take_values<std::int32_t>(s, d, smin, smax, sprev);
    case K::I64: return take_values<std::int64_t>(s, d, smin, smax, sprev);
    case K::U8: return take_values<std::uint8_t>(s, d, umin, umax, uprev);
    case K::U16: return take_values<std::uint16_t>(s, d, umin, umax, uprev);
    case K::U32: return take_values<std::uint32_t>(s, d, umin, umax, uprev);
    case K::U64: return take_values<std::uint64_t>(s, d, umin, umax, uprev);
    case K::F32: return take_values<float>(s, d, s.float_min, s.float_max, s.float_previous);
    case K::F64: return take_values<double>(s, d, s.float_min, s.float_max, s.float_previous);
    default: return;
  }
}

// The distinct texts of a text column, dropped once there are more than
// `max_categories`.
void update_categories(SuggestColumnProfile& s, const arrow::ArrayData& d, std::uint64_t max_categories) {
  // The caller calls this only while the optional holds a set, so the dereference has a set behind
  // it.
  auto& set = *s.categories;
  const BytesReader texts(d);
  const Validity valid(d);
  for (std::int64_t r = 0; r < d.length; ++r) {
    if (valid.null(r)) continue;
    const std::string_view text = texts.get(r);
    // std::less<> makes the set's find accept a string_view, so a text already held costs no
    // string copy.
    if (set.find(text) != set.end()) continue;
    set.emplace(text);
    // With max_categories 3, the fourth distinct text makes the size 4 and drops the set; later
    // batches skip this function because the caller tests the optional.
    if (set.size() > max_categories) {
      s.categories.reset();
      return;
    }
  }
}

}  // namespace

json::Value suggest_contract(RecordBatchReaderPtr reader, const SuggestOptions& options) {
  check_suggest_options(options);
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  // Every field names a rule of the draft.
  require_utf8_field_names(*schema);
  // The output and sample limits are taken from the options here, unlike the profile's fixed
  // defaults.
  const ResourceLimits limits{options.max_memory_bytes, options.max_temp_bytes, options.max_output_records,
                              options.max_samples};
  const RunContext run{new_root_account(limits), CancelFlag(), options.row_count_hint};

  const auto n = static_cast<std::size_t>(schema->num_fields());
  std::vector<SuggestColumnProfile> profiles(n);
  for (std::size_t j = 0; j < n; ++j) {
    SuggestColumnProfile& s = profiles[j];
    // A type the compiled types cannot hold comes back NullOnly, so its range kind is None.
    s.kind = analysis_type_kind(*schema->field(static_cast<int>(j))->type());
    s.range_kind = range_kind_of(s.kind);
    s.timestamp = s.kind == CompiledTypeKind::Timestamp;
    // Only text columns get a set, and only when categories are inferred; the other columns keep
    // an empty optional.
    if (options.infer_categories && is_string_type(s.kind)) s.categories.emplace();
  }

  // Unlike the profile, a resource limit met by an exact state ends the
  // call.
  const ColumnScanSetup setup{"record batch schema changed during suggestion", options.infer_uniqueness,
                              ExactLimit::Call};
  // The lambda runs for each column's data in each batch, updating the range before the
  // categories.
  ColumnScanTotals scanned =
      scan_columns(std::move(reader), profiles, setup, run, [&](SuggestColumnProfile& s, const arrow::ArrayData& d) {
        update_range(s, s.kind, d);
        if (s.categories) update_categories(s, d, options.max_categories);
      });
  // Only the digest's hex text reaches the draft builder, not the formatted fingerprint text that
  // the profile returns.
  const std::string digits = to_hex(scanned.fingerprint.digest);
  // The exact state pointer may be null; the profile tests it before use. scanned keeps owning it
  // until the builder returns.
  return build_suggested_contract(schema->fields(), profiles, scanned.exact.get(), scanned.rows, digits, options);
}

}  // namespace cw
