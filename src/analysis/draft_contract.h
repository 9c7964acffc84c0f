// The draft contract builder: turns what the suggestion scan gathered into
// a version 2 contract document whose status is "draft". The contract
// reader accepts it as it is; the compiler refuses to run it until a person
// has reviewed the suggestions and set "status" to "active".
//
// Document: {"columns": {name: rule}, "dataset_rules": {"distinct_ratio"?,
// "row_count"?}, "status": "draft", "suggested_from": {"corbelwick_version",
// "dataset_fingerprint", "review", "rows_observed", "uniqueness_inferred"},
// "version": "corbelwick.contract.v2"}. A rule holds "type" (for the types a
// contract can name), "not_null" (no null among rows read), "required",
// "min"/"max" (ranges widened by the tolerance, but never past what the
// column's type can hold, so that the draft compiles once it is made active
// and the data it came from passes it) and "allowed" (the surviving
// categories), each only where it applies.
//
// A bound is written only where it is a real one: a column whose range saw
// no value (an empty stream, nulls only, floats that were all NaN or
// infinite) never gets a minimum above its maximum or a bound wrapped
// around the unsigned range; an integer column gets no bounds at all and a
// float column gets null ones, which the reader takes as absent.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <arrow/type.h>

#include "analysis/suggest.h"
#include "json/value.h"

namespace cw {

// Consumes the profiles' category sets and, where uniqueness is inferred,
// the columns' exact states in `exact` (null otherwise): fields, profiles
// and states pair up in order, over as many as the fields and profiles
// have. The only failure is an error from finishing an exact state.
json::Value build_suggested_contract(const arrow::FieldVector& fields, std::vector<SuggestColumnProfile>& profiles,
                                     ExactStateGroup* exact, std::uint64_t rows, std::string_view fingerprint_digits,
                                     const SuggestOptions& options);

}  // namespace cw
