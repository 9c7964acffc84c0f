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

// Zeroes the stack below the caller's frame, where the frames of the hash
// library lay during the calls made from that frame or a little deeper.
void wipe_hash_library_frames();

class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&h_); }
  // A keyed hasher: its state holds the key and the chaining values made
  // with it, and the hash library leaves copies of them in the frames it
  // used below the frame that called it. When the hasher (or any copy of
  // it) ends, its state is wiped and so is the stack below the frame that
  // ends it, where the library's frames lay when the hasher was used from
  // there or a little deeper. Its input goes in at most one chunk at a
  // time, which keeps the library's frames few and small (see digest.cpp).
  explicit Blake3(const std::uint8_t key[32]) : keyed_(true) { blake3_hasher_init_keyed(&h_, key); }
  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3& o) {
    if (this != &o) {
      wipe_if_keyed();
      h_ = o.h_;
      keyed_ = o.keyed_;
    }
    return *this;
  }
  ~Blake3() { wipe_if_keyed(); }

  void update(const void* data, std::size_t len) {
    if (keyed_) return update_keyed(data, len);
    blake3_hasher_update(&h_, data, len);
  }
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
  bool keyed() const { return keyed_; }
  // The incremental state itself, for the tree hashing of lib/blake3_many.h.
  blake3_hasher& state() { return h_; }
  const blake3_hasher& state() const { return h_; }

 private:
  void update_keyed(const void* data, std::size_t len);
  // Called from the inline members, so that the stack wiped starts where
  // the library's frames started.
  void wipe_if_keyed() {
    if (keyed_) {
      wipe_state();
      wipe_hash_library_frames();
    }
  }
  void wipe_state();

  blake3_hasher h_;
  bool keyed_ = false;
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
