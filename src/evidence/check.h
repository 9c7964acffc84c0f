// The check pipeline behind validate_arrow, validate_fast_arrow and
// check_arrow (and the road the other check entries follow): bind the
// reference datasets, read the contract once (document and source digest),
// compile it against the input's schema, refuse a thread count of 0, run.
// Runs on the calling thread without touching the interpreter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contract/plan.h"
#include "execution/engine.h"
#include "execution/options.h"
#include "lib/arrow_util.h"
#include "lib/bound_datasets.h"

namespace cw {

struct CheckRequest {
  RecordBatchReaderPtr source;
  std::string contract_json;
  ExecutionOptions options;
  ReferenceList references;
};

struct CheckedContract {
  CompiledPlan plan;
  std::string contract_source_digest;
};

// The steps every check entry shares before its run: reads and compiles
// the contract against `schema`, then refuses a thread count of 0 (which is
// only known to be wrong once the contract has compiled).
CheckedContract prepare_check(std::string_view contract_json, const arrow::Schema& schema,
                              const ExecutionOptions& options);

struct CheckedRun {
  ContractRun run;
  std::string contract_source_digest;
};

// The whole pipeline over one dataset.
CheckedRun run_contract_check(CheckRequest request, bool want_v2_fingerprint);

}  // namespace cw
