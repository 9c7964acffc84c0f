// Counters that stop at the largest value instead of wrapping.
#pragma once

#include <cstdint>

namespace cw {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

}  // namespace cw
