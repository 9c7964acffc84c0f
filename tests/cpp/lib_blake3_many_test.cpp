// Many short messages hashed at once give the digests of the one-message
// hasher, whatever their lengths, their number and their order.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib/blake3_many.h"
#include "lib/digest.h"

namespace cw {
namespace {

// The reference digest comes from the one-message hasher, fed the whole message in one update.
Digest32 one(const std::vector<std::uint8_t>& m) {
  Blake3 h;
  h.update(m.data(), m.size());
  return h.finalize();
}

// Pointers and lengths go in as parallel arrays, and out receives one digest per message in the
// same order.
void check(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<const std::uint8_t*> ptrs;
  std::vector<std::size_t> lens;
  for (const auto& m : messages) {
    ptrs.push_back(m.data());
    lens.push_back(m.size());
  }
  std::vector<Digest32> out(messages.size());
  blake3_hash_many_short(ptrs.data(), lens.data(), messages.size(), out.data());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(to_hex(out[i]), to_hex(one(messages[i]))) << "message " << i << " of length " << lens[i];
  }
}

TEST(Blake3Many, EveryLengthUpToBeyondOneChunk) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::uint8_t>> messages;
  // Each length from 0 through 1100 occurs once, crossing the 1024-byte chunk size.
  for (std::size_t len = 0; len <= 1100; ++len) {
    std::vector<std::uint8_t> m(len);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    messages.push_back(std::move(m));
  }
  check(messages);
}

TEST(Blake3Many, MixedLengthsInAnyNumber) {
  std::mt19937 rng(9);
  // The counts include zero, one and values on both sides of 16 and 32.
  for (std::size_t count : {0, 1, 15, 16, 17, 33, 100}) {
    std::vector<std::vector<std::uint8_t>> messages;
    for (std::size_t i = 0; i < count; ++i) {
      // Messages with i % 7 == 0 may run to 2999 bytes, and the others stay under 300, so long and
      // short lengths mix in one call.
      std::vector<std::uint8_t> m(rng() % (i % 7 == 0 ? 3000 : 300));
      for (auto& b : m) b = static_cast<std::uint8_t>(rng());
      messages.push_back(std::move(m));
    }
    check(messages);
  }
}

TEST(Blake3Many, KnownDigestOfTheEmptyMessage) {
  // A null pointer with length zero must be taken as the empty message, and the result is checked
  // against a fixed hex digest.
  const std::uint8_t* none = nullptr;
  const std::size_t zero = 0;
  Digest32 out;
  blake3_hash_many_short(&none, &zero, 1, &out);
  EXPECT_EQ(to_hex(out), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace cw
