// Run-time choice of the instruction-set level of the hot loops.
//
// The shipped module is built for baseline x86-64 (and aarch64). The hot
// loops (column and row kernels, validity counts, fingerprint staging, the
// exact-state sort) are compiled once per level from one source each, see
// lib/simd_foreach.inc, and the level is chosen once, when the module is
// loaded, from what the CPU reports. The environment variable
// CORBELWICK_SIMD caps it ("baseline", "avx2" or "avx512", in any letter
// case, white space around the name ignored), so that the test suite can
// run every variant on one machine. Any other value caps at baseline: a cap
// the user set but that cannot be read is taken as the most cautious one,
// which costs speed only (every level gives the same results), rather than
// ignored, which could run the very instructions it was meant to keep out;
// the module warns about such a value when it is loaded. Other processors
// always run the baseline copy.
#pragma once

#include <cstdint>
#include <string>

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

// What is wrong with CORBELWICK_SIMD, for a warning: empty when it is
// unset, blank or names a level. Fixes the level as simd_level() does.
const std::string& simd_environment_problem();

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
