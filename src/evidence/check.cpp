#include "evidence/check.h"

#include <utility>

#include "contract/compile.h"
#include "evidence/digest.h"
#include "lib/error.h"

namespace cw {

CheckedContract prepare_check(std::string_view contract_json, const arrow::Schema& schema,
                              const ExecutionOptions& options) {
  const ContractSource source = read_contract_source(contract_json);
  std::string digest = contract_source_digest(source);
  CheckedContract out{compile_contract(source.document, schema), std::move(digest)};
  if (options.threads && *options.threads == 0) throw EngineError::invalid_contract("threads must be at least 1");
  return out;
}

CheckedRun run_contract_check(CheckRequest request, bool want_v2_fingerprint) {
  BoundDatasets bound = bind_reference_datasets(std::move(request.references));
  const std::shared_ptr<arrow::Schema> schema = request.source->schema();
  CheckedContract checked = prepare_check(request.contract_json, *schema, request.options);
  CheckedRun out;
  out.run = execute_contract(std::move(request.source), checked.plan, request.options, want_v2_fingerprint,
                             std::move(bound));
  out.contract_source_digest = std::move(checked.contract_source_digest);
  return out;
}

}  // namespace cw
