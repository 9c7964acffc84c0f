// check_with_evidence_arrow: the check of check_arrow with the version 2
// fingerprint of the validated batches taken in the same pass, then the
// evidence of that run. Everything runs without the GIL.
#include "evidence/assembly.h"
#include "evidence/check.h"
#include "execution/report.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_check_with_evidence_arrow(CheckArgs args) {
  json::Value result = without_gil([&]() -> json::Value {
    CheckedRun checked = run_contract_check(check_request_of(std::move(args)), /*want_v2_fingerprint=*/true);
    const ValidationReport& report = checked.run.report;
    return check_with_evidence_result(check_outcome_of(report), validation_report_to_value(report),
                                      checked.run.fingerprint, std::move(checked.contract_source_digest));
  });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
