// Column profile: one pass over a stream that counts the null and non-null
// cells of every column, takes the smallest and largest value of numeric
// and timestamp columns, optionally counts the exact distinct non-null
// values of every column, and computes the version 1 fingerprint of the
// stream on the way.
//
// In exact mode every column has its own exact distinct state under a
// child account of the call's root account (so all columns together stay
// within the call's limits), spilling into one spill area of the call. A
// resource limit met while a column's state takes a value ends that
// column's count only (distinct_limited); any other failure ends the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "lib/arrow_util.h"

namespace cw {

enum class DistinctMode : std::uint8_t { None = 0, Exact = 1 };

// "none" or "exact", byte for byte; anything else is
// EngineError::InvalidContract "Unsupported distinct mode `{}`; expected
// `none` or `exact`".
DistinctMode parse_distinct_mode(std::string_view text);

struct ProfileOptions {
  DistinctMode distinct = DistinctMode::None;
  std::optional<std::uint64_t> row_count_hint;  // sizes the exact states' buffers
  std::uint64_t max_memory_bytes = 0;
  std::uint64_t max_temp_bytes = 0;
};

struct ColumnProfile {
  std::optional<std::uint64_t> distinct_count;  // exact mode, while the column's state lasted
  std::optional<double> min;                    // numeric and timestamp columns with a value
  std::optional<double> max;
  std::string name;
  std::string data_type;  // the type's display text
  std::uint64_t null_count = 0;
  std::uint64_t non_null_count = 0;
  bool distinct_limited = false;  // the column's exact state met a resource limit
};

struct ProfileResult {
  std::vector<ColumnProfile> columns;  // schema order
  std::string fingerprint;             // "cw-fp-v1:" + 64 hex digits
  std::uint64_t rows = 0;
};

// Reads the stream once (it is released whatever the outcome). The spill
// area, states and accounts of the call are gone when this returns.
ProfileResult profile_stream(RecordBatchReaderPtr reader, const ProfileOptions& options);

// {"columns": [{"data_type", "distinct_count", "distinct_limited", "max",
// "min", "name", "non_null_count", "null_count"}...], "fingerprint", "rows"};
// a missing or non-finite min or max is null.
json::Value profile_result_to_value(const ProfileResult& result);

}  // namespace cw
