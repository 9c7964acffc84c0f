// Suggested contracts: one pass over a stream gathers, per column, what a
// draft rule can rest on (null and non-null counts, the value range and
// whether the values never decrease, the distinct texts of text columns,
// optionally the exact set of distinct values) and the version 1
// fingerprint; the draft contract builder (analysis/draft_contract.h) then
// turns it into a version 2 contract whose status is "draft".
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/column_scan.h"
#include "contract/plan.h"
#include "json/value.h"
#include "lib/arrow_util.h"
#include "lib/resource.h"

namespace cw {

// The caller chooses every option (the module's function description holds
// their defaults); only the output and sample limits are fixed.
struct SuggestOptions {
  std::uint64_t max_memory_bytes = 0;
  std::uint64_t max_temp_bytes = 0;
  std::uint64_t max_output_records = kDefaultMaxOutputRecords;
  std::uint64_t max_samples = kDefaultMaxSamples;
  // The most distinct texts a column may have and still get an allowed list.
  std::uint64_t max_categories = 0;
  // Share of the observed range added below the minimum and above the maximum.
  double range_tolerance = 0.0;
  bool infer_uniqueness = false;
  bool infer_categories = false;
  bool infer_required = false;
  bool infer_ranges = false;
  bool infer_row_count = false;
  std::optional<std::uint64_t> row_count_hint;  // sizes the exact states' buffers
};

// The kind in which a column's range is held.
enum class RangeKind : std::uint8_t { Signed = 0, Unsigned = 1, Float = 2, None = 255 };

// What the scan gathered of one column: the scan's counts, and the
// suggestion's own. The
// range starts empty (minimum at the top of the kind, maximum and previous
// at the bottom); `observed` counts the values that entered it (non-null,
// and for floats finite).
struct SuggestColumnProfile : ScannedColumn {
  // Distinct texts in byte order; present only for text columns when
  // categories are inferred, and dropped for good once it outgrows
  // max_categories.
  std::optional<std::set<std::string, std::less<>>> categories;
  CompiledTypeKind kind = CompiledTypeKind::NullOnly;  // as analysis_type_kind gives it
  RangeKind range_kind = RangeKind::None;
  bool monotonic = true;  // no value was below the one before it
  std::int64_t signed_min = std::numeric_limits<std::int64_t>::max();
  std::int64_t signed_max = std::numeric_limits<std::int64_t>::min();
  std::int64_t signed_previous = std::numeric_limits<std::int64_t>::min();
  std::uint64_t unsigned_min = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t unsigned_max = 0;
  std::uint64_t unsigned_previous = 0;
  double float_min = std::numeric_limits<double>::infinity();
  double float_max = -std::numeric_limits<double>::infinity();
  double float_previous = -std::numeric_limits<double>::infinity();
  std::uint64_t observed = 0;
  bool timestamp = false;
};

// Checks the options ("max_categories must be positive", then "range_tolerance
// must be a finite non-negative number", both EngineError::InvalidContract)
// before reading anything, scans the stream once (it is released whatever
// the outcome) and returns the draft document. The spill area, states and
// accounts of the call are gone when this returns.
json::Value suggest_contract(RecordBatchReaderPtr reader, const SuggestOptions& options);

}  // namespace cw
