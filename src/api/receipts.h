// The receipt family of the front door: generate_signing_keypair,
// sign_proof_receipt and verify_proof_receipt (version 1),
// sign_evidence_receipt and verify_proof_receipt_any (version 2, and either
// version for verification).
//
// Signing and verification take JSON texts and key texts and return JSON
// values; none touches the interpreter. The caller wipes its own copies of
// private key texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "evidence/keys.h"
#include "json/value.h"

namespace cw::api {

// A new key pair from operating-system randomness, into `out` (whose
// private key text is wiped when it is destroyed). `kEd25519` names its
// algorithm.
void generate_signing_keypair(SigningKeypairText& out);

// The signed receipt of a report (version 1) or of evidence (version 2).
json::Value sign_proof_receipt(std::string_view report_json, std::string_view private_key);
json::Value sign_evidence_receipt(std::string_view evidence_json, std::string_view private_key);

// The verdicts; only input that cannot be read or decoded raises.
json::Value verify_proof_receipt(std::string_view receipt_json);
json::Value verify_proof_receipt_any(std::string_view receipt_json,
                                     const std::optional<std::string>& expected_public_key);

}  // namespace cw::api
