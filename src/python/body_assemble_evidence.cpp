// assemble_evidence_unchecked_arrow: binds a supplied report to the data and
// the contract without checking again; the data is read without the GIL.
#include "evidence/assembly.h"
#include "evidence/evidence.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_assemble_evidence_unchecked_arrow(AssembleEvidenceArgs args) {
  json::Value evidence = without_gil([&] {
    return evidence_to_value(assemble_evidence_unchecked(std::move(args.source), args.contract_json, args.report_json));
  });
  return json_value_to_python(std::move(evidence));
}

}  // namespace cw::py
