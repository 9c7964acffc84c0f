#include "lib/blake3_many.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace cw {
namespace {

using u32x16 = std::uint32_t __attribute__((vector_size(64)));

constexpr std::size_t kLanes = 16;
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8;
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// The message word that each round feeds in each position: the identity,
// then the permutation applied once more per round.
constexpr std::array<std::array<std::uint8_t, 16>, 7> schedule() {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}
constexpr auto kSchedule = schedule();

// Vectors never cross a function boundary here (as arguments or results
// their passing would depend on the target), hence macros.
#define CW_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define CW_G(a, b, c, d, x, y)           \
  do {                                   \
    v[a] = v[a] + v[b] + (x);            \
    v[d] = CW_ROTR(v[d] ^ v[a], 16);     \
    v[c] = v[c] + v[d];                  \
    v[b] = CW_ROTR(v[b] ^ v[c], 12);     \
    v[a] = v[a] + v[b] + (y);            \
    v[d] = CW_ROTR(v[d] ^ v[a], 8);      \
    v[c] = v[c] + v[d];                  \
    v[b] = CW_ROTR(v[b] ^ v[c], 7);      \
  } while (0)

// One block of each of 16 messages: words[w][lane] is message word w of a
// lane, and only lanes whose `active` is all ones take the result.
__attribute__((target_clones("avx512f", "avx2", "default"))) void compress16(
    u32x16* cv, const std::uint32_t (*words)[kLanes], const std::uint32_t* block_len, const std::uint32_t* flags,
    const std::uint32_t* active) {
  u32x16 m[16];
  std::memcpy(m, words, sizeof m);
  u32x16 v[16];
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) {
    v[8 + i] = u32x16{};
    v[8 + i] += kIv[i];
  }
  v[12] = u32x16{};  // the chunk counter: every message is chunk 0
  v[13] = u32x16{};
  std::memcpy(&v[14], block_len, sizeof v[14]);
  std::memcpy(&v[15], flags, sizeof v[15]);
  for (const auto& s : kSchedule) {
    CW_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    CW_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    CW_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    CW_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    CW_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    CW_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    CW_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    CW_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  u32x16 keep;
  std::memcpy(&keep, active, sizeof keep);
  for (int i = 0; i < 8; ++i) cv[i] = ((v[i] ^ v[i + 8]) & keep) | (cv[i] & ~keep);
}

#undef CW_G
#undef CW_ROTR

// Up to 16 messages of at most one chunk each.
void hash_lanes(const std::uint8_t* const* messages, const std::size_t* lengths, std::size_t n, Digest32* out) {
  std::size_t blocks[kLanes] = {};
  std::size_t most = 0;
  for (std::size_t l = 0; l < n; ++l) {
    blocks[l] = lengths[l] == 0 ? 1 : (lengths[l] + kBlockLen - 1) / kBlockLen;
    most = std::max(most, blocks[l]);
  }
  u32x16 cv[8];
  for (int i = 0; i < 8; ++i) {
    cv[i] = u32x16{};
    cv[i] += kIv[i];
  }
  alignas(64) std::uint32_t words[16][kLanes];
  alignas(64) std::uint32_t block_len[kLanes], flags[kLanes], active[kLanes];
  for (std::size_t b = 0; b < most; ++b) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      if (l >= n || b >= blocks[l]) {
        for (auto& w : words) w[l] = 0;
        block_len[l] = flags[l] = active[l] = 0;
        continue;
      }
      const std::size_t at = b * kBlockLen;
      const std::size_t take = std::min(kBlockLen, lengths[l] - at);
      std::uint8_t block[kBlockLen] = {};
      if (take > 0) std::memcpy(block, messages[l] + at, take);
      for (std::size_t w = 0; w < 16; ++w) std::memcpy(&words[w][l], block + 4 * w, 4);
      block_len[l] = static_cast<std::uint32_t>(take);
      flags[l] = (b == 0 ? kChunkStart : 0) | (b + 1 == blocks[l] ? kChunkEnd | kRoot : 0);
      active[l] = 0xFFFFFFFFu;
    }
    compress16(cv, words, block_len, flags, active);
  }
  alignas(64) std::uint32_t lanes[8][kLanes];
  for (int i = 0; i < 8; ++i) std::memcpy(lanes[i], &cv[i], sizeof cv[i]);
  for (std::size_t l = 0; l < n; ++l) {
    for (int i = 0; i < 8; ++i) std::memcpy(out[l].data() + 4 * i, &lanes[i][l], 4);
  }
}

}  // namespace

void blake3_hash_many_short(const std::uint8_t* const* messages, const std::size_t* lengths, std::size_t count,
                            Digest32* out) {
  const std::uint8_t* group[kLanes];
  std::size_t group_len[kLanes];
  std::size_t group_at[kLanes];
  std::size_t n = 0;
  Digest32 group_out[kLanes];
  auto flush = [&] {
    hash_lanes(group, group_len, n, group_out);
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
