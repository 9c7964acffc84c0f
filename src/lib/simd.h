// Run-time choice of the instruction-set level of the hot loops.
//
// The shipped module is built for baseline x86-64 (and aarch64). The hot
// loops (column and row kernels, validity counts, fingerprint staging, the
// exact-state sort) are compiled once per level from one source each, see
// lib/simd_foreach.inc, and the level is chosen once, when the module is
// loaded, from what the CPU reports. The environment variable
// CORBELWICK_SIMD caps it ("baseline", "avx2" or "avx512"), so that the
// test suite can run every variant on one machine; any other value caps at
// baseline. Other processors always run the baseline copy.
#pragma once

#include <cstdint>

namespace cw {

enum class SimdLevel : std::uint8_t {
  Baseline = 0,  // x86-64 (SSE2), or any other processor
  Avx2 = 1,      // x86-64-v3: AVX2, BMI1/2, FMA, LZCNT, POPCNT, MOVBE, F16C
  Avx512 = 2,    // x86-64-v4: v3 plus AVX-512 F, VL, BW, DQ, CD
};

// The level in use; decided at the first call (the module makes that call
// when it is loaded) and fixed for the life of the process.
SimdLevel simd_level();

// "baseline", "avx2" or "avx512".
const char* simd_level_name(SimdLevel level);

// The best level this CPU supports, capped by `cap` (the text of
// CORBELWICK_SIMD; null for no cap). What simd_level() returns is this with
// the environment's cap.
SimdLevel choose_simd_level(const char* cap);

// One of three implementations by the level in use.
template <typename T>
T simd_pick(T baseline, T avx2, T avx512) {
  switch (simd_level()) {
    case SimdLevel::Avx512: return avx512;
    case SimdLevel::Avx2: return avx2;
    case SimdLevel::Baseline: break;
  }
  return baseline;
}

}  // namespace cw
