/*
 * Exercises the resource accounts. A chain runs from a root account to a leaf; reserve_resource
 * charges every account on the chain and refuses with a ResourceLimit error carrying the refusing
 * account's figures. A ResourceReservation gives its amount back when released, moved over or
 * destroyed, and keeps the accounts alive while it holds them. ChunkedReservation sits on a chain
 * and reserves temporary storage or diff partition memory in chunks. Peaks only rise, a refusal
 * undoes any charge already made on the chain, and sums past 64 bits are refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "lib/resource.h"

namespace cw {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Only the memory and temporary storage limits vary; the record and sample limits stay fixed
// because no case here reads them.
ResourceLimits limits(std::uint64_t memory, std::uint64_t temp) { return ResourceLimits{memory, temp, 100000, 100}; }

// Runs f, which must throw a resource-limit error with these figures.
template <class F>
void expect_refused(F&& f, const char* resource, std::uint64_t requested, std::uint64_t used, std::uint64_t limit) {
  // The figures checked are those of the account that refused, which in a chain need not be the
  // leaf, as the child cases below show.
  try {
    f();
    ADD_FAILURE() << "not refused";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
    EXPECT_STREQ(e.resource(), resource);
    EXPECT_EQ(e.requested(), requested);
    EXPECT_EQ(e.used(), used);
    EXPECT_EQ(e.limit(), limit);
  }
}

TEST(ResourceAccounts, RootLimitUseAndPeak) {
  // A root chain holds a single account whose limits are the ResourceLimits given.
  AccountChain root = new_root_account(limits(100, 50));
  EXPECT_EQ(root.accounts->size(), 1u);
  EXPECT_EQ(root.leaf().memory_limit(), 100u);
  EXPECT_EQ(root.leaf().temp_limit(), 50u);
  EXPECT_EQ(root.limits, limits(100, 50));
  {
    ResourceReservation full = reserve_resource(root.accounts, 100, ResourceKind::Memory);
    EXPECT_EQ(root.leaf().memory_used(), 100u);
    EXPECT_EQ(root.leaf().memory_peak(), 100u);
    // Refused with 100 used and a limit of 100, because 100 + 1 > 100.
    expect_refused([&] { reserve_resource(root.accounts, 1, ResourceKind::Memory); }, "memory", 1, 100, 100);
    try {
      reserve_resource(root.accounts, 1, ResourceKind::Memory);
    } catch (const EngineError& e) {
      EXPECT_EQ(e.display(), "Resource limit exceeded for memory: requested 1 with 100 used and 100 allowed");
    }
    // Zero always succeeds, even on a full account; the kinds are separate.
    EXPECT_NO_THROW(reserve_resource(root.accounts, 0, ResourceKind::Memory));
    // Temporary storage is counted apart from memory, so 50 fits even though memory is full.
    ResourceReservation temp = reserve_resource(root.accounts, 50, ResourceKind::TemporaryStorage);
    EXPECT_EQ(root.leaf().temp_used(), 50u);
    expect_refused([&] { reserve_resource(root.accounts, 7, ResourceKind::TemporaryStorage); }, "temporary storage", 7,
                   50, 50);
  }
  // Leaving the block destroyed full and temp, which gave their amounts back, while the peaks
  // stay.
  EXPECT_EQ(root.leaf().memory_used(), 0u);
  EXPECT_EQ(root.leaf().temp_used(), 0u);
  EXPECT_EQ(root.leaf().memory_peak(), 100u);  // peaks never fall
  EXPECT_EQ(root.leaf().temp_peak(), 50u);
}

TEST(ResourceAccounts, ChildrenAreBoundByEveryAncestor) {
  AccountChain root = new_root_account(limits(100, 100));
  // The child's limits of 1000 are its own; the root's 100 still bounds every charge made through
  // the child.
  AccountChain big = new_child_account(root, 1000, 1000);
  EXPECT_EQ(big.accounts->size(), 2u);
  EXPECT_EQ(big.accounts->front(), root.accounts->front());  // shared, not copied
  EXPECT_EQ(big.limits, root.limits);                        // the root's limits travel along
  // A child's own larger limit does not lift the root's.
  expect_refused([&] { reserve_resource(big.accounts, 200, ResourceKind::Memory); }, "memory", 200, 0, 100);
  // The root refused with 0 used there, so the child's own charge was undone as well.
  EXPECT_EQ(big.leaf().memory_used(), 0u);

  // Two children share what the root allows.
  AccountChain a = new_child_account(root, 1000, 0);
  AccountChain b = new_child_account(root, 1000, 0);
  ResourceReservation r60 = reserve_resource(a.accounts, 60, ResourceKind::Memory);
  // b alone has used 0, but the root holds a's 60, so 60 + 41 = 101 > 100 and the root refuses
  // with its own figures.
  expect_refused([&] { reserve_resource(b.accounts, 41, ResourceKind::Memory); }, "memory", 41, 60, 100);
  ResourceReservation r40 = reserve_resource(b.accounts, 40, ResourceKind::Memory);
  // The root sees the sum of both children, while each child sees only its own share.
  EXPECT_EQ(root.leaf().memory_used(), 100u);
  EXPECT_EQ(a.leaf().memory_used(), 60u);
  EXPECT_EQ(b.leaf().memory_used(), 40u);

  // A child with no temporary storage refuses any but zero.
  EXPECT_NO_THROW(reserve_resource(a.accounts, 0, ResourceKind::TemporaryStorage));
  // A limit of zero refuses any positive amount, reported as 0 used against a limit of 0.
  expect_refused([&] { reserve_resource(a.accounts, 1, ResourceKind::TemporaryStorage); }, "temporary storage", 1, 0,
                 0);
}

TEST(ResourceAccounts, RefusalBelowTheRootUndoesTheRootCharge) {
  AccountChain root = new_root_account(limits(1000, 0));
  AccountChain mid = new_child_account(root, 500, 0);
  AccountChain leaf = new_child_account(mid, 10, 0);
  ResourceReservation held = reserve_resource(mid.accounts, 30, ResourceKind::Memory);
  // The leaf refuses because 20 > 10. Any charge already made on root or mid for this request is
  // taken back, so both stay at 30.
  expect_refused([&] { reserve_resource(leaf.accounts, 20, ResourceKind::Memory); }, "memory", 20, 0, 10);
  EXPECT_EQ(root.leaf().memory_used(), 30u);
  EXPECT_EQ(mid.leaf().memory_used(), 30u);
  EXPECT_EQ(root.leaf().memory_peak(), 30u);  // a refused walk raises no peak
  EXPECT_EQ(leaf.leaf().memory_peak(), 0u);
  ResourceReservation ok = reserve_resource(leaf.accounts, 10, ResourceKind::Memory);
  EXPECT_EQ(root.leaf().memory_used(), 40u);
  EXPECT_EQ(leaf.leaf().memory_peak(), 10u);
}

TEST(ResourceAccounts, OverflowIsRefusedNotWrapped) {
  AccountChain root = new_root_account(limits(kMax, kMax));
  ResourceReservation some = reserve_resource(root.accounts, 10, ResourceKind::Memory);
  // 10 + (kMax - 5) does not fit in 64 bits, and the sum is refused rather than wrapping to a
  // small value that would pass.
  expect_refused([&] { reserve_resource(root.accounts, kMax - 5, ResourceKind::Memory); }, "memory", kMax - 5, 10,
                 kMax);
  EXPECT_EQ(root.leaf().memory_used(), 10u);
  // 10 + (kMax - 10) is exactly kMax, which fits and is granted.
  ResourceReservation rest = reserve_resource(root.accounts, kMax - 10, ResourceKind::Memory);
  EXPECT_EQ(root.leaf().memory_used(), kMax);
  EXPECT_EQ(root.leaf().memory_peak(), kMax);
}

TEST(ResourceAccounts, ReservationOwnershipAndLifetime) {
  ResourceReservation outlives;
  const ResourceAccount* root_account = nullptr;
  std::weak_ptr<ResourceAccount> watch;
  {
    AccountChain root = new_root_account(limits(100, 0));
    // A raw pointer to the root account, usable after the chain is gone only because outlives
    // still holds the account.
    root_account = &root.leaf();
    watch = root.accounts->front();
    ResourceReservation a = reserve_resource(root.accounts, 30, ResourceKind::Memory);
    ResourceReservation b = std::move(a);  // moved-from gives nothing back
    EXPECT_EQ(a.amount(), 0u);
    EXPECT_EQ(root.leaf().memory_used(), 30u);
    ResourceReservation c = reserve_resource(root.accounts, 20, ResourceKind::Memory);
    b = std::move(c);  // assignment gives back what b held
    EXPECT_EQ(root.leaf().memory_used(), 20u);
    b.release();
    b.release();  // a second release is a no-op
    EXPECT_EQ(root.leaf().memory_used(), 0u);
    // Assigning a fresh reservation to the outer, empty one carries shared ownership of the
    // accounts out of the block.
    outlives = reserve_resource(root.accounts, 5, ResourceKind::Memory);
  }
  // The reservation keeps its accounts alive after the chain is gone.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(root_account->memory_used(), 5u);
  outlives.release();
  // Releasing also drops the reservation's hold on the accounts, and with no chain left the root
  // account is freed.
  EXPECT_TRUE(watch.expired());
}

TEST(ResourceAccounts, ChunkedTemporaryStorage) {
  AccountChain root = new_root_account(limits(0, 5 * kMiB));
  {
    ChunkedReservation t(root);
    // The first request of 10 bytes rounds up to a whole 1 MiB chunk.
    t.reserve_temp_storage_chunked(10);
    EXPECT_EQ(t.reserved(), kMiB);
    EXPECT_EQ(root.leaf().temp_used(), kMiB);
    // 10 + (1 MiB - 10) = 1 MiB used, still within the chunk already held, so nothing more is
    // charged.
    t.reserve_temp_storage_chunked(kMiB - 10);  // still within the first chunk
    EXPECT_EQ(t.reserved(), kMiB);
    t.reserve_temp_storage_chunked(3 * kMiB + 10);  // used = 4 MiB + 10
    EXPECT_EQ(t.used(), 4 * kMiB + 10);
    EXPECT_EQ(t.reserved(), 4 * kMiB + 10);  // one chunk of 3 MiB + 10
    // Use would reach 6 MiB + 10, but only 5 MiB fit the account. The lines after show the tracker
    // counting the request as used and holding all 5 MiB the account allows, which is why the
    // error reports 5 MiB used.
    expect_refused([&] { t.reserve_temp_storage_chunked(2 * kMiB); }, "temporary storage", 2 * kMiB, 5 * kMiB,
                   5 * kMiB);
    EXPECT_EQ(t.used(), 6 * kMiB + 10);
    EXPECT_EQ(t.reserved(), 5 * kMiB);
    EXPECT_EQ(root.leaf().temp_used(), 5 * kMiB);
    // Used overflowing 64 bits leaves the tracker as it was.
    expect_refused([&] { t.reserve_temp_storage_chunked(kMax); }, "temporary storage", kMax, 6 * kMiB + 10, 5 * kMiB);
    EXPECT_EQ(t.used(), 6 * kMiB + 10);
  }
  EXPECT_EQ(root.leaf().temp_used(), 0u);  // the tracker gave everything back
  EXPECT_EQ(root.leaf().temp_peak(), 5 * kMiB);
}

TEST(ResourceAccounts, ChunkedDiffPartitionMemory) {
  {
    AccountChain root = new_root_account(limits(0, 0));
    ChunkedReservation m(root);
    // With a memory limit of zero, zero bytes still pass, while 7 is refused under the tracker's
    // own name.
    EXPECT_NO_THROW(m.reserve_diff_partition_memory(0));
    expect_refused([&] { m.reserve_diff_partition_memory(7); }, "diff partition memory", 7, 0, 0);
  }
  {
    // The tracker's limit comes from the chain's ResourceLimits; a smaller
    // account on the chain refuses with its own name and figures.
    AccountChain root = new_root_account(limits(10 * kMiB, 0));
    AccountChain child = new_child_account(root, kMiB / 2, 0);
    ChunkedReservation m(child);
    // A request of 1 asks the chain for a whole 1 MiB chunk. The child's half MiB refuses it,
    // reported as memory with the chunk as the request, and nothing stays reserved.
    expect_refused([&] { m.reserve_diff_partition_memory(1); }, "memory", kMiB, 0, kMiB / 2);
    EXPECT_EQ(m.reserved(), 0u);
    EXPECT_EQ(root.leaf().memory_used(), 0u);
  }
  {
    AccountChain root = new_root_account(limits(kMiB + 100, 0));
    ChunkedReservation m(root);
    m.reserve_diff_partition_memory(kMiB + 1);  // more than a chunk at once: exactly what is needed
    EXPECT_EQ(m.reserved(), kMiB + 1);
    // A full chunk would pass kMiB + 100, so the reservation is capped at the limit: 99 more
    // rather than a MiB.
    m.reserve_diff_partition_memory(1);  // the remainder below the limit
    EXPECT_EQ(m.reserved(), kMiB + 100);
    // 1 MiB + 1 + 1 + 98 brings use to exactly the kMiB + 100 already reserved, so nothing new is
    // charged.
    m.reserve_diff_partition_memory(98);
    EXPECT_EQ(m.reserved(), kMiB + 100);
    // With use at the limit, one more byte is refused by the tracker itself rather than by the
    // account.
    expect_refused([&] { m.reserve_diff_partition_memory(1); }, "diff partition memory", 1, kMiB + 100, kMiB + 100);
  }
}

TEST(ResourceAccounts, ConcurrentReservationsNeverPassTheLimit) {
  constexpr std::uint64_t kLimit = 10000;
  AccountChain root = new_root_account(limits(kLimit, kLimit));
  std::vector<AccountChain> children;
  // Odd children may take all 10000 and even ones only a third. All six share the root's 10000, so
  // refusals come both from the children and from the root.
  for (int i = 0; i < 6; ++i) children.push_back(new_child_account(root, i % 2 ? kLimit : kLimit / 3, kLimit));
  std::atomic<bool> over{false};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> granted{0}, refused{0};

  // Polls each used figure against its limit while the workers run; any moment above a limit sets
  // over.
  std::thread watcher([&] {
    while (!done.load()) {
      if (root.leaf().memory_used() > kLimit) over = true;
      for (const auto& c : children)
        if (c.leaf().memory_used() > c.leaf().memory_limit()) over = true;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 7919 + 1);
      std::vector<ResourceReservation> held;
      for (int i = 0; i < 20000; ++i) {
        const AccountChain& chain = children[static_cast<std::size_t>(t)];
        // Each worker keeps at most nine reservations and drops a random one about a third of the
        // time, so amounts are taken and given back throughout.
        if (held.size() > 8 || (!held.empty() && rng() % 3 == 0)) {
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(rng() % held.size()));
          continue;
        }
        try {
          held.push_back(reserve_resource(chain.accounts, 1 + rng() % 900, ResourceKind::Memory));
          ++granted;
          if (root.leaf().memory_used() > kLimit) over = true;
        } catch (const EngineError& e) {
          // A refusal counts as valid only when granting it would really pass the limit; a refusal
          // where used + requested fits is flagged too.
          if (e.kind() != ErrorKind::ResourceLimit || e.used() + e.requested() <= e.limit()) over = true;
          ++refused;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  watcher.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(granted.load(), 0u);
  EXPECT_GT(refused.load(), 0u);  // the limit was actually contended
  // Each worker's held vector was destroyed when the worker ended, so every amount is back.
  EXPECT_EQ(root.leaf().memory_used(), 0u);
  EXPECT_LE(root.leaf().memory_peak(), kLimit);
  for (const auto& c : children) {
    EXPECT_EQ(c.leaf().memory_used(), 0u);
    EXPECT_LE(c.leaf().memory_peak(), c.leaf().memory_limit());
  }
}

}  // namespace
}  // namespace cw
