// validate_arrow, validate_fast_arrow and check_arrow: the engine's check
// pipeline without the GIL, then the report as a dictionary.
#include "evidence/check.h"
#include "execution/report.h"
#include "python/bodies.h"

namespace cw::py {

namespace {

PyObject* run_check(CheckArgs args) {
  std::string digest;
  json::Value report = without_gil([&]() -> json::Value {
    CheckedRun outcome = run_contract_check(check_request_of(std::move(args)), /*want_v2_fingerprint=*/false);
    digest = std::move(outcome.contract_source_digest);
    return validation_report_to_value(outcome.run.report);
  });
  return report_value_to_python(std::move(report), std::move(digest));
}

}  // namespace

PyObject* body_validate_arrow(CheckArgs args) { return run_check(std::move(args)); }
PyObject* body_validate_fast_arrow(CheckArgs args) { return run_check(std::move(args)); }
PyObject* body_check_arrow(CheckArgs args) { return run_check(std::move(args)); }

}  // namespace cw::py
