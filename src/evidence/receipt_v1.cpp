/*
 * Signs and verifies version 1 proof receipts. sign_proof_receipt parses the report, refusing
 * repeated names and unsafe integers, and derives the key. It then fills the unsigned fields and
 * signs the canonical payload of those fields. It emits compact JSON with the signature last.
 * verify_receipt_v1 reads the receipt strictly: unknown or repeated members, missing members,
 * malformed keys and malformed signatures throw. A wrong schema, hash or signature only clears its
 * flag. write_unsigned_members is shared, so the signed payload and the emitted text carry the
 * same members in the same order.
 */
#include "evidence/receipt_v1.h"

#include <array>
#include <string>
#include <unordered_set>

#include "json/canonical.h"
#include "evidence/keys.h"
#include "evidence/record_input.h"
#include "json/parse.h"
#include "json/record_writers.h"
#include "lib/digest.h"
#include "lib/error.h"
#include "lib/version.h"

namespace cw {
namespace {

using records::Token;

// read_field_at receives the fields in this order. kSignature must remain the position of
// "signature".
constexpr std::array<std::string_view, 8> kMembers = {"schema",      "algorithm", "engine_version", "issued_at_unix_ms",
                                                      "report_hash", "report",    "public_key",     "signature"};
constexpr std::size_t kSignature = 7;

// 2^53: the first integer that a 64-bit float may not hold exactly.
constexpr std::uint64_t kSafeLimit = std::uint64_t{1} << 53;

// True for an integer text (an optional sign, then digits only) whose
// magnitude is 2^53 or more. Wider than 64 bits counts too: such a text
// would otherwise be signed as the float it rounds to, and another text of
// the same float would verify in its place.
bool unsafe_integer(std::string_view t) {
  // A lone sign leaves the text empty, which counts as safe.
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    // A text such as "1.0" or "1e3" is not checked at all.
    if (c < '0' || c > '9') return false;  // a fraction or an exponent
  }
  while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
  // After the leading zeros go, 17 or more digits is at least 10^16, above 2^53 (about 9.007e15).
  // At most 16 digits therefore reach the loop below, which cannot overflow 64 bits.
  if (t.size() > 16) return true;  // at least 10^16
  std::uint64_t n = 0;
  for (char c : t) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  // For example, 9007199254740992 (2^53) is unsafe, while 9007199254740991 passes.
  return n >= kSafeLimit;
}

template <class In>
SignedReceipt read_signed_receipt(In& in) {
  if (in.peek() != Token::Object) in.fail_type("struct SignedReceipt");
  SignedReceipt out;
  UnsignedReceipt& r = out.receipt;
  std::array<bool, kMembers.size()> seen{};
  // Unknown members are skipped, but their names are remembered so that a repeat can still be
  // refused.
  std::unordered_set<std::string> others;  // names of the members passed over
  in.begin_object();
  std::string name;
  while (in.next_member(name)) {
    const std::size_t i = records::member_index(kMembers, name);
    if (i == kMembers.size()) {
      // Not part of the receipt, nor of what it signs; a repeated name is
      // refused all the same, as anywhere in a text that is verified.
      if (!others.insert(name).second) in.fail(json::duplicate_field(name));
      in.skip_value();
      continue;
    }
    // A known member may appear only once.
    if (seen[i]) in.fail(json::duplicate_field(kMembers[i]));
    records::read_field_at(in, i, r.schema, r.algorithm, r.engine_version, r.issued_at_unix_ms, r.report_hash, r.report,
                           r.public_key, out.signature);
    seen[i] = true;
  }
  // The signature is checked before the others, so a receipt missing both it and another member
  // reports the signature as missing.
  if (!seen[kSignature]) in.fail(json::missing_field(kMembers[kSignature]));
  for (std::size_t i = 0; i < kSignature; ++i) {
    if (!seen[i]) in.fail(json::missing_field(kMembers[i]));
  }
  return out;
}

// The unsigned receipt's members in declaration order: what is signed, in
// canonical form, and the receipt's text up to its signature.
template <class Writer>
void write_unsigned_members(Writer& w, const UnsignedReceipt& r) {
  w.string_member("schema", r.schema);
  w.string_member("algorithm", r.algorithm);
  w.string_member("engine_version", r.engine_version);
  w.u64_member("issued_at_unix_ms", r.issued_at_unix_ms);
  w.string_member("report_hash", r.report_hash);
  w.value_member("report", r.report);
  w.string_member("public_key", r.public_key);
}

}  // namespace

// Walks the whole tree and throws at the first unsafe number. Strings, booleans and nulls pass,
// and so do member names.
void check_ijson_integers(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Number:
      if (unsafe_integer(value.number_text()))
        throw EngineError::invalid_receipt("Receipt integers must be within the I-JSON safe range");
      return;
    case json::Value::Kind::Array:
      for (const json::Value& item : value.items()) check_ijson_integers(item);
      return;
    case json::Value::Kind::Object:
      for (const json::Member& member : value.members()) check_ijson_integers(member.value);
      return;
    default: return;
  }
}

// BLAKE3 of the report's canonical JSON text, as hex. Key order and whitespace in the report do
// not change it.
std::string receipt_v1_report_hash(const json::Value& report) {
  Blake3 h;
  h.update(canonical_json_string(report));
  return to_hex(h.finalize());
}

std::string canonical_receipt_v1_payload(const UnsignedReceipt& r) {
  return canonical_record_string([&](CanonicalJsonWriter& w) {
    w.begin_object();
    write_unsigned_members(w, r);
    w.end_object();
  });
}

// Compact text, not canonical text. The verifier rebuilds the canonical payload from the parsed
// fields, so the two need not match byte for byte.
std::string signed_receipt_v1_to_json(const SignedReceipt& s) {
  json::CompactJsonWriter w;
  w.begin_object();
  write_unsigned_members(w, s.receipt);
  w.string_member("signature", s.signature);
  w.end_object();
  return w.take();
}

SignedReceipt signed_receipt_v1_from_json_text(std::string_view text) {
  return records::read_text_document(text, [](auto& in) { return read_signed_receipt(in); });
}

SignedReceipt signed_receipt_v1_from_value(const json::Value& value) {
  return records::read_value_document(value, [](auto& in) { return read_signed_receipt(in); });
}

std::string sign_proof_receipt(std::string_view report_json, std::string_view private_key) {
  json::Value report =
      records::with_engine_error([&] { return json::parse(report_json, json::RepeatedNames::Refuse); });
  // Runs before the key is decoded, so a report with unsafe integers is never signed and the
  // private key is never read.
  check_ijson_integers(report);
  // The signing key is wiped when `key` leaves scope, on every path out of this function.
  const SigningKey key = decode_signing_key(private_key);
  SignedReceipt signed_receipt;
  UnsignedReceipt& r = signed_receipt.receipt;
  r.report_hash = receipt_v1_report_hash(report);
  r.issued_at_unix_ms = now_unix_millis();
  r.schema = std::string(kReceiptV1Schema);
  r.algorithm = std::string(kEd25519);
  r.engine_version = std::string(kModuleVersion);
  r.report = std::move(report);
  r.public_key = base64_encode(key.public_key());
  // The payload is built only after every field is set, so the signature also covers the public
  // key, the timestamp and the engine version.
  const std::string payload = canonical_receipt_v1_payload(r);
  signed_receipt.signature = base64_encode(key.sign(payload));
  return signed_receipt_v1_to_json(signed_receipt);
}

ReceiptVerification verify_receipt_v1(std::string_view receipt_json) {
  const SignedReceipt s = records::with_engine_error([&] { return signed_receipt_v1_from_json_text(receipt_json); });
  const UnsignedReceipt& r = s.receipt;
  // An unsafe integer in the report throws here instead of merely clearing a flag.
  check_ijson_integers(r.report);
  ReceiptVerification v;
  v.schema_supported = r.schema == kReceiptV1Schema && r.algorithm == kEd25519;
  v.report_hash_matches = receipt_v1_report_hash(r.report) == r.report_hash;
  // A malformed key text, or one that is no curve point, throws InvalidReceipt; it does not set
  // signature_valid to false.
  const DecodedPublicKey key = decode_public_key(r.public_key);
  const SignatureBytes signature = decode_base64_signature(s.signature);
  // Rebuilt from the parsed fields, so the signature is checked against canonical text. Members
  // that were skipped as unknown are not covered.
  const std::string payload = canonical_receipt_v1_payload(r);
  v.signature_valid = verify_ed25519_strict(key, payload, signature);
  // Valid only when all three checks hold. Each flag is still reported on its own.
  v.valid = v.schema_supported && v.report_hash_matches && v.signature_valid;
  return v;
}

json::Value receipt_verification_to_value(const ReceiptVerification& v) {
  json::Value out = json::Value::object();
  out.set("valid", json::Value::boolean(v.valid));
  out.set("signature_valid", json::Value::boolean(v.signature_valid));
  out.set("report_hash_matches", json::Value::boolean(v.report_hash_matches));
  out.set("schema_supported", json::Value::boolean(v.schema_supported));
  return out;
}

}  // namespace cw
