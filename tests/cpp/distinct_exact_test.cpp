#include <gtest/gtest.h>

#include "distinct/exact.h"
#include "support/resource_standin.h"

namespace cw {
namespace {

TEST(Smoke, Builds) {
  auto chain = new_root_account(ResourceLimits{1 << 26, 1 << 26, 0, 10});
  ExactState s = new_exact_state(ExactValueKind::Signed, chain, std::nullopt, std::nullopt, CancelFlag());
  s.insert_signed(4, 10);
  s.insert_signed(4, 11);
  ExactSummary sum = finish_exact_state(std::move(s));
  EXPECT_EQ(sum.distinct_count, 1u);
}

}  // namespace
}  // namespace cw
