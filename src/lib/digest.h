// BLAKE3 helpers shared by every digest text ("cw-...-v1:" + 64 hex digits).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <blake3.h>

#include "lib/bytes.h"

namespace cw {

using Digest32 = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&h_); }
  explicit Blake3(const std::uint8_t key[32]) { blake3_hasher_init_keyed(&h_, key); }
  void update(const void* data, std::size_t len) { blake3_hasher_update(&h_, data, len); }
  void update(std::string_view s) { update(s.data(), s.size()); }
  // A domain tag with its terminating zero byte.
  void update_tag(std::string_view tag) {
    update(tag);
    const std::uint8_t zero = 0;
    update(&zero, 1);
  }
  void update_byte(std::uint8_t b) { update(&b, 1); }
  void update_u32_le(std::uint32_t v) {
    std::uint8_t b[4];
    store_le(b, v);
    update(b, 4);
  }
  void update_u64_le(std::uint64_t v) {
    std::uint8_t b[8];
    store_le(b, v);
    update(b, 8);
  }
  // Length-prefixed bytes: u64 little-endian length, then the bytes.
  void update_framed(std::string_view s) {
    update_u64_le(s.size());
    update(s);
  }
  Digest32 finalize() const {
    Digest32 out;
    blake3_hasher_finalize(&h_, out.data(), out.size());
    return out;
  }
  // The incremental state itself, for the tree hashing of lib/blake3_many.h.
  blake3_hasher& state() { return h_; }
  const blake3_hasher& state() const { return h_; }

 private:
  blake3_hasher h_;
};

inline std::string to_hex(const std::uint8_t* data, std::size_t len) {
  static const char* kHex = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

inline std::string to_hex(const Digest32& d) { return to_hex(d.data(), d.size()); }

// prefix + hex(BLAKE3(tag, 0x00, body)).
inline std::string digest_text(std::string_view prefix, std::string_view tag, std::string_view body) {
  Blake3 h;
  h.update_tag(tag);
  h.update(body);
  return std::string(prefix) + to_hex(h.finalize());
}

}  // namespace cw
