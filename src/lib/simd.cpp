#include "lib/simd.h"

#include <cstdlib>
#include <cstring>

namespace cw {

namespace {

SimdLevel cpu_level() {
#if defined(__x86_64__) || defined(_M_X64)
  __builtin_cpu_init();
  const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                  __builtin_cpu_supports("fma") && __builtin_cpu_supports("popcnt") &&
                  __builtin_cpu_supports("movbe") && __builtin_cpu_supports("f16c");
  if (!v3) return SimdLevel::Baseline;
  const bool v4 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                  __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                  __builtin_cpu_supports("avx512cd");
  return v4 ? SimdLevel::Avx512 : SimdLevel::Avx2;
#else
  return SimdLevel::Baseline;
#endif
}

}  // namespace

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Baseline: return "baseline";
    case SimdLevel::Avx2: return "avx2";
    case SimdLevel::Avx512: return "avx512";
  }
  return "baseline";
}

SimdLevel choose_simd_level(const char* cap) {
  const SimdLevel best = cpu_level();
  if (cap == nullptr || *cap == '\0') return best;
  SimdLevel limit = SimdLevel::Baseline;
  if (std::strcmp(cap, "avx512") == 0)
    limit = SimdLevel::Avx512;
  else if (std::strcmp(cap, "avx2") == 0)
    limit = SimdLevel::Avx2;
  return static_cast<std::uint8_t>(limit) < static_cast<std::uint8_t>(best) ? limit : best;
}

SimdLevel simd_level() {
  static const SimdLevel level = choose_simd_level(std::getenv("CORBELWICK_SIMD"));
  return level;
}

}  // namespace cw
