// Plain BLAKE3 digests (32 bytes) of many short messages at once.
//
// Hashing a message of a few hundred bytes costs one compression per
// 64-byte block plus the hasher's own set-up, and a lone compression leaves
// the vector units mostly idle. Messages of up to one chunk (1024 bytes)
// are therefore hashed sixteen at a time, one message per vector lane;
// longer ones go through the ordinary hasher. The digests are exactly those
// of Blake3 (lib/digest.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/digest.h"

namespace cw {

// out[i] = BLAKE3(messages[i][0 .. lengths[i])) for i < count.
void blake3_hash_many_short(const std::uint8_t* const* messages, const std::size_t* lengths, std::size_t count,
                            Digest32* out);

}  // namespace cw
