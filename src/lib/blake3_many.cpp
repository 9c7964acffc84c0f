#include "lib/blake3_many.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/simd.h"

namespace cw {

#define CW_SIMD_BODY "lib/blake3_many_simd.inc"
#include "lib/simd_foreach.inc"

namespace {

using LanesFn = void (*)(const std::uint8_t* const*, const std::size_t*, std::size_t, Digest32*);

// Chosen once, when the module is loaded.
const LanesFn kHashLanes =
    simd_pick(&simd_baseline::hash_short_lanes, &simd_avx2::hash_short_lanes, &simd_avx512::hash_short_lanes);

constexpr std::size_t kLanes = 16;
constexpr std::size_t kChunkLen = 1024;

}  // namespace

void blake3_hash_many_short(const std::uint8_t* const* messages, const std::size_t* lengths, std::size_t count,
                            Digest32* out) {
  const std::uint8_t* group[kLanes];
  std::size_t group_len[kLanes];
  std::size_t group_at[kLanes];
  std::size_t n = 0;
  Digest32 group_out[kLanes];
  auto flush = [&] {
    kHashLanes(group, group_len, n, group_out);
    for (std::size_t l = 0; l < n; ++l) out[group_at[l]] = group_out[l];
    n = 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (lengths[i] > kChunkLen) {
      Blake3 h;
      h.update(messages[i], lengths[i]);
      out[i] = h.finalize();
      continue;
    }
    group[n] = messages[i];
    group_len[n] = lengths[i];
    group_at[n] = i;
    if (++n == kLanes) flush();
  }
  if (n > 0) flush();
}

}  // namespace cw
