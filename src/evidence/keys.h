// Receipt keys. Keys and signatures travel as key texts: URL-safe base64
// without padding (a 32-byte seed or public key is 43 characters, a 64-byte
// signature 86), read by one strict rule so that each byte string has
// exactly one accepted text. Signing is Ed25519 (RFC 8032) from a 32-byte
// seed; verification is strict and reports refusal as false, never as an
// error.
//
// Private material (the seed, its key text and the derived signing key) is
// overwritten with zeros as soon as it is no longer needed, on every path,
// and no message about a private key quotes any of its characters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/wipe.h"

namespace cw {

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

// The first rule of the key text that a text breaks.
struct Base64Failure {
  enum class Kind : std::uint8_t { InvalidSymbol, InvalidPadding, InvalidLength, InvalidLastSymbol };
  Kind kind = Kind::InvalidSymbol;
  std::uint8_t symbol = 0;   // InvalidSymbol, InvalidLastSymbol: the byte met
  std::uint64_t offset = 0;  // InvalidSymbol, InvalidLastSymbol: its position
  std::uint64_t length = 0;  // InvalidLength: the length of the text

  // "Invalid symbol 43, offset 7.", "Invalid padding", "Invalid input length:
  // 5", "Invalid last symbol 66, offset 42.". Without `reveal` the two
  // symbol messages leave out the symbol and its offset ("Invalid symbol.").
  std::string message(bool reveal = true) const;
};

// The rule itself, without decoding: the fault of the text, if any, in the
// order of the rules (a symbol outside the alphabet, padding, a length of
// 4n+1, non-zero unused bits of the last symbol).
std::optional<Base64Failure> base64_key_text_fault(std::string_view text);

// Decodes a key text into `out` (replaced); on failure `out` is left empty
// and the fault is returned. The one decoder of key texts.
std::optional<Base64Failure> base64_decode_to_vec(std::string_view text, std::vector<std::uint8_t>& out);

// The key text of any bytes.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string base64_encode(const std::array<std::uint8_t, N>& bytes) {
  return base64_encode(bytes.data(), N);
}

// 32 bytes of public material ("public key"); failures are
// EngineError::InvalidReceipt "Invalid {name}: {rule message}" or
// "Invalid {name} length".
PublicKeyBytes decode_base64_key(std::string_view text, std::string_view name);
// 64 bytes, with the name "signature".
SignatureBytes decode_base64_signature(std::string_view text);

// A public key that decodes as a curve point.
struct DecodedPublicKey {
  PublicKeyBytes bytes{};
};
// decode_base64_key with the name "public key", then the point decoding;
// 32 bytes that are no curve point fail with "Invalid public key: signature
// error".
DecodedPublicKey decode_public_key(std::string_view text);

// An Ed25519 signing key derived from a seed; wiped when destroyed.
class SigningKey {
 public:
  explicit SigningKey(const std::uint8_t seed[32]);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const PublicKeyBytes& public_key() const { return public_key_; }
  // The deterministic RFC 8032 signature of the message.
  SignatureBytes sign(std::string_view message) const;

 private:
  std::uint8_t secret_[64];  // the seed, then the public key
  PublicKeyBytes public_key_{};
};

// Reads a private key text (the 32-byte seed, name "private key") and
// derives its signing key. The decoded seed is wiped before this returns,
// also when it fails; messages never quote the text.
SigningKey decode_signing_key(std::string_view private_key_text);

// Strict verification: false for a non-canonical S, an R or public key of
// small order, and any signature whose equation does not hold.
bool verify_ed25519_strict(const DecodedPublicKey& key, std::string_view message, const SignatureBytes& signature);

// Which signers a verification accepts: every one, or exactly one key.
struct TrustedSigners {
  std::optional<PublicKeyBytes> one;  // empty: any signer
};
bool is_trusted_signer(const TrustedSigners& trusted, const PublicKeyBytes& key);

// Milliseconds since 1970-01-01T00:00:00Z by the wall clock; a clock before
// 1970 or beyond 64 bits of milliseconds fails with EngineError::InvalidReceipt.
std::uint64_t now_unix_millis();

// A new key pair from operating-system randomness, as key texts. The
// private key text is wiped when this is destroyed.
struct SigningKeypairText {
  std::string private_key;
  std::string public_key;
  SigningKeypairText() = default;
  SigningKeypairText(const SigningKeypairText&) = delete;
  SigningKeypairText& operator=(const SigningKeypairText&) = delete;
  ~SigningKeypairText() { wipe(private_key); }
};
// Result fills `out` (callers hold it where it will be wiped).
void generate_signing_keypair(SigningKeypairText& out);

inline constexpr std::string_view kEd25519 = "Ed25519";

}  // namespace cw
