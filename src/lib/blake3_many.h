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
// depends on its bytes and its position alone. Stretches of a stream whose
// positions are known can thus be hashed on different threads and their
// subtrees' chaining values merged into the hasher in stream order,
// exactly as the hasher would have merged them itself.
//
// Every digest is exactly that of Blake3 (lib/digest.h) fed the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// A stretch of one stream, whose whole chunks were hashed apart from the
// stream's hasher into the chaining values of aligned subtrees.
struct Blake3Stretch {
  struct Subtree {
    std::uint64_t chunk = 0;  // index of its first chunk in the stream
    std::uint8_t cv[32] = {};
  };
  std::uint64_t position = 0;  // stream offset of the stretch's first byte
  std::size_t size = 0;        // bytes of the stretch
  std::size_t head = 0;        // bytes before its first subtree
  std::size_t covered = 0;     // bytes of its subtrees, which follow the head
  std::vector<Subtree> subtrees;
};

// The bytes fed to `h` so far.
std::uint64_t blake3_position(const Blake3& h);

// Hashes the stretch made of `runs`, which will stand at stream offset
// `position` of a hasher set up as `like` (plain or keyed): every whole
// chunk of it but the one holding its last byte, as few aligned subtrees
// as there can be. Reads `like` only, so that stretches of one stream can be
// hashed on several threads at once.
void blake3_hash_stretch(const Blake3& like, const ByteRun* runs, std::size_t count, std::uint64_t position,
                         Blake3Stretch& out);

// A stretch as it was hashed: its runs and what blake3_hash_stretch made
// of them.
struct Blake3StretchRef {
  const ByteRun* runs = nullptr;
  std::size_t count = 0;
  const Blake3Stretch* stretch = nullptr;
};

// Feeds `h` stretches that follow one another in its stream, the first at
// the offset `h` has reached: the bytes before the first subtree and after
// the last go through update(), the whole chunks between the stretches'
// subtrees are hashed side by side, and every chaining value is merged as
// the hasher would merge it. The hasher ends as update() of every run
// would leave it.
void blake3_merge_stretches(Blake3& h, const Blake3StretchRef* stretches, std::size_t count);

}  // namespace cw
