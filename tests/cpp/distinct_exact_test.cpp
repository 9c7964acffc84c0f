// Exact distinct state: insertion, buffer sizing, spilling policy and the
// exact counts, checked against an independent std::map oracle.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <random>
#include <set>

#include "distinct/exact.h"
#include "lib/spill_area.h"
#include "lib/run_context.h"
#include "lib/temp_dir.h"
#include "support/distinct_support.h"

namespace cw {
namespace {

using testing_support::DuplicateOracle;
using testing_support::expect_error;
using testing_support::kBig;
using testing_support::limits;
using testing_support::TmpdirTest;

ExactState make_state(ExactValueKind kind, const ResourceLimits& lim, SpillAreaRef dir,
                      std::optional<std::uint64_t> hint = std::nullopt, CancelFlag cancel = CancelFlag()) {
  return new_exact_state(kind, new_root_account(lim), std::move(dir), hint, std::move(cancel));
}

void expect_same_counts(const ExactSummary& got, const ExactSummary& want) {
  EXPECT_EQ(got.distinct_count, want.distinct_count);
  EXPECT_EQ(got.duplicate_rows, want.duplicate_rows);
  ASSERT_EQ(got.samples.size(), want.samples.size());
  for (std::size_t i = 0; i < got.samples.size(); ++i) {
    EXPECT_EQ(got.samples[i], want.samples[i]) << "sample " << i;
  }
}

// ---------------------------------------------------------------- oracle

enum class Storage { InMemory, SpillTinyBuffer, SpillSmallBuffer, SpillRadixBuffer, SpillTightMemory };

struct OracleCase {
  ExactValueKind kind;
  Storage storage;
  bool ascending_rows;
};

std::string case_name(const ::testing::TestParamInfo<OracleCase>& info) {
  static const char* kStorage[] = {"InMemory", "SpillTinyBuffer", "SpillSmallBuffer", "SpillRadixBuffer",
                                   "SpillTightMemory"};
  return std::string(exact_value_kind_name(info.param.kind)) + "_" + kStorage[static_cast<int>(info.param.storage)] +
         (info.param.ascending_rows ? "_AscendingRows" : "_ShuffledRows");
}

class ExactOracleTest : public TmpdirTest, public ::testing::WithParamInterface<OracleCase> {};

// Values drawn with many repeats; floats include both zeros and two NaNs.
std::uint64_t random_bits(ExactValueKind kind, std::mt19937_64& rng) {
  switch (kind) {
    case ExactValueKind::Signed: {
      static const std::int64_t kEdges[] = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                            std::numeric_limits<std::int64_t>::max()};
      if (rng() % 10 == 0) return static_cast<std::uint64_t>(kEdges[rng() % 5]);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(rng() % 3000) - 1500);
    }
    case ExactValueKind::Unsigned:
      if (rng() % 10 == 0) return rng() % 2 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << 63);
      return rng() % 3000;
    default: {
      static const double kEdges[] = {0.0, -0.0, std::numeric_limits<double>::infinity(), -1.5};
      if (rng() % 10 == 0) return std::bit_cast<std::uint64_t>(kEdges[rng() % 4]);
      if (rng() % 20 == 0) return rng() % 2 ? 0x7FF8000000000000ull : 0xFFF8000000000001ull;
      return std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<int>(rng() % 3000) - 1500) / 4.0);
    }
  }
}

// Strings that share long prefixes, contain 0x00 and 0xFF, and include the
// empty string, so the prefix sort has to descend several levels.
std::string random_bytes(std::mt19937_64& rng) {
  static const std::string kStems[] = {"", "customer-0000", std::string(70, 'x'), std::string("\0\0\0\0\0\0\0\0", 8),
                                       "\xff\xff"};
  std::string s = kStems[rng() % 5];
  std::size_t extra = rng() % 4;
  for (std::size_t i = 0; i < extra; ++i) {
    static const char kAlphabet[] = {'\0', 'a', 'b', '\xff'};
    s.push_back(kAlphabet[rng() % 4]);
  }
  return s;
}

TEST_P(ExactOracleTest, CountsAndSamplesMatchTheOracle) {
  const OracleCase c = GetParam();
  const std::size_t n = c.storage == Storage::SpillTinyBuffer ? 700 : 30000;
  std::mt19937_64 rng(1234 + static_cast<int>(c.kind) * 7 + static_cast<int>(c.storage));
  std::vector<std::uint64_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  if (!c.ascending_rows) {
    std::shuffle(rows.begin(), rows.end(), rng);
    for (std::size_t i = 0; i < n; i += 97) rows[i] = rows[(i * 31) % n];  // some repeated rows
  }

  SpillAreaRef dir;
  std::optional<std::uint64_t> hint;
  ResourceLimits lim = limits(kBig, kBig, 37);
  switch (c.storage) {
    case Storage::InMemory: break;
    case Storage::SpillTinyBuffer: hint = 1; break;
    case Storage::SpillSmallBuffer: hint = 97; break;
    case Storage::SpillRadixBuffer: hint = 2000; break;
    case Storage::SpillTightMemory: lim.max_memory_bytes = 48 * 1024; break;
  }
  if (c.storage != Storage::InMemory) {
    dir = SpillArea::create();
  }

  ExactState state = make_state(c.kind, lim, dir, hint);
  ExactSummary want;
  if (c.kind == ExactValueKind::Bytes) {
    DuplicateOracle<std::string> oracle;
    for (std::size_t i = 0; i < n; ++i) {
      std::string v = random_bytes(rng);
      oracle.add(v, rows[i]);
      insert_exact_value(state, ExactValue::byte_string(v), rows[i]);
    }
    want = oracle.expect(lim.max_samples);
  } else if (c.kind == ExactValueKind::Signed) {
    DuplicateOracle<std::int64_t> oracle;
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t v = static_cast<std::int64_t>(random_bits(c.kind, rng));
      oracle.add(v, rows[i]);
      state.insert_signed(v, rows[i]);
    }
    want = oracle.expect(lim.max_samples);
  } else {
    DuplicateOracle<std::uint64_t> oracle;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = random_bits(c.kind, rng);
      oracle.add(v, rows[i]);
      insert_exact_value(state, ExactValue{c.kind, v, {}}, rows[i]);
    }
    want = oracle.expect(lim.max_samples);
  }
  const bool spilled = !state.runs().empty();
  ExactSummary got = finish_exact_state(std::move(state));
  expect_same_counts(got, want);
  EXPECT_EQ(spilled, c.storage != Storage::InMemory);
  if (c.storage == Storage::InMemory) {
    EXPECT_EQ(got.run_count, 0u);
    EXPECT_EQ(got.spill_bytes, 0u);
  } else {
    EXPECT_GE(got.run_count, 1u);
    EXPECT_LE(got.run_count, 32u);
    EXPECT_GT(got.spill_bytes, 0u);
    EXPECT_EQ(entries_in(dir->path()), 0u) << "finishing leaves run files behind";
  }
  if (c.storage == Storage::SpillTinyBuffer) {
    EXPECT_GE(got.compactions, 1u);
  }
  EXPECT_LE(got.peak_memory_bytes, lim.max_memory_bytes);
  dir.reset();
  EXPECT_EQ(entries_in(root_), 0u);
}

std::vector<OracleCase> oracle_cases() {
  std::vector<OracleCase> out;
  for (auto kind : {ExactValueKind::Signed, ExactValueKind::Unsigned, ExactValueKind::Float, ExactValueKind::Bytes}) {
    for (auto storage : {Storage::InMemory, Storage::SpillTinyBuffer, Storage::SpillSmallBuffer,
                         Storage::SpillRadixBuffer, Storage::SpillTightMemory}) {
      for (bool asc : {true, false}) out.push_back(OracleCase{kind, storage, asc});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllKinds, ExactOracleTest, ::testing::ValuesIn(oracle_cases()), case_name);

// ---------------------------------------------------------------- finishing

TEST(ExactFinish, SmallCasesCountAndSample) {
  struct Case {
    const char* name;
    std::uint64_t max_samples;
    std::vector<std::pair<std::int64_t, std::uint64_t>> entries;
    std::uint64_t distinct, duplicates;
    std::vector<ExactSample> samples;
  };
  const Case cases[] = {
      {"empty", 10, {}, 0, 0, {}},
      {"three fours, any order", 10, {{4, 12}, {4, 10}, {4, 11}}, 1, 2, {{10, 11}, {10, 12}}},
      {"one sample keeps the smaller value", 1, {{1, 0}, {2, 1}, {2, 2}, {1, 5}}, 2, 2, {{0, 5}}},
      {"no samples kept", 0, {{3, 1}, {3, 2}, {3, 2}}, 1, 2, {}},
      {"same value and row twice", 10, {{9, 4}, {9, 4}}, 1, 1, {{4, 4}}},
      {"signed order", 10, {{-1, 9}, {1, 3}, {-1, 2}, {1, 8}}, 2, 2, {{2, 9}, {3, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool spill : {false, true}) {
      SpillAreaRef dir;
      if (spill) dir = SpillArea::create_in(std::filesystem::temp_directory_path());
      ExactState s = make_state(ExactValueKind::Signed, limits(kBig, kBig, c.max_samples), dir,
                                spill ? std::optional<std::uint64_t>(1) : std::nullopt);
      for (auto [v, r] : c.entries) s.insert_signed(v, r);
      ExactSummary sum = finish_exact_state(std::move(s));
      EXPECT_EQ(sum.distinct_count, c.distinct);
      EXPECT_EQ(sum.duplicate_rows, c.duplicates);
      EXPECT_EQ(sum.samples, c.samples);
      if (c.entries.empty()) {
        EXPECT_EQ(sum.run_count, 0u);
        EXPECT_EQ(sum.spill_bytes, 0u);
        EXPECT_EQ(sum.compactions, 0u);
        EXPECT_EQ(sum.peak_run_count, 0u);
      }
    }
  }
}

TEST(ExactFinish, EmptyByteStringIsItsOwnValue) {
  ExactState s = make_state(ExactValueKind::Bytes, limits(kBig, kBig), nullptr);
  s.insert_bytes("", 0);
  s.insert_bytes(std::string_view("\0", 1), 1);
  s.insert_bytes("", 2);
  s.insert_bytes("a", 3);
  ExactSummary sum = finish_exact_state(std::move(s));
  EXPECT_EQ(sum.distinct_count, 3u);
  EXPECT_EQ(sum.samples, (std::vector<ExactSample>{{0, 2}}));
}

// ---------------------------------------------------------------- insertion

TEST(ExactInsert, KindMismatchLeavesStateUnchanged) {
  ExactState s = make_state(ExactValueKind::Bytes, limits(kBig, kBig), nullptr);
  s.insert_bytes("x", 0);
  EngineError e = expect_error([&] { insert_exact_value(s, ExactValue::signed_int(1), 1); });
  EXPECT_EQ(e.kind(), ErrorKind::CorruptData);
  EXPECT_EQ(e.display(), "Value kind does not match the exact-state plan");
  EXPECT_EQ(s.buffered_entries(), 1u);
  ExactState f = make_state(ExactValueKind::Float, limits(kBig, kBig), nullptr);
  EXPECT_EQ(expect_error([&] { f.insert_bytes("x", 0); }).display(), "Value kind does not match the exact-state plan");
  EXPECT_EQ(expect_error([&] { f.insert_unsigned(1, 0); }).display(), "Value kind does not match the exact-state plan");
  EXPECT_EQ(finish_exact_state(std::move(s)).distinct_count, 1u);
}

TEST(ExactInsert, FullBufferSizeIsTakenOnlyWithSpillDirectory) {
  SpillAreaRef dir = SpillArea::create_in(std::filesystem::temp_directory_path());
  struct Case {
    ExactValueKind kind;
    bool spill;
    std::optional<std::uint64_t> entries;
    std::uint64_t capacity;
  };
  const Case cases[] = {
      {ExactValueKind::Signed, true, 1000, 1000},
      {ExactValueKind::Signed, false, 1000, 65536},
      {ExactValueKind::Bytes, false, 1000, 16384},
      {ExactValueKind::Bytes, true, 0, 1},
      {ExactValueKind::Unsigned, true, std::nullopt, 65536},
      {ExactValueKind::Float, true, kBig, 33554432},
      {ExactValueKind::Bytes, true, kBig, 16777216},
  };
  for (const Case& c : cases) {
    ExactState s = make_state(c.kind, limits(kBig, kBig), c.spill ? dir : nullptr, c.entries);
    EXPECT_EQ(s.buffer_capacity(), c.capacity);
  }
}

TEST(ExactInsert, HintedBuffersShareThreeQuartersOfWhatTheAccountsLeave) {
  SpillAreaRef dir = SpillArea::create_in(std::filesystem::temp_directory_path());
  const std::uint64_t memory = 8 << 20;
  struct Made {
    ExactValueKind kind;
    std::optional<std::uint64_t> capacity;  // as a caller makes the state, before the hint
    std::uint64_t entry_bytes;
  };
  const Made made[] = {{ExactValueKind::Signed, std::nullopt, 16},
                       {ExactValueKind::Bytes, std::nullopt, 48},
                       {ExactValueKind::Bytes, 50000, 48}};
  // `held` bytes are reserved on the root before the states are sized.
  auto share = [&](std::optional<std::uint64_t> rows, std::uint64_t held, std::uint64_t set_aside) {
    AccountChain root = new_root_account(limits(memory, kBig, 0));
    ResourceReservation other = reserve_resource(root.accounts, held, ResourceKind::Memory);
    std::vector<ExactState> states;
    for (const Made& m : made) {
      states.push_back(new_exact_state(m.kind, new_child_account(root, memory, kBig), dir, m.capacity, CancelFlag()));
    }
    std::vector<ExactState*> all;
    for (ExactState& s : states) all.push_back(&s);
    share_hinted_buffers(all, rows, set_aside);
    return std::pair(std::move(states), std::move(other));
  };
  auto capacities = [](const std::vector<ExactState>& states) {
    std::vector<std::uint64_t> out;
    for (const ExactState& s : states) out.push_back(s.buffer_capacity());
    return out;
  };
  const std::vector<std::uint64_t> unhinted = capacities(share(std::nullopt, 0, 0).first);
  EXPECT_EQ(unhinted, (std::vector<std::uint64_t>{65536, 16384, 50000}));

  for (const std::uint64_t held : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
    auto [states, other] = share(kBig, held, 4096);
    const std::uint64_t pool = (memory - held - 4096) / 4 * 3;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
      EXPECT_GT(states[i].buffer_capacity(), unhinted[i]);
      total += states[i].buffer_capacity() * made[i].entry_bytes;
    }
    EXPECT_LE(total, pool);
    EXPECT_GT(total, pool - 3 * 48);
    // Every state grows to its whole buffer without a spill: none is
    // starved by the ones before it, and the last quarter stays free.
    for (ExactState& s : states) {
      for (std::uint64_t i = 0; i < s.buffer_capacity(); ++i) {
        if (s.kind() == ExactValueKind::Bytes) {
          s.insert_bytes("k", i);
        } else {
          s.insert_signed(1, i);
        }
      }
      EXPECT_EQ(s.accounted_entries(), s.buffer_capacity());
      EXPECT_TRUE(s.runs().empty());
    }
    EXPECT_LE(states[0].account().accounts->front()->memory_used(), held + pool);
  }
  // Buffers that fit together at the hint, with a sixteenth of the room to
  // spare, each take their hinted size, not a share.
  EXPECT_EQ(capacities(share(60000, 0, 0).first), (std::vector<std::uint64_t>{65536, 60000, 60000}));
  // A hint never shrinks a buffer below the size it was made with.
  EXPECT_EQ(capacities(share(1000, 0, 0).first), unhinted);
  EXPECT_EQ(capacities(share(0, 0, 0).first), unhinted);
  // When the buffers as made already take more than three quarters, the
  // hint changes nothing.
  EXPECT_EQ(capacities(share(kBig, memory / 2, 0).first), unhinted);
  EXPECT_EQ(capacities(share(1000, 0, memory / 2).first), unhinted);
}

TEST(ExactInsert, MissingSpillDirectoryIsAnIoError) {
  SpillAreaRef dir = SpillArea::create_in(std::filesystem::temp_directory_path());
  std::filesystem::remove(dir->path());  // taken away under the area's feet
  EngineError e = expect_error([&] { make_state(ExactValueKind::Signed, limits(kBig, kBig), dir); });
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.display(), "Exact-state temporary directory does not exist");
}

TEST(ExactInsert, SampleAreaIsReservedAtCreation) {
  AccountChain chain = new_root_account(limits(kBig, kBig, 1000));
  {
    ExactState s = new_exact_state(ExactValueKind::Signed, chain, nullptr, std::nullopt, CancelFlag());
    EXPECT_EQ(chain.leaf().memory_used(), 16000u);
  }
  EXPECT_EQ(chain.leaf().memory_used(), 0u);
  EngineError e = expect_error([&] { make_state(ExactValueKind::Signed, limits(100, kBig, 1000), nullptr); });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_STREQ(e.resource(), "memory");
  EXPECT_EQ(e.requested(), 16000u);
  EngineError overflow =
      expect_error([&] { make_state(ExactValueKind::Signed, limits(kBig, kBig, std::uint64_t{1} << 60), nullptr); });
  EXPECT_EQ(overflow.display(), "Exact sample size overflowed");
}

TEST(ExactInsert, BufferStartsSmallAndDoublesToItsFullSize) {
  SpillAreaRef dir = SpillArea::create_in(std::filesystem::temp_directory_path());
  AccountChain chain = new_root_account(limits(kBig, kBig, 100));
  ExactState s = new_exact_state(ExactValueKind::Signed, chain, dir, 1000, CancelFlag());
  // The first value takes one entry; from there the buffer grows as one
  // that started at 64 entries would, each doubling charged as it comes, up
  // to the full 1000 entries.
  const std::pair<std::uint64_t, std::uint64_t> steps[] = {{1, 1},    {2, 64},    {64, 64},
                                                           {65, 128}, {300, 512}, {513, 1000}};
  std::uint64_t inserted = 0;
  for (const auto& [count, accounted] : steps) {
    while (inserted < count) s.insert_signed(static_cast<std::int64_t>(inserted % 7), inserted), ++inserted;
    EXPECT_EQ(s.accounted_entries(), accounted) << count;
    EXPECT_EQ(chain.leaf().memory_used(), 1600u + accounted * 16) << count;
  }
  EXPECT_TRUE(s.runs().empty());
  while (inserted < 1000) s.insert_signed(static_cast<std::int64_t>(inserted % 7), inserted), ++inserted;
  // Full: the next value spills the buffer, and the next buffer is taken
  // whole, as it will fill.
  s.insert_signed(0, inserted++);
  EXPECT_EQ(s.runs().size(), 1u);
  EXPECT_EQ(s.accounted_entries(), 1000u);
  EXPECT_EQ(chain.leaf().memory_used(), 1600u + 1000u * 16);
  EXPECT_EQ(s.held_buffer_bytes(), 1000u * 16);

  // A block goes in at once: the first one sizes the buffer, a later one
  // grows it by what it needs.
  ExactState b = new_exact_state(ExactValueKind::Signed, chain, dir, 100000, CancelFlag());
  ASSERT_TRUE(b.insert_fixed_block(ExactValueKind::Signed, 300, 0, [](std::size_t i) { return i; }));
  EXPECT_EQ(b.accounted_entries(), 300u);
  ASSERT_TRUE(b.insert_fixed_block(ExactValueKind::Signed, 5000, 300, [](std::size_t i) { return i; }));
  EXPECT_EQ(b.accounted_entries(), 5300u);
  ASSERT_FALSE(b.insert_fixed_block(ExactValueKind::Signed, 100000, 5300, [](std::size_t i) { return i; }));
  EXPECT_EQ(b.buffered_entries(), 5300u);

  // A block of a few values takes just what it needs.
  ExactState few = new_exact_state(ExactValueKind::Signed, chain, dir, 100000, CancelFlag());
  ASSERT_TRUE(few.insert_fixed_block(ExactValueKind::Signed, 5, 0, [](std::size_t i) { return i; }));
  EXPECT_EQ(few.accounted_entries(), 5u);

  // Value bytes grow with the entries.
  ExactState t = new_exact_state(ExactValueKind::Bytes, chain, dir, 1000, CancelFlag());
  t.insert_bytes("a", 0);
  EXPECT_EQ(t.accounted_entries(), 1u);
  EXPECT_EQ(t.accounted_bytes(), 1u);
  t.insert_bytes("b", 1);
  EXPECT_EQ(t.accounted_entries(), 64u);
  EXPECT_EQ(t.accounted_bytes(), 2048u);
  t.insert_bytes(std::string(5000, 'z'), 1);
  EXPECT_EQ(t.accounted_entries(), 64u);
  EXPECT_EQ(t.accounted_bytes(), 5002u);
  t.insert_bytes(std::string(100, 'y'), 2);
  EXPECT_EQ(t.accounted_bytes(), 10004u);
  EXPECT_TRUE(t.runs().empty());
}

TEST(ExactInsert, RefusedGrowthSpillsAndTheNextBufferHalvesUntilItFits) {
  SpillAreaRef dir = SpillArea::create_in(std::filesystem::temp_directory_path());
  // 1600 bytes of samples and room for 512 entries, not 1000: the buffer
  // grows to 512, its growth to 1000 is refused, and it spills. The next
  // buffer asks for all 1000 entries and halves to 500.
  AccountChain chain = new_root_account(limits(1600 + 512 * 16 + 100, kBig, 100));
  ExactState s = new_exact_state(ExactValueKind::Signed, chain, dir, 1000, CancelFlag());
  for (std::uint64_t i = 0; i < 512; ++i) s.insert_signed(static_cast<std::int64_t>(i), i);
  EXPECT_EQ(s.accounted_entries(), 512u);
  EXPECT_TRUE(s.runs().empty());
  s.insert_signed(512, 512);
  EXPECT_EQ(s.runs().size(), 1u);
  EXPECT_EQ(s.accounted_entries(), 500u);
  // The spilled buffer's storage, larger than the new one, is not reused.
  EXPECT_EQ(s.held_buffer_bytes(), 500u * 16);
  EXPECT_EQ(chain.leaf().memory_used(), 1600u + 500u * 16);
  EXPECT_EQ(finish_exact_state(std::move(s)).distinct_count, 513u);

  // Not even one entry fits: the refusal for 16 bytes is returned.
  ExactState t = make_state(ExactValueKind::Signed, limits(1600 + 20, kBig, 100), nullptr);
  t.insert_signed(1, 0);  // one entry fits
  EngineError e = expect_error(
      [&] { make_state(ExactValueKind::Signed, limits(1600 + 10, kBig, 100), nullptr).insert_signed(1, 0); });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_STREQ(e.resource(), "memory");
  EXPECT_EQ(e.requested(), 16u);
  EXPECT_EQ(e.used(), 1600u);
  EXPECT_EQ(e.limit(), 1610u);

  // Bytes halve entries and value bytes together, never below the value.
  ExactState b = make_state(ExactValueKind::Bytes, limits(1600 + 100000, kBig, 100), nullptr);
  b.insert_bytes(std::string(5000, 'q'), 0);
  EXPECT_LE(b.accounted_entries() * 16 + b.accounted_bytes(), 100000u);
  EXPECT_GE(b.accounted_bytes(), 5000u);
}

TEST(ExactInsert, WithoutSpillTheBufferDoublesUntilRefused) {
  AccountChain chain = new_root_account(limits(1600 + 1048576 + 1000, kBig, 100));
  ExactState s = new_exact_state(ExactValueKind::Unsigned, chain, nullptr, std::nullopt, CancelFlag());
  for (std::uint64_t i = 0; i < 65536; ++i) s.insert_unsigned(i % 1000, i);
  EXPECT_EQ(s.accounted_entries(), 65536u);
  EngineError e = expect_error([&] { s.insert_unsigned(5, 65536); });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(e.requested(), 1048576u);
  EXPECT_EQ(s.buffered_entries(), 65536u);
  EXPECT_EQ(s.accounted_entries(), 65536u);
  // The in-memory sort falls back to sorting in place when scratch is refused.
  ExactSummary sum = finish_exact_state(std::move(s));
  EXPECT_EQ(sum.distinct_count, 1000u);
  EXPECT_EQ(sum.duplicate_rows, 65536u - 1000u);

  AccountChain roomy = new_root_account(limits(kBig, kBig, 100));
  ExactState d = new_exact_state(ExactValueKind::Unsigned, roomy, nullptr, std::nullopt, CancelFlag());
  for (std::uint64_t i = 0; i <= 65536; ++i) d.insert_unsigned(i, i);
  EXPECT_EQ(d.accounted_entries(), 131072u);
  EXPECT_EQ(roomy.leaf().memory_used(), 1600u + 2u * 1048576u);
}

TEST(ExactInsert, BytesArenaGrowsWithoutSpill) {
  AccountChain chain = new_root_account(limits(kBig, kBig, 0));
  ExactState s = new_exact_state(ExactValueKind::Bytes, chain, nullptr, std::nullopt, CancelFlag());
  s.insert_bytes("a", 0);
  EXPECT_EQ(s.accounted_entries(), 1u);
  EXPECT_EQ(s.accounted_bytes(), 1u);
  // The buffer grows as one of 64 entries and 2048 bytes would: 2047 bytes
  // would be free, 3000 need 953 more, but the budget at least doubles.
  s.insert_bytes(std::string(3000, 'z'), 1);
  EXPECT_EQ(s.accounted_bytes(), 4096u);
  // Above double, the growth is what the value needs.
  s.insert_bytes(std::string(600000, 'y'), 2);
  EXPECT_EQ(s.accounted_bytes(), 603001u);
  EXPECT_EQ(s.accounted_entries(), 64u);
  EXPECT_EQ(chain.leaf().memory_used(), s.accounted_entries() * 16 + s.accounted_bytes());
  ExactSummary sum = finish_exact_state(std::move(s));
  EXPECT_EQ(sum.distinct_count, 3u);
}

// What a buffer holds (its entries, its value bytes and a spilled buffer's
// storage kept for the next one) is never more than it is charged, after
// every insert, refused or not: by blocks or one value at a time, with or
// without a spill area, within a roomy or a tight budget. The values come
// first in an order where a growth rounded to what the value needs left a
// later value to grow past the charge ("a", 3000 bytes, 1000 bytes), then
// at random.
TEST(ExactInsert, BufferNeverHoldsMoreThanItIsCharged) {
  SpillAreaRef dir = SpillArea::create_in(std::filesystem::temp_directory_path());
  struct Case {
    ExactValueKind kind;
    bool spill;
    std::uint64_t memory;  // besides the samples
    bool blocks;
  };
  // Tight budgets with a spill area leave room for the merges of 32 runs.
  const Case cases[] = {{ExactValueKind::Bytes, false, kBig, false},  {ExactValueKind::Bytes, false, kBig, true},
                        {ExactValueKind::Bytes, false, 40000, false}, {ExactValueKind::Bytes, false, 40000, true},
                        {ExactValueKind::Bytes, true, kBig, true},    {ExactValueKind::Bytes, true, 64000, false},
                        {ExactValueKind::Bytes, true, 64000, true},   {ExactValueKind::Signed, false, kBig, false},
                        {ExactValueKind::Signed, false, kBig, true},  {ExactValueKind::Signed, false, 20000, false},
                        {ExactValueKind::Signed, true, 13000, false}, {ExactValueKind::Unsigned, true, 13000, true}};
  const std::size_t lengths[] = {0, 1, 9, 40, 100, 1000, 3000};
  for (const Case& c : cases) {
    const std::string name = std::string(exact_value_kind_name(c.kind)) + (c.spill ? " spill " : " memory ") +
                             std::to_string(c.memory) + (c.blocks ? " blocks" : " single");
    AccountChain chain = new_root_account(limits(c.memory + 160, kBig, 10));
    ExactState s = new_exact_state(c.kind, chain, c.spill ? dir : nullptr, 5000, CancelFlag());
    std::mt19937_64 rng(7);
    std::set<std::string> bytes_seen;
    std::set<std::uint64_t> fixed_seen;
    std::uint64_t row = 0, refused = 0;
    for (std::size_t step = 0; step < 2000; ++step) {
      const std::size_t count = c.blocks ? 1 + rng() % 40 : 1;
      std::vector<std::string> values;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = step < 3 ? std::size_t{step == 0   ? 1u
                                                     : step == 1 ? 3000u
                                                                 : 1000u}
                                       : lengths[rng() % (c.memory < kBig ? 5 : 7)];
        values.push_back(std::string(n, static_cast<char>('a' + rng() % 3)) + std::to_string(rng() % 500));
      }
      const std::uint64_t first = row;
      try {
        if (c.kind == ExactValueKind::Bytes) {
          const auto value = [&](std::size_t i) { return std::string_view(values[i]); };
          const auto at = [&](std::size_t i) { return first + i; };
          if (!c.blocks || !s.insert_bytes_block(count, value, at)) {
            for (std::size_t i = 0; i < count; ++i) {
              s.insert_bytes(values[i], first + i);
              bytes_seen.insert(values[i]);
            }
          } else {
            bytes_seen.insert(values.begin(), values.end());
          }
        } else {
          const auto value = [&](std::size_t i) { return static_cast<std::uint64_t>(values[i].size() * 1000 + i); };
          if (!c.blocks || !s.insert_fixed_block(c.kind, count, first, value)) {
            for (std::size_t i = 0; i < count; ++i) {
              insert_exact_value(s, ExactValue{c.kind, value(i), {}}, first + i);
              fixed_seen.insert(value(i));
            }
          } else {
            for (std::size_t i = 0; i < count; ++i) fixed_seen.insert(value(i));
          }
        }
      } catch (const EngineError& e) {
        // Only a state without a spill area is refused here; it stays as
        // it was and takes smaller values on.
        ASSERT_FALSE(c.spill) << name << ": " << e.display();
        ASSERT_EQ(e.kind(), ErrorKind::ResourceLimit) << name;
        ++refused;
      }
      row += count;
      ASSERT_LE(s.held_buffer_bytes(), chain.leaf().memory_used() - 160) << name << " step " << step;
    }
    EXPECT_EQ(refused != 0, c.memory < kBig && !c.spill) << name;
    const std::uint64_t seen = c.kind == ExactValueKind::Bytes ? bytes_seen.size() : fixed_seen.size();
    EXPECT_EQ(finish_exact_state(std::move(s)).distinct_count, seen) << name;
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// A growth that the system refuses half way (the entries grew, the value
// bytes could not be mapped) leaves what grew charged, and the state goes
// on. In a child whose address space is capped just above what it maps.
TEST(ExactInsert, GrowthRefusedByTheSystemHalfWayStaysCharged) {
  AccountChain chain = new_root_account(limits(kBig, kBig, 0));
  ExactState s = new_exact_state(ExactValueKind::Bytes, chain, nullptr, std::nullopt, CancelFlag());
  // 64 entries, full: the next value grows the entries and the bytes.
  for (int i = 0; i < 64; ++i) s.insert_bytes(std::to_string(i + 10), static_cast<std::uint64_t>(i));
  ASSERT_EQ(s.accounted_entries(), 64u);
  ASSERT_EQ(s.accounted_bytes(), 2048u);
  // The longest value a state takes, in address space that is never
  // touched: the growth for it is refused before anything is copied.
  const std::size_t big = kExactMaxValueBytes;
  void* pages = ::mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long mapped_pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &mapped_pages) != 1) mapped_pages = 0;
      std::fclose(f);
    }
    const rlim_t cap = static_cast<rlim_t>(mapped_pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (16 << 20);
    const rlimit limit{cap, cap};
    int code = mapped_pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0 ? 64 : 0;
    try {
      s.insert_bytes(std::string_view(static_cast<const char*>(pages), big), 64);
      code |= 1;  // not refused
    } catch (const std::bad_alloc&) {
    } catch (...) {
      code |= 2;
    }
    if (s.held_buffer_bytes() > chain.leaf().memory_used()) code |= 4;
    if (s.accounted_entries() != 128 || s.accounted_bytes() != 2048) code |= 8;
    try {
      s.insert_bytes("b", 65);
      if (finish_exact_state(std::move(s)).distinct_count != 65) code |= 16;
    } catch (...) {
      code |= 32;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::munmap(pages, big);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// The states of a group, refused memory to grow, make room by spilling the
// largest buffer among them: another state's where it is the larger, and
// every count stays exact. Where no buffer holds kSmallestRunBytes the
// refusal stands and nothing is written.
class ExactGroupTest : public TmpdirTest {};

TEST_F(ExactGroupTest, ARefusedGrowthSpillsTheLargestBufferOfTheGroup) {
  for (const std::uint64_t first : {4096u, 128u}) {
    // Room for both sample areas, `first` entries of state 0 and half as
    // many of state 1: its growth to `first` is refused.
    const std::uint64_t memory = 2 * 160 + first * 16 + first / 2 * 16 + 100;
    const RunContext run{new_root_account(limits(memory, kBig, 10))};
    ExactStateGroup group(2, ExactValueKind::Signed, run, true);
    ExactState& a = *group.state(0);
    ExactState& b = *group.state(1);
    for (std::uint64_t i = 0; i < first; ++i) a.insert_signed(static_cast<std::int64_t>(i % 1500), i);
    const std::uint64_t half = first / 2;
    for (std::uint64_t i = 0; i < half; ++i) b.insert_signed(static_cast<std::int64_t>(i % 700), i);
    if (first * 16 < ExactStateGroup::kSmallestRunBytes) {
      // 2 KiB and 1 KiB: neither is worth a run while values come.
      EngineError e = expect_error([&] { b.insert_signed(1, half); });
      EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
      EXPECT_STREQ(e.resource(), "memory");
      EXPECT_TRUE(a.runs().empty());
      EXPECT_TRUE(b.runs().empty());
      continue;
    }
    // b's growth to `first` entries is refused: a's buffer, the larger,
    // becomes a run, and b grows.
    for (std::uint64_t i = half; i < first; ++i) b.insert_signed(static_cast<std::int64_t>(i % 700), i);
    EXPECT_EQ(a.runs().size(), 1u);
    EXPECT_EQ(a.buffered_entries(), 0u);
    EXPECT_TRUE(b.runs().empty());
    EXPECT_EQ(b.buffered_entries(), first);
    const std::vector<std::optional<ExactSummary>> sums = group.finish_all();
    ASSERT_TRUE(sums[0] && sums[1]);
    EXPECT_EQ(sums[0]->distinct_count, 1500u);
    EXPECT_EQ(sums[0]->duplicate_rows, first - 1500);
    EXPECT_EQ(sums[1]->distinct_count, 700u);
    EXPECT_EQ(sums[1]->duplicate_rows, first - 700);
  }
}

// The states of a group, one value or a block at a time, in random order,
// within a tight budget or a roomy one: each writes its full buffer as a
// run and refills it in the same storage, cut to what its next values
// need, or is spilled for another's room, and none ever holds more than it
// is charged. The counts are exact.
TEST_F(ExactGroupTest, StatesOfAGroupNeverHoldMoreThanTheyAreCharged) {
  constexpr std::size_t kStates = 3;
  const std::size_t lengths[] = {0, 1, 40, 300, 3000, 9000};
  for (const std::uint64_t memory : {std::uint64_t{360000}, std::uint64_t{900000}, kBig}) {
    const RunContext run{new_root_account(limits(memory == kBig ? kBig : kStates * 160 + memory, kBig, 10))};
    ExactStateGroup group(kStates, ExactValueKind::Bytes, run, false);
    std::mt19937_64 rng(memory);
    std::vector<std::set<std::string>> seen(kStates);
    std::vector<std::uint64_t> rows(kStates, 0);
    for (std::size_t step = 0; step < 3000; ++step) {
      const std::size_t j = rng() % kStates;
      ExactState& s = *group.state(j);
      const std::size_t count = rng() % 4 == 0 ? 1 + rng() % 30 : 1;
      std::vector<std::string> values;
      for (std::size_t i = 0; i < count; ++i) {
        values.push_back(std::string(lengths[rng() % 6], static_cast<char>('a' + rng() % 3)) +
                         std::to_string(rng() % 400));
      }
      const std::uint64_t first = rows[j];
      const auto value = [&](std::size_t i) { return std::string_view(values[i]); };
      const auto at = [&](std::size_t i) { return first + i; };
      if (count == 1 || !s.insert_bytes_block(count, value, at)) {
        for (std::size_t i = 0; i < count; ++i) s.insert_bytes(values[i], first + i);
      }
      seen[j].insert(values.begin(), values.end());
      rows[j] += count;
      for (std::size_t k = 0; k < kStates; ++k) {
        const ExactState& t = *group.state(k);
        ASSERT_LE(t.held_buffer_bytes(), t.account().leaf().memory_used() - 160) << memory << " step " << step;
      }
    }
    if (memory < kBig) {
      for (std::size_t k = 0; k < kStates; ++k) EXPECT_FALSE(group.state(k)->runs().empty()) << memory << " " << k;
    }
    const std::vector<std::optional<ExactSummary>> sums = group.finish_all();
    for (std::size_t k = 0; k < kStates; ++k) {
      ASSERT_TRUE(sums[k]);
      EXPECT_EQ(sums[k]->distinct_count, seen[k].size()) << memory << " " << k;
      EXPECT_EQ(sums[k]->distinct_count + sums[k]->duplicate_rows, rows[k]) << memory << " " << k;
    }
  }
}

// States whose buffers hold the whole budget at the end still finish: a
// merge gets its room from the buffers of the states not finished yet,
// which become runs, where its own buffer frees too little. The counts are
// those of a large budget.
TEST_F(ExactGroupTest, FinishingMakesRoomForEachMergeFromTheOthersBuffers) {
  constexpr std::size_t kStates = 6;
  // Each state: three runs, then a last buffer of 512 entries (state 0:
  // one entry), so that the buffers leave 300 bytes free, less than a
  // merge of four runs takes.
  const auto feed = [](ExactStateGroup& group) {
    for (std::size_t j = 0; j < kStates; ++j) {
      ExactState& s = *group.state(j);
      std::uint64_t row = 0;
      for (int run = 0; run < 3; ++run) {
        for (int i = 0; i < 300; ++i, ++row) s.insert_signed(static_cast<std::int64_t>(row % (100 + j)), row);
        spill_exact_run(s);
      }
      for (std::uint64_t i = 0; i < (j == 0 ? 1 : 512); ++i, ++row) {
        s.insert_signed(static_cast<std::int64_t>(row % (150 + j)), row);
      }
    }
  };
  const RunContext large{new_root_account(limits(kBig, kBig, 10))};
  ExactStateGroup reference(kStates, ExactValueKind::Signed, large, true);
  feed(reference);
  const std::vector<std::optional<ExactSummary>> want = reference.finish_all();

  const RunContext run{new_root_account(limits(kStates * 160 + (kStates - 1) * 512 * 16 + 16 + 300, kBig, 10))};
  ExactStateGroup group(kStates, ExactValueKind::Signed, run, true);
  feed(group);
  EXPECT_LT(memory_room(run.chain), 4 * kExactMergeBytesPerRun);
  const std::vector<std::optional<ExactSummary>> got = group.finish_all();
  for (std::size_t j = 0; j < kStates; ++j) {
    ASSERT_TRUE(got[j] && want[j]) << j;
    EXPECT_EQ(got[j]->distinct_count, j == 0 ? 100 : 150 + j) << j;
    expect_same_counts(*got[j], *want[j]);
  }
  EXPECT_EQ(run.chain.accounts->front()->memory_used(), 0u);
}

// A state the group spills for another and whose run meets the temporary
// storage limit is given up where its owner gives states up; otherwise the
// limit reaches the state that asked.
TEST_F(ExactGroupTest, AStateWhoseSpillForAnotherIsRefusedIsGivenUp) {
  for (const bool drop : {true, false}) {
    // Room in memory for state 0's 4096 entries and state 1's 2048, in
    // temporary storage for no run.
    const std::uint64_t memory = 2 * 160 + 4096 * 16 + 2048 * 16 + 100;
    const RunContext run{new_root_account(limits(memory, 100, 10))};
    ExactStateGroup group(2, ExactValueKind::Signed, run, drop);
    for (std::uint64_t i = 0; i < 4096; ++i) group.state(0)->insert_signed(static_cast<std::int64_t>(i), i);
    for (std::uint64_t i = 0; i < 2048; ++i) group.state(1)->insert_signed(static_cast<std::int64_t>(i % 9), i);
    if (!drop) {
      EngineError e = expect_error([&] { group.state(1)->insert_signed(1, 2048); });
      EXPECT_STREQ(e.resource(), "temporary storage");
      continue;
    }
    for (std::uint64_t i = 2048; i < 4096; ++i) group.state(1)->insert_signed(static_cast<std::int64_t>(i % 9), i);
    EXPECT_TRUE(group.dropped(0));
    EXPECT_EQ(group.state(0), nullptr);
    const std::vector<std::optional<ExactSummary>> sums = group.finish_all();
    EXPECT_FALSE(sums[0]);
    ASSERT_TRUE(sums[1]);
    EXPECT_EQ(sums[1]->distinct_count, 9u);
  }
}

// Once the states are being finished, a state spilled to make room for
// another's merge whose run meets a limit is not given up: its owner has
// no count for it then, so the limit fails the finishing.
TEST_F(ExactGroupTest, ALimitMetWhileFinishingFailsTheFinishing) {
  // Each state: three runs of 300 entries, then a last buffer (state 0: one
  // entry, state 1: 512), with 300 bytes of memory left, less than state
  // 0's merge takes, and temporary storage for state 0's last run alone.
  const std::uint64_t run_file = kExactRunHeaderLen + 300 * 16;
  const RunContext run{
      new_root_account(limits(2 * 160 + 512 * 16 + 16 + 300, 6 * run_file + kExactRunHeaderLen + 16 + 100, 10))};
  ExactStateGroup group(2, ExactValueKind::Signed, run, true);
  for (std::size_t j = 0; j < 2; ++j) {
    ExactState& s = *group.state(j);
    std::uint64_t row = 0;
    for (int r = 0; r < 3; ++r) {
      for (int i = 0; i < 300; ++i, ++row) s.insert_signed(static_cast<std::int64_t>(row % 100), row);
      spill_exact_run(s);
    }
    for (std::uint64_t i = 0; i < (j == 0 ? 1 : 512); ++i, ++row) s.insert_signed(static_cast<std::int64_t>(i), row);
  }
  EngineError e = expect_error([&] { group.finish_all(); });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_STREQ(e.resource(), "temporary storage");
  EXPECT_FALSE(group.dropped(1));
}

TEST(ExactInsert, OversizedValueIsRefusedBeforeAnythingIsWritten) {
  SpillAreaRef dir = SpillArea::create_in(std::filesystem::temp_directory_path());
  ExactState s = make_state(ExactValueKind::Bytes, limits(kBig, kBig), dir, 1);
  s.insert_bytes("first", 0);
  std::string huge(kExactMaxValueBytes + 1, 'h');
  EngineError e = expect_error([&] { s.insert_bytes(huge, 1); });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_STREQ(e.resource(), "single exact value");
  EXPECT_EQ(e.requested(), kExactMaxValueBytes + 1);
  EXPECT_EQ(e.used(), 0u);
  EXPECT_EQ(e.limit(), kExactMaxValueBytes);
  EXPECT_TRUE(s.runs().empty()) << "the refused value must not trigger a spill";
  EXPECT_EQ(s.buffered_entries(), 1u);

  // The largest accepted value round-trips through a run file.
  huge.pop_back();
  s.insert_bytes(huge, 2);
  s.insert_bytes(huge, 3);
  ExactSummary sum = finish_exact_state(std::move(s));
  EXPECT_EQ(sum.distinct_count, 2u);
  EXPECT_EQ(sum.samples, (std::vector<ExactSample>{{2, 3}}));
  EXPECT_GE(sum.run_count, 2u);
}

// ---------------------------------------------------------------- spilling

class ExactSpillTest : public TmpdirTest {};

TEST_F(ExactSpillTest, CompactionPolicyAndFigures) {
  SpillAreaRef dir = SpillArea::create();
  AccountChain chain = new_root_account(limits(kBig, kBig));
  ExactState s = new_exact_state(ExactValueKind::Signed, chain, dir, 0, CancelFlag());
  // A buffer of one entry: every insert after the first spills.
  for (int i = 0; i < 33; ++i) s.insert_signed(i % 5, static_cast<std::uint64_t>(i));
  EXPECT_EQ(s.runs().size(), 32u);
  EXPECT_EQ(s.compactions(), 0u);
  s.insert_signed(100, 33);  // the 33rd spill compacts the first 32
  EXPECT_EQ(s.runs().size(), 2u);
  EXPECT_EQ(s.runs()[0].record_count, 32u);
  EXPECT_EQ(s.runs()[1].record_count, 1u);
  EXPECT_EQ(s.compactions(), 1u);
  EXPECT_EQ(s.peak_runs(), 32u);
  EXPECT_EQ(entries_in(dir->path()), 2u);
  for (int i = 34; i < 40; ++i) s.insert_signed(i % 5, static_cast<std::uint64_t>(i));  // 39 spills in all
  EXPECT_EQ(s.runs().size(), 8u);
  ExactSummary sum = finish_exact_state(std::move(s));
  EXPECT_EQ(sum.run_count, 9u);
  EXPECT_EQ(sum.compactions, 1u);
  EXPECT_EQ(sum.peak_run_count, 32u);
  EXPECT_EQ(sum.spill_bytes, 40u * 16u + 9u * 60u);
  EXPECT_EQ(sum.distinct_count, 6u);
  EXPECT_EQ(sum.duplicate_rows, 34u);
  EXPECT_GE(sum.peak_temp_bytes, sum.spill_bytes);
  EXPECT_EQ(chain.leaf().temp_used(), 0u);
  EXPECT_EQ(chain.leaf().memory_used(), 0u);
  EXPECT_EQ(entries_in(dir->path()), 0u);
}

TEST_F(ExactSpillTest, ManyCompactionsKeepEveryRecord) {
  SpillAreaRef dir = SpillArea::create();
  ExactState s = make_state(ExactValueKind::Unsigned, limits(kBig, kBig, 5), dir, 3);
  DuplicateOracle<std::uint64_t> oracle;
  std::mt19937_64 rng(7);
  for (std::uint64_t i = 0; i < 6000; ++i) {
    std::uint64_t v = rng() % 4000;
    oracle.add(v, i);
    s.insert_unsigned(v, i);
    ASSERT_LE(s.runs().size(), 32u);
  }
  EXPECT_GT(s.compactions(), 10u);
  ExactSummary sum = finish_exact_state(std::move(s));
  expect_same_counts(sum, oracle.expect(5));
}

TEST_F(ExactSpillTest, TemporaryStorageLimitFailsAndCleansUp) {
  {
    SpillAreaRef dir = SpillArea::create();
    // Two runs of 100 entries fit (2 x 1660 bytes), the third does not.
    ExactState s = make_state(ExactValueKind::Signed, limits(kBig, 2 * 1660 + 100), dir, 100);
    EngineError e = expect_error([&] {
      for (int i = 0; i < 1000; ++i) s.insert_signed(i, static_cast<std::uint64_t>(i));
    });
    EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
    EXPECT_EQ(e.code(), ErrorCode::ResourceLimit);
    EXPECT_STREQ(e.resource(), "temporary storage");
    EXPECT_EQ(e.requested(), 1660u);
    EXPECT_EQ(e.used(), 3320u);
    EXPECT_EQ(e.limit(), 3420u);
    EXPECT_EQ(e.display(),
              "Resource limit exceeded for temporary storage: requested 1660 with 3320 used and 3420 allowed");
    EXPECT_EQ(s.runs().size(), 2u);
    EXPECT_EQ(entries_in(dir->path()), 2u);
  }
  EXPECT_EQ(entries_in(root_), 0u);
}

TEST_F(ExactSpillTest, CompactionNeedsRoomForASecondCopy) {
  SpillAreaRef dir = SpillArea::create();
  // 33 single-entry runs need 33 x 76 bytes; the compacted copy of 32 more
  // than the limit allows.
  ExactState s = make_state(ExactValueKind::Signed, limits(kBig, 33 * 76 + 500), dir, 0);
  EngineError e = expect_error([&] {
    for (int i = 0; i < 34; ++i) s.insert_signed(i, static_cast<std::uint64_t>(i));
  });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_STREQ(e.resource(), "temporary storage");
  EXPECT_EQ(e.requested(), 32u * 16u + 60u);
  // The failed pass loses the 32 taken runs and their files.
  EXPECT_EQ(s.runs().size(), 1u);
  EXPECT_EQ(entries_in(dir->path()), 1u);
}

TEST_F(ExactSpillTest, SpillWithoutDirectoryIsAResourceLimit) {
  ExactState s = make_state(ExactValueKind::Signed, limits(12345, kBig, 0), nullptr);
  s.insert_signed(1, 0);
  s.insert_signed(2, 1);
  EngineError e = expect_error([&] { spill_exact_run(s); });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_STREQ(e.resource(), "exact_state_values_without_spill");
  EXPECT_EQ(e.requested(), 1u);
  EXPECT_EQ(e.used(), 2u);
  EXPECT_EQ(e.limit(), 12345u);
}

TEST_F(ExactSpillTest, LargeInputStaysWithinATightMemoryLimit) {
  SpillAreaRef dir = SpillArea::create();
  const std::uint64_t kLimit = 64 * 1024;
  AccountChain root = new_root_account(limits(kLimit, kBig, 20));
  AccountChain child = new_child_account(root, kLimit, kBig);
  ExactState s = new_exact_state(ExactValueKind::Bytes, child, dir, std::nullopt, CancelFlag());
  DuplicateOracle<std::string> oracle;
  std::mt19937_64 rng(99);
  for (std::uint64_t i = 0; i < 200000; ++i) {
    std::string v = "k" + std::to_string(rng() % 150000);
    oracle.add(v, i);
    s.insert_bytes(v, i);
  }
  ExactSummary sum = finish_exact_state(std::move(s));
  expect_same_counts(sum, oracle.expect(20));
  EXPECT_GT(sum.compactions, 0u);
  EXPECT_LE(sum.peak_memory_bytes, kLimit);
  EXPECT_LE(root.leaf().memory_peak(), kLimit);
  EXPECT_EQ(root.leaf().memory_used(), 0u);
  EXPECT_EQ(root.leaf().temp_used(), 0u);
}

// ---------------------------------------------------------------- cancellation

TEST_F(ExactSpillTest, CancellationStopsFinishingAndCompaction) {
  SpillAreaRef dir = SpillArea::create();
  {
    CancelFlag cancel;
    ExactState s = make_state(ExactValueKind::Signed, limits(kBig, kBig), dir, 2, cancel);
    for (int i = 0; i < 10; ++i) s.insert_signed(i, static_cast<std::uint64_t>(i));
    cancel.set();
    EngineError e = expect_error([&] { finish_exact_state(std::move(s)); });
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(e.code(), ErrorCode::Cancelled);
    EXPECT_EQ(entries_in(dir->path()), 0u);
  }
  {
    CancelFlag cancel;
    ExactState s = make_state(ExactValueKind::Unsigned, limits(kBig, kBig), nullptr, std::nullopt, cancel);
    s.insert_unsigned(3, 0);
    cancel.set();
    EXPECT_EQ(expect_error([&] { finish_exact_state(std::move(s)); }).kind(), ErrorKind::Cancelled);
    ExactState empty = make_state(ExactValueKind::Unsigned, limits(kBig, kBig), nullptr, std::nullopt, cancel);
    EXPECT_EQ(finish_exact_state(std::move(empty)).distinct_count, 0u);
  }
  {
    CancelFlag cancel;
    ExactState s = make_state(ExactValueKind::Signed, limits(kBig, kBig), dir, 0, cancel);
    for (int i = 0; i < 33; ++i) s.insert_signed(i, static_cast<std::uint64_t>(i));
    cancel.set();
    // The 33rd spill happens, the compaction pass refuses to start.
    EXPECT_EQ(expect_error([&] { s.insert_signed(99, 99); }).kind(), ErrorKind::Cancelled);
    EXPECT_EQ(s.runs().size(), 33u);
    EXPECT_EQ(s.compactions(), 0u);
  }
  EXPECT_EQ(entries_in(dir->path()), 0u);
}

}  // namespace
}  // namespace cw
