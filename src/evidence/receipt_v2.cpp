/*
 * Creates, writes, reads and checks version 2 receipts, and hands version 1 receipts to the
 * version 1 checker. Signing reads and checks the evidence, hashes it, fills in time, key,
 * algorithm and engine version, then signs the tagged canonical JSON of the unsigned record.
 * Checking parses the text once with repeated names refused, picks verify_v2 or verify_v1 by the
 * string in "schema", and folds signature, hash, consistency and signer trust into one result.
 * write_unsigned serves both the signed message and the receipt text, so the two list the same
 * members in the same order.
 */
#include "evidence/receipt_v2.h"

#include <array>

#include "json/canonical.h"
#include "evidence/keys.h"
#include "evidence/receipt_v1.h"
#include "evidence/record_input.h"
#include "json/parse.h"
#include "json/record_writers.h"
#include "lib/digest_tags.h"
#include "lib/error.h"
#include "lib/version.h"

namespace cw {
namespace {

// read_fields pairs each name with the field at the same position in read_unsigned; the first
// entry goes to a callable that only checks the schema value, since the struct stores none.
constexpr std::array<std::string_view, 7> kUnsignedMembers = {
    "schema", "algorithm", "engine_version", "issued_at_unix_ms", "evidence_hash", "evidence", "public_key"};
constexpr std::array<std::string_view, 3> kSignedMembers = {"schema", "unsigned", "signature"};
// The only variant read_enum accepts here, so a version 1 schema string fails with an
// unknown-variant error.
constexpr std::array<std::string_view, 1> kSchemaVariants = {kReceiptV2Schema};

UnsignedReceiptV2 read_unsigned(records::ValueInput& in) {
  UnsignedReceiptV2 r;
  records::read_fields(
      in, "UnsignedReceiptV2", kUnsignedMembers, [&] { in.read_enum(kSchemaVariants); }, r.algorithm, r.engine_version,
      r.issued_at_unix_ms, r.evidence_hash, [&] { r.evidence = read_evidence(in); }, r.public_key);
  return r;
}

// The unsigned receipt in declaration order: signed in canonical form, and
// the "unsigned" member of the receipt's text.
template <class Writer>
void write_unsigned(Writer& w, const UnsignedReceiptV2& r) {
  w.begin_object();
  w.string_member("schema", kReceiptV2Schema);
  w.string_member("algorithm", r.algorithm);
  w.string_member("engine_version", r.engine_version);
  w.u64_member("issued_at_unix_ms", r.issued_at_unix_ms);
  w.digest32_member("evidence_hash", r.evidence_hash);
  w.member("evidence");
  write_evidence(w, r.evidence);
  w.end_value();
  w.string_member("public_key", r.public_key);
  w.end_object();
}

// Turns check_evidence's EngineError into false, so inconsistent evidence shows as
// schema_supported false instead of ending the verification; other exception types still pass
// through.
bool evidence_is_consistent(const EvidenceV2& evidence) {
  try {
    check_evidence(evidence);
    return true;
  } catch (const EngineError&) {
    return false;
  }
}

AnyReceiptVerification verify_v2(const json::Value& value, const TrustedSigners& trusted) {
  // A structural reader failure (missing, unknown or duplicate member, wrong type) is raised as
  // EngineError rather than reported as false members.
  const SignedReceiptV2 s = records::with_engine_error([&] { return signed_receipt_v2_from_value(value); });
  const UnsignedReceiptV2& r = s.receipt;
  AnyReceiptVerification v;
  // The schema string was already matched by the dispatcher and by read_enum; here support means
  // consistent evidence and the Ed25519 algorithm.
  v.schema_supported = evidence_is_consistent(r.evidence) && r.algorithm == kEd25519;
  const Digest32 evidence_hash = digest_evidence(r.evidence);
  const DecodedPublicKey key = decode_public_key(r.public_key);
  const SignatureBytes signature = decode_base64_signature(s.signature);
  // The message is rebuilt from the parsed record, not cut from the input text, so spacing or
  // member order in the input does not change what is verified.
  const std::string message = receipt_v2_signing_message(r);
  v.signature_valid = verify_ed25519_strict(key, message, signature);
  v.report_hash_matches = r.evidence_hash == evidence_hash;
  v.signer_trusted = is_trusted_signer(trusted, key.bytes);
  // valid needs all four checks; each flag is still computed so the caller sees which one failed.
  v.valid = v.signature_valid && v.schema_supported && v.report_hash_matches && v.signer_trusted;
  v.legacy = false;
  return v;
}

AnyReceiptVerification verify_v1(std::string_view receipt_json, const json::Value& value,
                                 const TrustedSigners& trusted) {
  // Read only to get the signer's key for the trust check; verify_receipt_v1 parses and judges the
  // raw text itself.
  const SignedReceipt s = records::with_engine_error([&] { return signed_receipt_v1_from_value(value); });
  const DecodedPublicKey key = decode_public_key(s.receipt.public_key);
  const ReceiptVerification v1 = verify_receipt_v1(receipt_json);
  AnyReceiptVerification v;
  v.signer_trusted = is_trusted_signer(trusted, key.bytes);
  v.valid = v1.valid && v.signer_trusted;
  v.signature_valid = v1.signature_valid;
  v.report_hash_matches = v1.report_hash_matches;
  v.schema_supported = v1.schema_supported;
  v.legacy = true;
  return v;
}

}  // namespace

std::string receipt_v2_signing_message(const UnsignedReceiptV2& r) {
  std::string message(tags::kReceiptV2);
  message.push_back('\0');
  message += canonical_record_string([&](CanonicalJsonWriter& w) { write_unsigned(w, r); });
  return message;
}

std::string signed_receipt_v2_to_json(const SignedReceiptV2& s) {
  json::CompactJsonWriter w;
  w.begin_object();
  w.string_member("schema", kReceiptV2Schema);
  w.member("unsigned");
  write_unsigned(w, s.receipt);
  w.end_value();
  w.string_member("signature", s.signature);
  w.end_object();
  return w.take();
}

SignedReceiptV2 signed_receipt_v2_from_value(const json::Value& value) {
  records::ValueInput in(value);
  SignedReceiptV2 s;
  records::read_fields(
      in, "SignedReceiptV2", kSignedMembers, [&] { in.read_enum(kSchemaVariants); },
      [&] { s.receipt = read_unsigned(in); }, s.signature);
  return s;
}

std::string build_signed_receipt_v2(std::string_view evidence_json, std::string_view private_key) {
  SignedReceiptV2 s;
  UnsignedReceiptV2& r = s.receipt;
  r.evidence = records::with_engine_error([&] { return evidence_from_json_text(evidence_json); });
  const SigningKey key = decode_signing_key(private_key);
  r.issued_at_unix_ms = now_unix_millis();
  // Evidence that fails its own consistency checks is never signed.
  check_evidence(r.evidence);
  r.evidence_hash = digest_evidence(r.evidence);
  r.public_key = base64_encode(key.public_key());
  r.algorithm = std::string(kEd25519);
  r.engine_version = std::string(kModuleVersion);
  // Signed last, after every member the message covers is set; the public key was derived from the
  // private key, so the receipt names the key that signed it.
  s.signature = base64_encode(key.sign(receipt_v2_signing_message(r)));
  return signed_receipt_v2_to_json(s);
}

AnyReceiptVerification verify_proof_receipt_any(std::string_view receipt_json,
                                                const std::optional<std::string>& expected_public_key) {
  TrustedSigners trusted;
  // The expected key is decoded before the receipt is parsed, so a malformed one raises even when
  // the receipt itself is unreadable.
  if (expected_public_key) trusted.one = decode_public_key(*expected_public_key).bytes;
  const json::Value value =
      records::with_engine_error([&] { return json::parse(receipt_json, json::RepeatedNames::Refuse); });
  // Anything that is not an object with a string "schema" falls through to the all-false result
  // instead of raising.
  const json::Value* schema = value.is_object() ? value.find("schema") : nullptr;
  if (schema != nullptr && schema->is_string()) {
    if (schema->as_string() == kReceiptV2Schema) return verify_v2(value, trusted);
    if (schema->as_string() == kReceiptV1Schema) return verify_v1(receipt_json, value, trusted);
  }
  return AnyReceiptVerification{};  // not a receipt of a known version: all false
}

json::Value any_receipt_verification_to_value(const AnyReceiptVerification& v) {
  json::Value out = receipt_verification_to_value(ReceiptVerification{.valid = v.valid,
                                                                      .signature_valid = v.signature_valid,
                                                                      .report_hash_matches = v.report_hash_matches,
                                                                      .schema_supported = v.schema_supported});
  out.set("signer_trusted", json::Value::boolean(v.signer_trusted));
  out.set("legacy", json::Value::boolean(v.legacy));
  return out;
}

}  // namespace cw
