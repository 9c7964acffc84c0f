// Reference rules: every complete local key of a rule must occur among the
// keys of a dataset bound by name. The check is exact and bounded in memory:
// both sides keep their keys in exact states of byte keys that spill sorted
// runs, and the two sorted streams of distinct keys are merge-joined once
// at the end of the run. No hash set of keys is ever built.
//
// A run calls, in this order:
//   scan_reference_datasets   before the batches: reads each bound dataset
//                             once (its keys, rows and version 2
//                             fingerprint) and refuses bindings no rule uses
//   init_reference_checks     before the batches: one local key state per rule
//   update_reference_checks   once per batch, after the dataset-rule update
//   finish_reference_checks   after the unique rules, before the row-count
//                             deltas: the results and the missing-key findings
//
// Keys on both sides are reference key tuples (execution/key_tuple.h): for
// each key position k, u64(k) and the key cell bytes; a key with a null cell
// is never stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include "contract/plan.h"
#include "distinct/exact.h"
#include "execution/findings.h"
#include "execution/report.h"
#include "lib/bound_datasets.h"
#include "lib/cancel.h"
#include "lib/resource.h"
#include "lib/run_context.h"
#include "lib/spill_area.h"

namespace cw {

// The keys of one scanned reference dataset: compacted sorted runs of
// (key tuple, row), not deduplicated. Shared by every rule that uses the
// same scan; its run files and spill directory go with its last handle.
struct ReferenceSet {
  std::vector<ExactRunDescriptor> runs;
  SpillAreaRef spill;
  // The scan's child account; the runs' temporary storage and the final
  // merge are charged to it.
  AccountChain account;
};

// One reference rule with its scanned dataset, in the plan's rule order.
struct ResolvedReference {
  CompiledReferenceRule rule;
  std::string fingerprint_text;  // "cw-fp-v2:" + 64 hex digits
  std::shared_ptr<const ReferenceSet> set;
  std::uint64_t rows = 0;  // rows of the dataset, incomplete keys included
};

// The local side of one rule.
struct ReferenceCheck {
  CompiledReferenceRule rule;
  // One entry (key tuple, dataset row) per local row with a complete key.
  std::optional<ExactState> state;
};

struct ReferenceChecks {
  std::vector<ReferenceCheck> checks;  // one per rule, in rule order
  // Shared by the checks' states; null when there are no reference rules.
  SpillAreaRef spill;
  std::vector<ResolvedReference> resolved;  // same order as checks
};

// Consumes `bound`: every dataset still bound is either scanned or refused.
// A dataset is read once per distinct (binding name, reference columns);
// a later rule with the same pair shares that scan, and its key types are
// compared with the scanned schema all the same. Throws:
//   Contract ReferenceUnbound "Reference rule `{}` needs a dataset bound to
//     `{}`", path "$.dataset_rules.references[<rule name>]"
//   Contract ReferenceUnbound "No reference rule uses the bound dataset(s):
//     {}" (the names left, in byte order, joined by ", "), no path
//   the errors of bind_reference_key_columns, SchemaMismatch "reference
//   dataset `{}` changed schema while it was scanned", Arrow (stream), the
//   fingerprint's UnsupportedType, key and exact-state errors, Io (spill
//   directory), Cancelled.
// Each scan spills into a directory of its own, whatever the run's spill
// setting, and its keys go to a child account of the run's chain.
std::vector<ResolvedReference> scan_reference_datasets(const std::vector<CompiledReferenceRule>& rules,
                                                       BoundDatasets bound, const arrow::Schema& compile_schema,
                                                       const RunContext& run);

// The reference dataset's column index of each of the rule's reference
// columns (the first field of that name), each checked against its local
// key column: Timestamps of the same unit pair whatever their time zones,
// any other pair needs equal types. Throws Contract MissingColumn
// "Reference dataset `{}` has no column `{}` for rule `{}`" or Contract
// ContractTypeMismatch "Reference rule `{}` pairs `{}` with `{}` at key
// position {}", no path; the first failing position decides.
std::vector<std::uint64_t> bind_reference_key_columns(const CompiledReferenceRule& rule,
                                                      const arrow::Schema& reference_schema,
                                                      const arrow::Schema& compile_schema);

// Spills what the state still buffers and compacts its runs; the set keeps
// the runs, the spill area and the state's account. Cancelled when the
// state's flag is set. On failure the state's run files are removed.
ReferenceSet finish_reference_set(ExactState&& state, SpillAreaRef spill);

// One local state per resolved reference (taken over and kept), each on a
// child account of the run's chain, all spilling into one new spill area
// (whatever the run's spill setting). On failure what was created is
// released.
ReferenceChecks init_reference_checks(std::vector<ResolvedReference> resolved, const RunContext& run);

// Adds each row's complete key to every rule's state with its dataset row
// (row_offset + row), or reports "Reference rule `{}` rejects null keys" at
// that row for an incomplete key of a rule whose nulls are rejected. The
// key columns must have passed check_cell_layout.
void update_reference_checks(ReferenceChecks& checks, const arrow::RecordBatch& batch, std::uint64_t row_offset,
                             FindingsCollector& collector);

struct ReferenceTotals {
  std::vector<ReferenceResult> results;  // in rule order
  std::uint64_t spill_bytes = 0;         // of the local states' runs only
  std::uint64_t exact_runs = 0;
};

// Compares each rule's local keys with its reference keys. Every missing
// distinct key counts one violation; the first `retention_limit` of them in
// key byte order are findings at the smallest row that holds them. The
// states, sets and spill areas are gone when this returns.
ReferenceTotals finish_reference_checks(ReferenceChecks&& checks, std::uint64_t retention_limit,
                                        FindingsCollector& collector);

// The local key columns of every rule (for the batch's layout check).
std::vector<std::uint64_t> reference_layout_columns(const CompiledPlan& plan);

}  // namespace cw
