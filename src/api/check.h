// The check family of the front door: validate_arrow, validate_fast_arrow,
// check_arrow, benchmark_check_arrow and check_partitions_arrow, and the
// road the evidence entries (api/evidence.h) follow: bind the reference
// datasets, read the contract once (document and source digest), compile
// it against the input's schema, refuse a thread count of 0, run.
//
// Every function takes the engine's own types and options, returns to the
// calling thread when its work is done (steps may run on the worker pool or
// the partition runner's threads) and never touches the interpreter; its
// result is the value the module hands back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contract/plan.h"
#include "execution/engine.h"
#include "execution/options.h"
#include "execution/report.h"
#include "json/value.h"
#include "lib/arrow_util.h"
#include "lib/bound_datasets.h"

namespace cw::api {

// One dataset against a contract: the report with its contract source
// digest.
json::Value check(RecordBatchReaderPtr source, std::string_view contract_json, const ExecutionOptions& options,
                  ReferenceList references);

// The contract read and compiled outside the timer, then exactly one timed
// run (no references, no digest of the source): {"native_elapsed_ns",
// "report"}.
json::Value benchmark_check(RecordBatchReaderPtr source, std::string_view contract_json,
                            const ExecutionOptions& options);

// One report, with its contract source digest, for a dataset given as
// partitions; on worker threads when the plan allows.
json::Value check_partitions(std::vector<RecordBatchReaderPtr> sources, std::string_view contract_json,
                             const ExecutionOptions& options, ReferenceList references);

// ---- the steps the check and evidence entries share ----------------------

// A contract read once and compiled against one schema, with the digest of
// its text.
struct CheckedContract {
  CompiledPlan plan;
  std::string contract_source_digest;
};

// Reads and compiles the contract against `schema`, then refuses a thread
// count of 0 (which is only known to be wrong once the contract has
// compiled).
CheckedContract prepare_check(std::string_view contract_json, const arrow::Schema& schema,
                              const ExecutionOptions& options);

struct CheckedRun {
  ContractRun run;
  std::string contract_source_digest;
};

// The whole pipeline over one dataset.
CheckedRun run_contract_check(RecordBatchReaderPtr source, std::string_view contract_json,
                              const ExecutionOptions& options, ReferenceList references, bool want_v2_fingerprint);

// The partitioned entries up to the compiled plan: the references bound,
// at least one partition, the contract compiled against the first
// partition's schema.
struct PreparedPartitions {
  BoundDatasets bound;
  CheckedContract checked;
};
PreparedPartitions prepare_partitions(const std::vector<RecordBatchReaderPtr>& sources, std::string_view contract_json,
                                      const ExecutionOptions& options, ReferenceList references);

// A report as every check entry returns it: its JSON object with the member
// "contract_source_digest" (replacing one of that name). The one place
// that member is added; a value that is not an object is a broken
// invariant.
json::Value report_with_source_digest(json::Value report, std::string contract_source_digest);
json::Value report_with_source_digest(const ValidationReport& report, std::string contract_source_digest);

}  // namespace cw::api
