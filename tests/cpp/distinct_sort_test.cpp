// The buffer sort must give (value, row) order whichever algorithm the
// accounts allow: radix with scratch memory, or in place without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "distinct/exact.h"

namespace cw {
namespace {

// Grants 2^40 for the first limit, or 0 so the scratch reservation is refused and the sort has to
// work in place.
AccountChain account_for(bool scratch_granted) {
  return new_root_account(ResourceLimits{scratch_granted ? (std::uint64_t{1} << 40) : 0, 0, 0, 0});
}

// Covers tiny and large n against ranges of 3 (many equal values), 5000 and the full 64 bits,
// under both accounts.
TEST(ExactSort, FixedKindsMatchAComparisonSort) {
  std::mt19937_64 rng(5);
  for (bool granted : {true, false}) {
    for (ExactValueKind kind : {ExactValueKind::Signed, ExactValueKind::Unsigned, ExactValueKind::Float}) {
      // 300000 entries are sorted on the worker pool.
      for (std::size_t n :
           {std::size_t{2}, std::size_t{47}, std::size_t{600}, std::size_t{50000}, std::size_t{300000}}) {
        for (std::uint64_t range : {std::uint64_t{3}, std::uint64_t{5000}, ~std::uint64_t{0}}) {
          SCOPED_TRACE(std::string(exact_value_kind_name(kind)) + " n=" + std::to_string(n) +
                       " range=" + std::to_string(range) + (granted ? " radix" : " in place"));
          ExactEntries e(n);
          for (auto& x : e) {
            std::uint64_t v = range == ~std::uint64_t{0} ? rng() : rng() % range;
            // Half of the signed values are negated in two's complement, so the order must treat
            // the top bit as a sign.
            if (kind == ExactValueKind::Signed && rng() % 2)
              v = static_cast<std::uint64_t>(-static_cast<std::int64_t>(v));
            // Rows are drawn from [0, n/2], so equal (value, row) pairs occur too, and ties must
            // also match the reference.
            x = ExactEntry{v, rng() % (n / 2 + 1)};  // repeated rows too
          }
          std::vector<ExactEntry> want(e.begin(), e.end());
          std::sort(want.begin(), want.end(), [kind](const ExactEntry& a, const ExactEntry& b) {
            if (a.value != b.value) {
              // Float entries compare as unsigned raw bits, just like Unsigned.
              return kind == ExactValueKind::Signed
                         ? static_cast<std::int64_t>(a.value) < static_cast<std::int64_t>(b.value)
                         : a.value < b.value;
            }
            return a.row < b.row;
          });
          sort_exact_entries(kind, e, nullptr, account_for(granted));
          ASSERT_TRUE(std::equal(e.begin(), e.end(), want.begin(), [](const ExactEntry& a, const ExactEntry& b) {
            return a.value == b.value && a.row == b.row;
          }));
        }
      }
    }
  }
}

// Stems include the empty string, embedded NULs, values that are prefixes of one another, and
// 0xff, so both the prefix ordering and the unsigned byte order are exercised.
TEST(ExactSort, ByteValuesMatchAComparisonSort) {
  std::mt19937_64 rng(6);
  const std::string stems[] = {
      "", std::string(8, '\0'), "prefix-7", "prefix-7x", std::string(100, 'p'), std::string(100, 'p') + '\0', "\xff"};
  // 200000 entries are split and their refs sorted on the worker pool.
  for (int count : {20000, 200000}) {
    for (bool granted : {true, false}) {
      SCOPED_TRACE(std::string(granted ? "prefix radix" : "in place") + " n=" + std::to_string(count));
      std::vector<std::uint8_t> arena;
      ExactEntries e;
      std::vector<std::pair<std::string, std::uint64_t>> want;
      for (int i = 0; i < count; ++i) {
        // Appends up to two bytes, each one of NUL, 'a' or 0xff.
        std::string v = stems[rng() % 7];
        for (std::size_t k = rng() % 3; k > 0; --k) v.push_back(static_cast<char>("\0a\xff"[rng() % 3]));
        std::uint64_t row = rng() % 5000;
        // The low 32 bits hold the value's offset into the arena, and the high 32 bits hold its
        // length.
        e.push_back(ExactEntry{arena.size() | (static_cast<std::uint64_t>(v.size()) << 32), row});
        arena.insert(arena.end(), v.begin(), v.end());
        want.emplace_back(v, row);
      }
      std::sort(want.begin(), want.end());  // std::string orders by unsigned bytes
      sort_exact_entries(ExactValueKind::Bytes, e, arena.data(), account_for(granted));
      for (std::size_t i = 0; i < e.size(); ++i) {
        // Decodes the sorted entry back into its bytes to compare it with the reference order.
        std::string got(reinterpret_cast<const char*>(arena.data() + static_cast<std::uint32_t>(e[i].value)),
                        static_cast<std::size_t>(e[i].value >> 32));
        ASSERT_EQ(got, want[i].first) << "at " << i;
        ASSERT_EQ(e[i].row, want[i].second) << "at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace cw
