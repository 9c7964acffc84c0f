#include "api/receipts.h"

#include "evidence/receipt_v1.h"
#include "evidence/receipt_v2.h"
#include "json/parse.h"

namespace cw::api {

void generate_signing_keypair(SigningKeypairText& out) { cw::generate_signing_keypair(out); }

// A receipt is written as compact text and handed back as its JSON value
// (members in byte order at every level).
json::Value sign_proof_receipt(std::string_view report_json, std::string_view private_key) {
  return json::parse(cw::sign_proof_receipt(report_json, private_key));
}

json::Value sign_evidence_receipt(std::string_view evidence_json, std::string_view private_key) {
  return json::parse(build_signed_receipt_v2(evidence_json, private_key));
}

json::Value verify_proof_receipt(std::string_view receipt_json) {
  return receipt_verification_to_value(verify_receipt_v1(receipt_json));
}

json::Value verify_proof_receipt_any(std::string_view receipt_json,
                                     const std::optional<std::string>& expected_public_key) {
  return any_receipt_verification_to_value(cw::verify_proof_receipt_any(receipt_json, expected_public_key));
}

}  // namespace cw::api
