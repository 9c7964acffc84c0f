/*
 * Picks the hot loops' instruction-set level once per process: the CPU's best x86-64 level,
 * lowered to a level named in CORBELWICK_SIMD but never raised by it, or baseline with a warning
 * text when the variable names no level.
 */
#include "lib/simd.h"

#include <string_view>

#include "lib/environment.h"
#include "lib/text.h"

namespace cw {

namespace {

SimdLevel cpu_level() {
#if defined(__x86_64__) || defined(_M_X64)
  __builtin_cpu_init();
  const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                  __builtin_cpu_supports("fma") && __builtin_cpu_supports("popcnt") &&
                  __builtin_cpu_supports("movbe") && __builtin_cpu_supports("f16c");
  // Avx512 is considered only when every v3 feature is present, so the levels nest.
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

namespace {

struct SimdChoice {
  SimdLevel level;
  std::string problem;
};

// The best level this CPU supports, capped by CORBELWICK_SIMD.
SimdChoice choose_simd_level() {
  const SimdLevel best = cpu_level();
  const EnvironmentSetting cap = read_environment("CORBELWICK_SIMD");
  if (!cap.given()) return {best, {}};
  for (SimdLevel limit : {SimdLevel::Baseline, SimdLevel::Avx2, SimdLevel::Avx512}) {
    const std::string_view name = simd_level_name(limit);
    // The equal length turns the case-insensitive prefix test into a whole-name match; e.g. "AVX2"
    // picks avx2, "avx" matches none.
    if (cap.value.size() == name.size() && text::starts_with_ignoring_case(cap.value, 0, name)) {
      // A cap above what the CPU supports has no effect: avx512 on an avx2 machine stays avx2.
      return {static_cast<std::uint8_t>(limit) < static_cast<std::uint8_t>(best) ? limit : best, {}};
    }
  }
  return {SimdLevel::Baseline, environment_problem(cap, "baseline, avx2 or avx512 (in any letter case)",
                                                   "baseline, the most cautious level")};
}

const SimdChoice& simd_choice() {
  // The function-local static fixes the choice at the first call and is initialized once even
  // under concurrent first calls.
  static const SimdChoice choice = choose_simd_level();
  return choice;
}

}  // namespace

SimdLevel simd_level() { return simd_choice().level; }

const std::string& simd_environment_problem() { return simd_choice().problem; }

}  // namespace cw
