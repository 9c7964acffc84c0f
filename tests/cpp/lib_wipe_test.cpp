// Secrets are zeroed when their scope ends, in every container that holds
// them: texts keep their length, byte vectors lose what lay past a shrink.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/wipe.h"

namespace cw {
namespace {

TEST(Wipe, EveryHolderIsZeroedWhenItsScopeEnds) {
  std::string text = "secret text";
  std::optional<std::string> maybe = std::string("key");
  std::optional<std::string> absent;
  std::uint8_t raw[4] = {1, 2, 3, 4};
  std::vector<std::uint8_t> bytes = {9, 9, 9, 9, 9, 9};
  bytes.resize(2);  // the buffer still holds the other four
  try {
    const WipeOnExit a(text), b(maybe), c(absent), d(raw, sizeof raw), e(bytes);
    throw std::runtime_error("the scope ends by an error");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(text, std::string(11, '\0'));
  EXPECT_EQ(*maybe, std::string(3, '\0'));
  EXPECT_FALSE(absent.has_value());
  for (const std::uint8_t b : raw) EXPECT_EQ(b, 0);
  for (std::size_t i = 0; i < bytes.capacity(); ++i) EXPECT_EQ(bytes.data()[i], 0) << i;
}

}  // namespace
}  // namespace cw
