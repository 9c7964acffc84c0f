// Findings collector: counting, retention and memory accounting.
#include <gtest/gtest.h>

#include <string>

#include "execution/findings.h"
#include "lib/resource.h"

namespace {

cw::Finding finding(std::uint64_t row, std::string message = "m") {
  return cw::Finding{"min", "col", row, std::move(message)};
}

// Only the memory bound varies between tests; the other three limits stay fixed.
cw::ResourceLimits limits(std::uint64_t memory) { return cw::ResourceLimits{memory, 1 << 20, 100, 100}; }

TEST(FindingsCollector, RetentionLimitAndTruncation) {
  // For each retention limit, exactly that many findings fit without truncation; the first
  // constructor argument gives the length of evaluated_columns, here two zeros.
  for (std::uint64_t limit : {0u, 1u, 3u}) {
    cw::FindingsCollector exact(2, limit, std::nullopt);
    for (std::uint64_t i = 0; i < limit; ++i) exact.push_finding(finding(i));
    auto done = exact.finish();
    EXPECT_EQ(done.total, limit);
    EXPECT_FALSE(done.truncated);
    EXPECT_EQ(done.evaluated_columns, (std::vector<std::uint64_t>{0, 0}));

    // One finding more than the limit, plus a count_only call, raises the total by two. For limit
    // 3, four pushes and one count give a total of 5 while 3 are kept.
    cw::FindingsCollector over(0, limit, std::nullopt);
    for (std::uint64_t i = 0; i <= limit; ++i) over.push_finding(finding(i));
    over.count_only();
    auto more = over.finish();
    EXPECT_EQ(more.total, limit + 2);
    EXPECT_TRUE(more.truncated);
    ASSERT_EQ(more.findings.size(), limit);
    for (std::uint64_t i = 0; i < limit; ++i) EXPECT_EQ(more.findings[i].row, i);  // the first ones stay
  }
}

// The first push reserves four 80-byte slots, and the list doubles at the fifth and ninth push.
// After nine findings the root holds 9 * 8 + 320 + 320 + 640 = 1352 bytes; finish releases them,
// but they remain the peak.
TEST(FindingsCollector, ChargesTextsAndListGrowth) {
  cw::AccountChain chain = cw::new_root_account(limits(1 << 20));
  const auto& root = chain.leaf();
  cw::FindingsCollector c(0, 100, chain);
  // column "col" (3) + message (5) = 8 bytes of text per finding.
  std::uint64_t expected = 0;
  for (int i = 0; i < 9; ++i) {
    c.push_finding(finding(i, "abcde"));
    expected += 8;
    if (i == 0) expected += 320;     // room for 4
    if (i == 4) expected += 4 * 80;  // 4 -> 8
    if (i == 8) expected += 8 * 80;  // 8 -> 16
    EXPECT_EQ(root.memory_used(), expected) << i;
  }
  auto done = c.finish();
  EXPECT_EQ(done.findings.size(), 9u);
  EXPECT_EQ(root.memory_used(), 0u);  // released with the collector
  EXPECT_EQ(root.memory_peak(), expected);
}

// A budget of 338 admits the first finding's 8 text bytes plus 320 for four slots, but 328 + 23 =
// 351 does not fit. After a refusal, later findings are only counted, and the parked error can be
// taken just once.
TEST(FindingsCollector, RefusedChargeIsParkedAndStopsRetention) {
  cw::AccountChain chain = cw::new_root_account(limits(330 + 8));
  cw::FindingsCollector c(0, 100, chain);
  c.push_finding(finding(0, "abcde"));               // 328 bytes: granted
  c.push_finding(finding(1, std::string(20, 'x')));  // 23 more: refused
  c.push_finding(finding(2, "a"));                   // counted, dropped, not charged
  EXPECT_EQ(c.retained(), 1u);
  EXPECT_EQ(c.total(), 3u);
  auto err = c.take_pending_error();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), cw::ErrorCode::ResourceLimit);
  EXPECT_EQ(err->requested(), 23u);
  EXPECT_EQ(err->used(), 328u);
  EXPECT_FALSE(c.take_pending_error().has_value());
  // A refused charge never taken is dropped by finish; everything is released.
  c.push_finding(finding(3, std::string(100, 'y')));
  auto done = c.finish();
  EXPECT_EQ(done.total, 4u);
  EXPECT_TRUE(done.truncated);
  EXPECT_EQ(chain.leaf().memory_used(), 0u);
}

}  // namespace
