// check_with_evidence_arrow: the check of check_arrow with the version 2
// fingerprint of the validated batches taken in the same pass, then the
// evidence of that run. Everything runs without the GIL.
#include "contract/compile.h"
#include "contract/read.h"
#include "evidence/assembly.h"
#include "evidence/digest.h"
#include "execution/engine.h"
#include "execution/report.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_check_with_evidence_arrow(CheckArgs args) {
  json::Value result = without_gil([&]() -> json::Value {
    BoundDatasets bound = bind_reference_datasets(std::move(args.references));
    const std::shared_ptr<arrow::Schema> schema = args.source->schema();
    std::string digest = digest_contract_source(args.contract_json);
    const contract::ContractDocument document = contract::parse_contract_document(args.contract_json);
    const CompiledPlan plan = compile_contract(document, *schema);
    if (args.threads && *args.threads == 0) throw EngineError::invalid_contract("threads must be at least 1");
    ExecutionOptions options;
    options.row_count_hint = args.row_count_hint;
    options.limits = args.limits;
    options.threads = args.threads;
    options.spill_disabled = false;
    ContractRun run = execute_contract(std::move(args.source), plan, options, /*want_v2_fingerprint=*/true,
                                       std::move(bound));
    return check_with_evidence_result(check_outcome_of(run.report), validation_report_to_value(run.report),
                                      run.fingerprint, std::move(digest));
  });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
