// Version 1 receipts "corbelwick.receipt.v1": a validation report (any JSON
// value) bound to an Ed25519 signer. The signed bytes are the canonical JSON
// of the flat unsigned record, which embeds the report itself and the
// BLAKE3 hash of the report's canonical JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace cw {

inline constexpr std::string_view kReceiptV1Schema = "corbelwick.receipt.v1";

struct UnsignedReceipt {
  std::string schema;
  std::string algorithm;
  std::string engine_version;
  std::uint64_t issued_at_unix_ms = 0;
  std::string report_hash;  // 64 lower-case hexadecimal digits, no prefix
  json::Value report;
  std::string public_key;
};

struct SignedReceipt {
  UnsignedReceipt receipt;
  std::string signature;
};

struct ReceiptVerification {
  bool valid = false;
  bool signature_valid = false;
  bool report_hash_matches = false;
  bool schema_supported = false;
};

// Integers of the report must be exact in a 64-bit float: any integer text
// (of any width) whose magnitude is 2^53 or more fails with
// EngineError::InvalidReceipt "Receipt integers must be within the I-JSON
// safe range". Numbers with a fraction or an exponent are not judged.
void check_ijson_integers(const json::Value& value);

// Lower-case hexadecimal BLAKE3 of the report's canonical JSON.
std::string receipt_v1_report_hash(const json::Value& report);
// The signed bytes; a canonical writer failure is EngineError::InvalidReceipt.
std::string canonical_receipt_v1_payload(const UnsignedReceipt& receipt);
// Compact text, members in declaration order, the signature last.
std::string signed_receipt_v1_to_json(const SignedReceipt& receipt);

// The readers: an object (not an array) with every member of the unsigned
// record and "signature" exactly once; members of other names are ignored.
// Both throw json::ReaderError.
SignedReceipt signed_receipt_v1_from_json_text(std::string_view text);
SignedReceipt signed_receipt_v1_from_value(const json::Value& value);

// sign_proof_receipt: the signed receipt as compact text.
std::string sign_proof_receipt(std::string_view report_json, std::string_view private_key);
// verify_proof_receipt: raises only for input that cannot be read or decoded.
ReceiptVerification verify_receipt_v1(std::string_view receipt_json);
json::Value receipt_verification_to_value(const ReceiptVerification& verification);

}  // namespace cw
