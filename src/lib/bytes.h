// Little-endian integers in byte buffers: the framing of every hash input,
// key, cell encoding and spill file of the engine. Stores and loads are
// unaligned; the host order is little-endian on every platform this module
// builds for, so they are plain copies.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "integers are stored as little-endian bytes");

namespace cw {

template <typename T>
inline void store_le(void* p, T v) {
  static_assert(std::is_integral_v<T>);
  std::memcpy(p, &v, sizeof v);
}

template <typename T>
inline T load_le(const void* p) {
  static_assert(std::is_integral_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void append_u64_le(std::string& out, std::uint64_t v) {
  char b[8];
  store_le(b, v);
  out.append(b, 8);
}

// Length-prefixed bytes: the u64 little-endian length, then the bytes.
inline void append_framed(std::string& out, std::string_view bytes) {
  append_u64_le(out, bytes.size());
  out.append(bytes);
}

}  // namespace cw
