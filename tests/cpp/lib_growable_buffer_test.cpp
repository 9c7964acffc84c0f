// A growable buffer keeps its elements through every growth and shrink,
// on the heap and as a mapping, and a mapping gives its pages back to the
// system as it shrinks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "lib/growable_buffer.h"

namespace cw {
namespace {

void fill(GrowableBuffer<std::uint32_t>& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) b[i] = static_cast<std::uint32_t>(i * 2654435761u);
}

void expect_filled(const GrowableBuffer<std::uint32_t>& b, std::size_t to) {
  for (std::size_t i = 0; i < to; ++i) {
    ASSERT_EQ(b[i], static_cast<std::uint32_t>(i * 2654435761u)) << i;
  }
}

// Sizes on the heap and past the size where a block becomes a mapping,
// shrinking to either and growing back, with blocks mapped from the first
// on or not.
TEST(GrowableBuffer, ElementsSurviveEveryGrowthAndShrink) {
  const std::size_t steps[] = {10, 5000, 200000, 3, 70000, 1000000, 40, 16, 300000};
  for (const bool mapped_from_start : {false, true}) {
    GrowableBuffer<std::uint32_t> b;
    if (mapped_from_start) b.map_blocks();
    std::size_t held = 0;
    for (const std::size_t n : steps) {
      if (n > held) {
        b.resize(n);
        fill(b, held, n);
        EXPECT_EQ(b.capacity(), n);
      } else {
        b.resize(n);
        ASSERT_TRUE(b.shrink_to(n));
        EXPECT_EQ(b.capacity(), n);
      }
      held = n;
      expect_filled(b, held);
    }
    // Never below what it holds; to nothing once emptied.
    EXPECT_TRUE(b.shrink_to(1));
    EXPECT_EQ(b.capacity(), held);
    b.clear();
    EXPECT_TRUE(b.shrink_to(0));
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
    b.resize(100);
    fill(b, 0, 100);
    expect_filled(b, 100);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(GrowableBuffer, AMappingGivesItsPagesBackAsItShrinks) {
  constexpr std::size_t kBytes = 64 << 20;
  GrowableBuffer<std::uint8_t> b(kBytes);
  for (std::size_t i = 0; i < kBytes; i += 4096) b[i] = 1;
  const std::size_t full = resident_bytes();
  b.resize(100000);
  ASSERT_TRUE(b.shrink_to(100000));
  EXPECT_LT(resident_bytes() + (60 << 20), full);
  // Still a mapping: it grows again in place of a copy, its elements kept.
  b.resize(kBytes);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[4096], 1);
}
#endif

}  // namespace
}  // namespace cw
