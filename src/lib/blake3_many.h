// BLAKE3 of many messages at once, and of long streams on every core.
//
// Hashing a message of a few hundred bytes costs one compression per
// 64-byte block plus the hasher's own set-up, and a lone compression leaves
// the vector units mostly idle. Messages of up to one chunk (1024 bytes)
// are therefore hashed sixteen at a time, one message per vector lane;
// longer ones go through the ordinary hasher.
//
// A long stream is a tree of 1 KiB chunks: every run of 2^k chunks that
// starts at a multiple of 2^k chunks is a subtree whose chaining value
// depends on its bytes and its position alone. Such subtrees are hashed
// on the worker pool and their chaining values merged into the hasher in
// stream order, exactly as the hasher would have merged them itself.
//
// Every digest is exactly that of Blake3 (lib/digest.h) fed the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/digest.h"

namespace cw {

// out[i] = BLAKE3(messages[i][0 .. lengths[i])) for i < count.
void blake3_hash_many_short(const std::uint8_t* const* messages, const std::size_t* lengths, std::size_t count,
                            Digest32* out);

// Bytes of a stream that lie together in memory.
struct ByteRun {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The next bytes of one hasher's stream: `count` runs, in order.
struct Blake3Feed {
  Blake3* hasher = nullptr;
  const ByteRun* runs = nullptr;
  std::size_t count = 0;
};

// Feeds every hasher its runs, leaving it as update() of each run in turn
// would (plain or keyed). Whole subtrees of the feeds are hashed in one
// parallel step when they add up to enough bytes to pay for it, on the
// calling thread otherwise. Each hasher appears in at most one feed.
void blake3_update_feeds(const Blake3Feed* feeds, std::size_t count);

}  // namespace cw
