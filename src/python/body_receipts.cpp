// The receipt functions: generate_signing_keypair (with the GIL held: it
// does not block), sign_proof_receipt and verify_proof_receipt (version 1),
// sign_evidence_receipt and verify_proof_receipt_any (version 2, and either
// version for verification). Signing and verification run without the GIL.
//
// The body's copy of a private key text is wiped once the work is done,
// whatever its outcome.
#include "evidence/keys.h"
#include "evidence/receipt_v1.h"
#include "evidence/receipt_v2.h"
#include "json/parse.h"
#include "lib/wipe.h"
#include "python/bodies.h"
#include "python/ref.h"

namespace cw::py {
namespace {

// A receipt written as compact text, returned as the dictionary of its JSON
// value (keys in byte order at every level).
PyObject* receipt_to_python(const std::string& text) { return json_value_to_python(json::parse(text)); }

}  // namespace

PyObject* body_generate_signing_keypair() {
  SigningKeypairText keys;
  generate_signing_keypair(keys);
  // Built here rather than from a JSON value, so that no copy of the
  // private key text outlives this call unwiped.
  Ref dict = checked(PyDict_New());
  auto add = [&](const char* name, const std::string& text) {
    Ref value = checked(text_to_python(text));
    if (PyDict_SetItemString(dict.get(), name, value.get()) != 0) throw_python_error();
  };
  add("algorithm", std::string(kEd25519));
  add("private_key", keys.private_key);
  add("public_key", keys.public_key);
  return Py_NewRef(dict.get());
}

PyObject* body_sign_proof_receipt(SignProofReceiptArgs args) {
  const WipeOnExit wipe_key(args.private_key);
  const std::string receipt = without_gil([&] { return sign_proof_receipt(args.report_json, args.private_key); });
  return receipt_to_python(receipt);
}

PyObject* body_verify_proof_receipt(VerifyProofReceiptArgs args) {
  const ReceiptVerification v = without_gil([&] { return verify_receipt_v1(args.receipt_json); });
  return json_value_to_python(receipt_verification_to_value(v));
}

PyObject* body_sign_evidence_receipt(SignEvidenceReceiptArgs args) {
  const WipeOnExit wipe_key(args.private_key);
  const std::string receipt =
      without_gil([&] { return build_signed_receipt_v2(args.evidence_json, args.private_key); });
  return receipt_to_python(receipt);
}

PyObject* body_verify_proof_receipt_any(VerifyProofReceiptAnyArgs args) {
  const AnyReceiptVerification v =
      without_gil([&] { return verify_proof_receipt_any(args.receipt_json, args.expected_public_key); });
  return json_value_to_python(any_receipt_verification_to_value(v));
}

}  // namespace cw::py
