// validate_arrow, validate_fast_arrow and check_arrow: one shared body that
// binds the references, digests, reads and compiles the contract against the
// source's schema and runs the engine, all without the GIL, then converts the
// report.
#include "contract/compile.h"
#include "contract/read.h"
#include "evidence/digest.h"
#include "execution/engine.h"
#include "execution/report.h"
#include "python/bodies.h"

namespace cw::py {

namespace {

PyObject* run_contract_check(CheckArgs args) {
  std::string digest;
  json::Value report = without_gil([&]() -> json::Value {
    BoundDatasets bound = bind_reference_datasets(std::move(args.references));
    const std::shared_ptr<arrow::Schema> schema = args.source->schema();
    digest = digest_contract_source(args.contract_json);
    const contract::ContractDocument document = contract::parse_contract_document(args.contract_json);
    const CompiledPlan plan = compile_contract(document, *schema);
    if (args.threads && *args.threads == 0) throw EngineError::invalid_contract("threads must be at least 1");
    ExecutionOptions options;
    options.row_count_hint = args.row_count_hint;
    options.limits = args.limits;
    options.threads = args.threads;
    options.spill_disabled = false;
    ContractRun run = execute_contract(std::move(args.source), plan, options, false, std::move(bound));
    return validation_report_to_value(run.report);
  });
  return report_value_to_python(std::move(report), std::move(digest));
}

}  // namespace

PyObject* body_validate_arrow(CheckArgs args) { return run_contract_check(std::move(args)); }
PyObject* body_validate_fast_arrow(CheckArgs args) { return run_contract_check(std::move(args)); }
PyObject* body_check_arrow(CheckArgs args) { return run_contract_check(std::move(args)); }

}  // namespace cw::py
