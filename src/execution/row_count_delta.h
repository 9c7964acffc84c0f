// Row-count deltas: the change of the validated dataset's row count against
// the row count of another dataset bound by name.
//
// Before the batch loop the bound datasets that row_count_delta rules name
// are taken out of the bindings and counted (each once); after it each
// rule's relative change is tested against its bounds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "contract/plan.h"
#include "execution/findings.h"
#include "lib/bound_datasets.h"
#include "lib/run_context.h"

namespace cw {

// Row counts by binding name, in byte order of the names.
using BoundRowCounts = std::map<std::string, std::uint64_t>;

// Takes every dataset a rule names out of `bound` and reads it to its end,
// counting rows (saturating); the rest stays bound. Throws the contract
// error ReferenceUnbound "Row count rule `{}` needs a dataset bound to `{}`"
// (path "$.dataset_rules.row_count_delta[<rule name>]") for a name nothing
// is bound under, Cancelled when the run's flag is set after any read of a
// stream (its end included), and the Arrow error of a failing stream.
BoundRowCounts resolve_row_count_datasets(const std::vector<CompiledRowCountDeltaRule>& rules, BoundDatasets& bound,
                                          const RunContext& run);

// One finding per rule whose change leaves its bounds, or whose bound
// dataset has no rows. Never fails.
void evaluate_row_count_delta(const std::vector<CompiledRowCountDeltaRule>& rules, std::uint64_t rows,
                              const BoundRowCounts& counts, FindingsCollector& collector);

}  // namespace cw
