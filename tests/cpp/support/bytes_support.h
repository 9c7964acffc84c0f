// Shared helpers of the tests that build or damage byte layouts: bytes
// from numbers, little-endian integers, whole files read and written, and
// BLAKE3 digests taken by the C library itself (not the engine's hasher).
#pragma once

#include <blake3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "lib/digest.h"

namespace cw::testing_support {

// One byte per number, in order.
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The eight little-endian bytes of `v`.
inline std::string u64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content with `content`.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline Digest32 blake3_of(const std::string& content) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, content.data(), content.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace cw::testing_support
