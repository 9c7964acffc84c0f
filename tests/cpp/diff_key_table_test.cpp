// The diff's key table: it starts without slots, grows with the keys it is
// actually given, and charges every slot array to its tracker before the
// array exists, so a refused growth leaves the table as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diff/key_table.h"
#include "support/distinct_support.h"

namespace cw {
namespace {

using diff_detail::hash_key_bytes;
using diff_detail::KeyTable;
using testing_support::expect_error;
using testing_support::limits;

// Keys are their own references: small integers stored + 1.
struct Keys {
  std::vector<std::string> texts;
  std::uint64_t insert(KeyTable& table, std::uint64_t n, ChunkedReservation& memory) {
    const std::string key = "key-" + std::to_string(n);
    texts.push_back(key);
    const std::uint64_t present = table.insert(
        hash_key_bytes(key), texts.size(), [&](std::uint64_t ref) { return texts[ref - 1] == key; }, memory);
    if (present != 0) texts.pop_back();
    return present;
  }
  std::uint64_t find(const KeyTable& table, std::uint64_t n) const {
    const std::string key = "key-" + std::to_string(n);
    return table.find(hash_key_bytes(key), [&](std::uint64_t ref) { return texts[ref - 1] == key; });
  }
};

TEST(DiffKeyTable, AnEmptyTableHoldsNoSlotsAndChargesNothing) {
  const AccountChain root = new_root_account(limits(0, 0));
  ChunkedReservation memory(root);
  KeyTable table;
  Keys keys;
  EXPECT_EQ(keys.find(table, 1), 0u);
  table.prefetch(7);
  EXPECT_EQ(table.first_ref(7), 0u);
  EXPECT_EQ(memory.used(), 0u);
  EXPECT_EQ(root.leaf().memory_peak(), 0u);
}

TEST(DiffKeyTable, EverySlotArrayIsChargedAsTheTableGrows) {
  const AccountChain root = new_root_account(limits(1 << 20, 0));
  ChunkedReservation memory(root);
  KeyTable table;
  Keys keys;
  // 16 slots hold 12 keys, 32 hold 24, ..., 256 hold 192: 100 keys end in
  // 256 slots, and each array on the way was charged whole (16 bytes a
  // slot), the outgrown ones included.
  for (std::uint64_t n = 0; n < 100; ++n) ASSERT_EQ(keys.insert(table, n, memory), 0u);
  EXPECT_EQ(memory.used(), 16u * (16 + 32 + 64 + 128 + 256));
  EXPECT_EQ(table.size(), 100u);
  for (std::uint64_t n = 0; n < 100; ++n) EXPECT_EQ(keys.find(table, n), n + 1);
  EXPECT_EQ(keys.find(table, 100), 0u);
  // A key present already is found, not inserted, and charges nothing.
  EXPECT_EQ(keys.insert(table, 42, memory), 43u);
  EXPECT_EQ(memory.used(), 16u * 496);
}

TEST(DiffKeyTable, ARefusedGrowthKeepsTheTable) {
  // 256 + 512 bytes pass a limit of 700: the second array is refused.
  const AccountChain root = new_root_account(limits(700, 0));
  ChunkedReservation memory(root);
  KeyTable table;
  Keys keys;
  for (std::uint64_t n = 0; n < 12; ++n) ASSERT_EQ(keys.insert(table, n, memory), 0u);
  const EngineError e = expect_error([&] { keys.insert(table, 12, memory); });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_STREQ(e.resource(), resource_names::kDiffPartitionMemory);
  EXPECT_EQ(e.requested(), 512u);
  EXPECT_EQ(table.size(), 12u);
  for (std::uint64_t n = 0; n < 12; ++n) EXPECT_EQ(keys.find(table, n), n + 1);
}

}  // namespace
}  // namespace cw
