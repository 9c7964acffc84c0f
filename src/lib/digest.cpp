#include "lib/digest.h"

#include <algorithm>

#include "lib/wipe.h"

namespace cw {

namespace {

// Room for the deepest frames the hash library makes for a keyed hasher
// fed at most one chunk at a time (a chunk's compression, the merge of the
// chaining values of finished chunks, the output of the root: about 1 KiB
// in all), and for a few frames of ours between the hasher's owner and the
// calls, with a wide margin.
constexpr std::size_t kLibraryFrameBytes = 8192;

// One chunk: the library hashes a longer input as subtrees, in recursive
// frames whose depth grows with the input.
constexpr std::size_t kChunkLen = 1024;

}  // namespace

[[gnu::noinline]] void wipe_hash_library_frames() {
  unsigned char area[kLibraryFrameBytes];
  wipe_bytes(area, sizeof area);
  // The area is used, so that it stays on this frame.
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

void Blake3::update_keyed(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    const std::size_t n = std::min(len, kChunkLen);
    blake3_hasher_update(&h_, p, n);
    p += n;
    len -= n;
  }
}

void Blake3::wipe_state() { wipe_bytes(&h_, sizeof h_); }

}  // namespace cw
