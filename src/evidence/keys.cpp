#include "evidence/keys.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <sodium.h>

#include "evidence/edwards_point.h"
#include "lib/error.h"
#include "lib/os_random.h"
#include "lib/wipe.h"

namespace cw {
namespace {

// libsodium picks its implementations and opens its randomness source
// once; sodium_init is safe to call from any thread, any number of times.
void ensure_sodium() {
  static const int status = sodium_init();
  if (status < 0) throw EngineError::invalid_receipt("The cryptography library could not be initialised");
}

int url_safe_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Base64Failure invalid_symbol(unsigned char symbol, std::size_t offset) {
  Base64Failure f;
  f.kind = Base64Failure::Kind::InvalidSymbol;
  f.symbol = symbol;
  f.offset = offset;
  return f;
}

// Decodes exactly `size` bytes; `secret` keeps the symbol messages from
// quoting the text.
void decode_fixed(std::string_view text, std::string_view name, bool secret, std::uint8_t* out, std::size_t size) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 3 / 4 + 1);
  const WipeOnExit wipe_decoded(bytes);
  if (auto fault = base64_decode_to_vec(text, bytes)) {
    throw EngineError::invalid_receipt("Invalid " + std::string(name) + ": " + fault->message(!secret));
  }
  if (bytes.size() != size) throw EngineError::invalid_receipt("Invalid " + std::string(name) + " length");
  std::memcpy(out, bytes.data(), size);
}

}  // namespace

std::string Base64Failure::message(bool reveal) const {
  switch (kind) {
    case Kind::InvalidSymbol:
      if (!reveal) return "Invalid symbol.";
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidPadding: return "Invalid padding";
    case Kind::InvalidLength: return "Invalid input length: " + std::to_string(length);
    case Kind::InvalidLastSymbol:
      if (!reveal) return "Invalid last symbol.";
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
  }
  return "Invalid symbol.";
}

std::optional<Base64Failure> base64_key_text_fault(std::string_view text) {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  // A stray last character (a line break, say) of a text one symbol too
  // long is named rather than its length.
  if (rem == 1 && t[n - 1] != '=' && url_safe_value(t[n - 1]) < 0) return invalid_symbol(t[n - 1], n - 1);
  // Every group but the last holds four symbols and nothing else.
  std::size_t body = n - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;
  for (std::size_t i = 0; i < body; ++i) {
    if (url_safe_value(t[i]) < 0) return invalid_symbol(t[i], i);
  }
  // The last group: symbols, then possibly padding, which must not come
  // before the third place nor be followed by a symbol.
  int morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const unsigned char c = t[i];
    if (c == '=') {
      if (i - body < 2) return invalid_symbol(c, i);
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol('=', first_pad);
    const int value = url_safe_value(c);
    if (value < 0) return invalid_symbol(c, i);
    morsels[count++] = value;
    last_symbol = c;
  }
  if (n > 0 && count < 2) {
    Base64Failure f;
    f.kind = Base64Failure::Kind::InvalidLength;
    f.length = body + count;
    return f;
  }
  if (pads > 0) {
    Base64Failure f;
    f.kind = Base64Failure::Kind::InvalidPadding;
    return f;
  }
  // Bits of the last symbol beyond the last whole byte must be zero.
  const std::size_t whole_bytes = count * 6 / 8;
  const std::uint32_t bits =
      (static_cast<std::uint32_t>(morsels[0]) << 26) | (static_cast<std::uint32_t>(morsels[1]) << 20) |
      (static_cast<std::uint32_t>(morsels[2]) << 14) | (static_cast<std::uint32_t>(morsels[3]) << 8);
  const std::uint32_t unused = ~std::uint32_t{0} >> (whole_bytes * 8);
  if (count > 0 && (bits & unused) != 0) {
    Base64Failure f;
    f.kind = Base64Failure::Kind::InvalidLastSymbol;
    f.symbol = last_symbol;
    f.offset = body + count - 1;
    return f;
  }
  return std::nullopt;
}

std::optional<Base64Failure> base64_decode_to_vec(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  // The rule decides; libsodium only decodes what the rule accepted. Its
  // decoder alone is not strict enough: it reads its input as signed chars,
  // so every byte from 0x80 up passes as some symbol, and a text with such a
  // byte would decode instead of being refused.
  if (auto fault = base64_key_text_fault(text)) return fault;
  out.resize(text.size() * 3 / 4 + 1);
  std::size_t decoded = 0;
  const int status = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded, nullptr,
                                       sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  if (status != 0) {
    wipe(out);
    internal_fault("base64 decoder refused a key text that breaks no rule");
  }
  out.resize(decoded);
  return std::nullopt;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, variant);
  out.pop_back();  // the terminating zero
  return out;
}

PublicKeyBytes decode_base64_key(std::string_view text, std::string_view name) {
  PublicKeyBytes out{};
  decode_fixed(text, name, /*secret=*/false, out.data(), out.size());
  return out;
}

SignatureBytes decode_base64_signature(std::string_view text) {
  SignatureBytes out{};
  decode_fixed(text, "signature", /*secret=*/false, out.data(), out.size());
  return out;
}

DecodedPublicKey decode_public_key(std::string_view text) {
  DecodedPublicKey key;
  key.bytes = decode_base64_key(text, "public key");
  if (!ed25519_point_decodes(key.bytes.data()))
    throw EngineError::invalid_receipt("Invalid public key: signature error");
  return key;
}

SigningKey::SigningKey(const std::uint8_t seed[32]) {
  ensure_sodium();
  if (crypto_sign_seed_keypair(public_key_.data(), secret_, seed) != 0) {
    wipe_bytes(secret_, sizeof secret_);
    internal_fault("Ed25519 key derivation failed");
  }
}

SigningKey::~SigningKey() { wipe_bytes(secret_, sizeof secret_); }

SignatureBytes SigningKey::sign(std::string_view message) const {
  SignatureBytes signature{};
  if (crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), secret_) != 0) {
    internal_fault("Ed25519 signing failed");
  }
  return signature;
}

SigningKey decode_signing_key(std::string_view private_key_text) {
  std::uint8_t seed[32];
  const WipeOnExit wipe_seed(seed, sizeof seed);
  decode_fixed(private_key_text, "private key", /*secret=*/true, seed, sizeof seed);
  return SigningKey(seed);
}

bool verify_ed25519_strict(const DecodedPublicKey& key, std::string_view message, const SignatureBytes& signature) {
  ensure_sodium();
  // libsodium refuses a non-canonical S, an R or key of small order, and
  // compares the encoding of [S]B - [k]A with R itself.
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.bytes.data()) == 0;
}

bool is_trusted_signer(const TrustedSigners& trusted, const PublicKeyBytes& key) {
  return !trusted.one || *trusted.one == key;
}

std::uint64_t now_unix_millis() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) throw EngineError::io_errno(errno);
  if (now.tv_sec < 0) throw EngineError::invalid_receipt("second time provided was later than self");
  const unsigned __int128 millis =
      static_cast<unsigned __int128>(now.tv_sec) * 1000 + static_cast<unsigned __int128>(now.tv_nsec / 1000000);
  if (millis > std::numeric_limits<std::uint64_t>::max())
    throw EngineError::invalid_receipt("System timestamp is outside the supported range");
  return static_cast<std::uint64_t>(millis);
}

void generate_signing_keypair(SigningKeypairText& out) {
  ensure_sodium();
  std::uint8_t seed[32];
  const WipeOnExit wipe_seed(seed, sizeof seed);
  const std::string failure = fill_os_random(seed, sizeof seed);
  if (!failure.empty()) throw EngineError::invalid_receipt(failure);
  const SigningKey key(seed);
  out.private_key = base64_encode(seed, sizeof seed);
  out.public_key = base64_encode(key.public_key());
}

}  // namespace cw
