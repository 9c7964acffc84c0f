// The worker pool: every task runs once, the first error in index order
// wins, and a task may start a parallel step of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "lib/worker_pool.h"

namespace cw {
namespace {

TEST(WorkerPool, RunsEveryTaskExactlyOnce) {
  for (const std::size_t count : {0u, 1u, 2u, 7u, 1000u, 100000u}) {
    std::vector<std::atomic<int>> runs(count);
    parallel_for(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

TEST(WorkerPool, RangesCoverTheWholeInOrderOfTheirIndices) {
  std::vector<int> seen(1003, 0);
  parallel_ranges(seen.size(), 100, [&](std::size_t begin, std::size_t end) {
    EXPECT_EQ(begin % 100, 0u);
    EXPECT_EQ(end, std::min<std::size_t>(begin + 100, seen.size()));
    for (std::size_t i = begin; i < end; ++i) ++seen[i];
  });
  for (int s : seen) ASSERT_EQ(s, 1);
}

TEST(WorkerPool, TheLowestFailedIndexWins) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran{0};
    try {
      parallel_for(64, [&](std::size_t i) {
        ran.fetch_add(1);
        if (i == 5 || i == 17 || i == 63) throw std::runtime_error(std::to_string(i));
      });
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      ASSERT_STREQ(e.what(), "5");
    }
    // Every task below the failed one ran.
    EXPECT_GE(ran.load(), 6);
  }
}

TEST(WorkerPool, NestedStepsFinish) {
  std::atomic<std::uint64_t> sum{0};
  parallel_for(16, [&](std::size_t i) {
    parallel_for(16,
                 [&](std::size_t j) { parallel_for(4, [&](std::size_t k) { sum.fetch_add(i * 64 + j * 4 + k); }); });
  });
  const std::uint64_t n = 16 * 16 * 4;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(WorkerPool, ManyCallersAtOnce) {
  std::vector<std::thread> callers;
  std::atomic<std::uint64_t> total{0};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 200; ++r) parallel_for(9, [&](std::size_t) { total.fetch_add(1); });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 8u * 200u * 9u);
}

TEST(WorkerPool, AForkedChildStartsItsOwnPool) {
  std::atomic<int> warm{0};
  parallel_for(32, [&](std::size_t) { warm.fetch_add(1); });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> runs{0};
    parallel_for(1000, [&](std::size_t) { runs.fetch_add(1); });
    ::_exit(runs.load() == 1000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerPool, ConcurrencyIsAtLeastOneAndAtMostTheProcessors) {
  EXPECT_GE(pool_concurrency(), 1u);
  EXPECT_LE(pool_concurrency(), available_processors());
}

}  // namespace
}  // namespace cw
