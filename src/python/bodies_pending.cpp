// Bodies that are not built yet. Each raises NotImplementedError naming its
// function, after the wrapper has converted every argument (so argument
// errors already behave as they will for the real body). To build a body,
// delete its function here and define it in src/python/body_<name>.cpp.
#include "python/bodies.h"

namespace cw::py {
namespace {

PyObject* pending(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", name);
  return nullptr;
}

}  // namespace

PyObject* body_profile_arrow(ProfileArgs) { return pending("profile_arrow"); }
PyObject* body_suggest_arrow(SuggestArgs) { return pending("suggest_arrow"); }
PyObject* body_benchmark_check_arrow(BenchmarkCheckArgs) { return pending("benchmark_check_arrow"); }
PyObject* body_check_partitions_arrow(PartitionCheckArgs) { return pending("check_partitions_arrow"); }
PyObject* body_check_partitions_with_evidence_arrow(PartitionCheckArgs) { return pending("check_partitions_with_evidence_arrow"); }
PyObject* body_check_with_evidence_arrow(CheckArgs) { return pending("check_with_evidence_arrow"); }
PyObject* body_assemble_evidence_unchecked_arrow(AssembleEvidenceArgs) { return pending("assemble_evidence_unchecked_arrow"); }
PyObject* body_scan_pii_arrow(ScanPiiArgs) { return pending("scan_pii_arrow"); }
PyObject* body_detect_leakage_arrow(LeakageArgs) { return pending("detect_leakage_arrow"); }
PyObject* body_review_html_json(ReviewHtmlArgs) { return pending("review_html_json"); }
PyObject* body_review_markdown_json(ReviewMarkdownArgs) { return pending("review_markdown_json"); }
PyObject* body_generate_signing_keypair() { return pending("generate_signing_keypair"); }
PyObject* body_sign_proof_receipt(SignProofReceiptArgs) { return pending("sign_proof_receipt"); }
PyObject* body_sign_evidence_receipt(SignEvidenceReceiptArgs) { return pending("sign_evidence_receipt"); }
PyObject* body_verify_proof_receipt(VerifyProofReceiptArgs) { return pending("verify_proof_receipt"); }
PyObject* body_verify_proof_receipt_any(VerifyProofReceiptAnyArgs) { return pending("verify_proof_receipt_any"); }

}  // namespace cw::py
