// The worker pool: every task runs once, the first error in index order
// wins, and a task may start a parallel step of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error.h"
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

// A figure of /proc/self/status ("VmSize:" in kB, "Threads:"), or -1.
long status_figure(const char* name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, n) == 0) value = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return value;
}

// Run in a process of its own whose pool has not started, under an
// address-space limit with room for the stacks of `room` threads: every
// task runs once, the lowest failed index wins and nested steps finish.
// Exits with the number of threads the pool started, or 100 and more when
// a check fails.
[[noreturn]] void run_steps_with_room_for(std::size_t room, std::size_t stack_bytes) {
  std::vector<std::atomic<int>> runs(10000);
  const long vm_kb = status_figure("VmSize:");
  // Room for the stacks and their guard pages, and a little for the
  // pool's own objects: not for one stack more.
  const rlim_t limit = static_cast<rlim_t>(vm_kb) * 1024 + room * (stack_bytes + (64 << 10)) + (1 << 20);
  const rlimit capped{limit, limit};
  if (vm_kb <= 0 || ::setrlimit(RLIMIT_AS, &capped) != 0) ::_exit(100);
  const long threads_before = status_figure("Threads:");
  parallel_for(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
  for (const auto& r : runs) {
    if (r.load() != 1) ::_exit(101);
  }
  try {
    parallel_for(64, [&](std::size_t i) {
      if (i == 5 || i == 17 || i == 63) throw std::runtime_error(i == 5 ? "5" : "later");
    });
    ::_exit(102);
  } catch (const std::runtime_error& e) {
    if (std::strcmp(e.what(), "5") != 0) ::_exit(103);
  }
  std::atomic<std::uint64_t> sum{0};
  parallel_for(8, [&](std::size_t i) { parallel_for(8, [&](std::size_t j) { sum.fetch_add(i * 8 + j); }); });
  if (sum.load() != 64 * 63 / 2) ::_exit(104);
  ::_exit(static_cast<int>(status_figure("Threads:") - threads_before));
}

TEST(WorkerPool, WorksWithTheThreadsThatCouldStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need address space of their own";
#endif
  const std::size_t wanted = pool_concurrency() - 1;
  if (wanted < 2) GTEST_SKIP() << "a pool of one thread or none";
  pthread_attr_t attr;
  std::size_t stack_bytes = 0;
  ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
  ASSERT_EQ(::pthread_attr_getstacksize(&attr, &stack_bytes), 0);
  ::pthread_attr_destroy(&attr);
  // Each case in a new process (not a bare fork, whose child could reuse
  // the stacks of threads this one had, without mapping any).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, wanted - 1}) {
    EXPECT_EXIT(run_steps_with_room_for(room, stack_bytes), testing::ExitedWithCode(static_cast<int>(room)), "")
        << "room for " << room << " threads";
  }
  GTEST_FLAG_SET(death_test_style, style);
}

// A thread ended inside a task (pthread_exit: what the interpreter does to
// a daemon thread that wants the GIL back at its exit) unwinds through the
// pool: the process goes on, the step is failed rather than finished as if
// the task had run, and no helper is left working on a step whose caller's
// stack is gone.
TEST(WorkerPool, APoolThreadEndedInsideATaskFailsTheStep) {
  if (pool_concurrency() < 2) GTEST_SKIP() << "no pool thread";
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ended{false};
  try {
    parallel_for(256, [&](std::size_t) {
      if (std::this_thread::get_id() != caller && !ended.exchange(true)) ::pthread_exit(nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    FAIL() << "the step finished";
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "a worker thread of the pool was ended inside a task");
  }
  EXPECT_TRUE(ended.load());
  // The pool works on with the threads it has left.
  std::vector<std::atomic<int>> runs(1000);
  parallel_for(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
  for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(WorkerPool, ACallerEndedInsideItsTaskWaitsForItsHelpers) {
  std::atomic<int> started{0}, finished{0};
  std::thread caller([&] {
    const std::thread::id self = std::this_thread::get_id();
    parallel_for(256, [&](std::size_t i) {
      started.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (std::this_thread::get_id() == self && i > 0) ::pthread_exit(nullptr);
      finished.fetch_add(1);
    });
    ADD_FAILURE() << "the step finished";
  });
  caller.join();
  // Every task that started on a helper finished before the caller's
  // thread (and the step on its stack) was gone; the caller's own did not.
  EXPECT_EQ(finished.load(), started.load() - 1);
}

TEST(WorkerPool, ConcurrencyIsAtLeastOneAndAtMostTheProcessors) {
  EXPECT_GE(pool_concurrency(), 1u);
  EXPECT_LE(pool_concurrency(), available_processors());
}

}  // namespace
}  // namespace cw
