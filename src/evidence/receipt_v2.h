// Version 2 receipts "corbelwick.receipt.v2": one evidence document bound to
// an Ed25519 signer. The signed message is the domain tag
// "corbelwick:receipt:v2", its zero byte and the canonical JSON of the
// unsigned record, which carries the evidence, its hash (digest_evidence),
// the signer's public key and the time of signing.
//
// verify_proof_receipt_any judges receipts of either version, chosen by
// their "schema" member, and can require one signer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "evidence/evidence.h"
#include "json/value.h"
#include "lib/digest.h"

namespace cw {

inline constexpr std::string_view kReceiptV2Schema = "corbelwick.receipt.v2";

// The member `schema` carries no data: it is always kReceiptV2Schema.
struct UnsignedReceiptV2 {
  std::string algorithm;
  std::string engine_version;
  std::uint64_t issued_at_unix_ms = 0;
  Digest32 evidence_hash{};
  EvidenceV2 evidence;
  std::string public_key;
};

struct SignedReceiptV2 {
  UnsignedReceiptV2 receipt;
  std::string signature;
};

// The bytes that are signed; a canonical writer failure is
// EngineError::InvalidReceipt.
std::string receipt_v2_signing_message(const UnsignedReceiptV2& receipt);
// Compact text, members in declaration order at every level.
std::string signed_receipt_v2_to_json(const SignedReceiptV2& receipt);
// The strict reader from a parsed value; throws json::ReaderError.
SignedReceiptV2 signed_receipt_v2_from_value(const json::Value& value);

// sign_evidence_receipt: reads and checks the evidence text, then signs it;
// the receipt as compact text.
std::string build_signed_receipt_v2(std::string_view evidence_json, std::string_view private_key);

struct AnyReceiptVerification {
  bool valid = false;
  bool signature_valid = false;
  bool report_hash_matches = false;
  bool schema_supported = false;
  bool signer_trusted = false;
  bool legacy = false;
};

// Raises only for input that cannot be read or decoded (an expected key
// that is malformed, before the receipt is read); everything else that
// fails is a false member.
AnyReceiptVerification verify_proof_receipt_any(std::string_view receipt_json,
                                                const std::optional<std::string>& expected_public_key);
json::Value any_receipt_verification_to_value(const AnyReceiptVerification& verification);

}  // namespace cw
