// Sorting the buffer of an exact state by (value, row).
//
// Fixed kinds: an LSD radix sort on the 64-bit order key (passes whose digit
// is the same for every entry are skipped), stable so that rows inserted in
// ascending order stay sorted within equal values; groups of equal values
// whose rows are out of order are then sorted by row. It needs a scratch
// copy of the buffer; when the accounts refuse that, an in-place MSD radix
// sort does the work instead (about half as fast, still well ahead of a
// comparison sort).
// Bytes: a radix sort of (8-byte big-endian prefix, entry) pairs that
// descends 8 bytes at a time into groups of equal prefixes, so most work is
// on integers in contiguous memory instead of arena lookups. Its pairs are
// charged to the accounts; where the accounts refuse them, the entries are
// first split in place by prefix bytes until the parts are small enough
// for pairs.
#include <algorithm>
#include <bit>
#include <cstring>

#include "distinct/exact.h"

namespace cw {

namespace {

constexpr std::size_t kRadixMinEntries = 512;
// Past this depth identical prefixes are compared with memcmp directly.
constexpr std::uint64_t kMaxPrefixDepth = 64;

struct FixedLess {
  ExactValueKind kind;
  bool operator()(const ExactEntry& a, const ExactEntry& b) const {
    std::uint64_t ka = exact_order_key(kind, a.value), kb = exact_order_key(kind, b.value);
    if (ka != kb) return ka < kb;
    return a.row < b.row;
  }
};

struct RowLess {
  bool operator()(const ExactEntry& a, const ExactEntry& b) const { return a.row < b.row; }
};

void radix_sort_fixed(ExactValueKind kind, ExactEntry* a, ExactEntry* tmp, std::size_t n) {
  const std::uint64_t flip = exact_order_flip(kind);
  std::vector<std::uint32_t> hist(8 * 256, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t k = a[i].value ^ flip;
    for (int d = 0; d < 8; ++d) ++hist[d * 256 + ((k >> (8 * d)) & 0xFF)];
  }
  ExactEntry* src = a;
  ExactEntry* dst = tmp;
  for (int d = 0; d < 8; ++d) {
    std::uint32_t* h = hist.data() + d * 256;
    std::uint64_t k0 = (a[0].value ^ flip) >> (8 * d) & 0xFF;
    if (h[k0] == n) continue;  // every entry has this digit
    std::uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      std::uint32_t c = h[b];
      h[b] = sum;
      sum += c;
    }
    const int shift = 8 * d;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t k = src[i].value ^ flip;
      dst[h[(k >> shift) & 0xFF]++] = src[i];
    }
    std::swap(src, dst);
  }
  if (src != a) std::memcpy(a, src, n * sizeof(ExactEntry));
  // Stability kept insertion order within equal values; fix groups whose
  // rows were not inserted in ascending order.
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    bool sorted = true;
    while (j < n && a[j].value == a[i].value) {
      if (a[j].row < a[j - 1].row) sorted = false;
      ++j;
    }
    if (!sorted) std::sort(a + i, a + j, RowLess{});
    i = j;
  }
}

// In-place MSD radix sort (American flag sort) on a 64-bit key, most
// significant byte first; bytes shared by a whole bucket cost one counting
// pass and no moves. Buckets below kMsdSmall entries, and buckets whose keys
// are all equal, are finished by `small`, which must order them completely.
constexpr std::size_t kMsdSmall = 48;

template <typename T, typename KeyF, typename SmallF>
void msd_radix_sort(T* a, std::size_t n, int byte, const KeyF& key, const SmallF& small) {
  for (;;) {
    if (n < kMsdSmall || byte < 0) {
      small(a, n);
      return;
    }
    const int shift = 8 * byte;
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[(key(a[i]) >> shift) & 0xFF];
    std::size_t only = 256;
    for (int b = 0; b < 256; ++b) {
      if (count[b] == n) only = static_cast<std::size_t>(b);
    }
    if (only != 256) {  // every key has this byte
      --byte;
      continue;
    }
    std::size_t next[256], end[256];
    std::size_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      next[b] = sum;
      sum += count[b];
      end[b] = sum;
    }
    for (int b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        T v = a[next[b]];
        std::size_t d = (key(v) >> shift) & 0xFF;
        while (d != static_cast<std::size_t>(b)) {
          std::swap(v, a[next[d]++]);
          d = (key(v) >> shift) & 0xFF;
        }
        a[next[b]++] = v;
      }
    }
    std::size_t start = 0;
    for (int b = 0; b < 256; ++b) {
      if (count[b] > 1) msd_radix_sort(a + start, count[b], byte - 1, key, small);
      start += count[b];
    }
    return;
  }
}

struct PrefixRef {
  std::uint64_t prefix;  // 8 value bytes from the current depth, big-endian, zero padded
  ExactEntry entry;
};

inline std::uint64_t load_prefix(const std::uint8_t* arena, const ExactEntry& e, std::uint64_t depth) {
  std::uint32_t len = exact_entry_len(e);
  if (len <= depth) return 0;
  std::uint64_t avail = len - depth;
  std::uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b, arena + exact_entry_offset(e) + depth, avail < 8 ? avail : 8);
  std::uint64_t v;
  std::memcpy(&v, b, 8);
  return __builtin_bswap64(v);
}

struct BytesLess {
  const std::uint8_t* arena;
  std::uint64_t depth;  // bytes before depth are known equal
  bool operator()(const ExactEntry& a, const ExactEntry& b) const {
    std::uint32_t la = exact_entry_len(a), lb = exact_entry_len(b);
    int c = compare_exact_bytes(arena + exact_entry_offset(a) + depth, la - depth,
                                arena + exact_entry_offset(b) + depth, lb - depth);
    if (c != 0) return c < 0;
    return a.row < b.row;
  }
};

// Sorts refs whose values agree on their first `depth` bytes.
void sort_prefix_refs(const std::uint8_t* arena, PrefixRef* r, std::size_t n, std::uint64_t depth) {
  if (n < 2) return;
  if (depth >= kMaxPrefixDepth) {
    std::sort(r, r + n, [&](const PrefixRef& a, const PrefixRef& b) { return BytesLess{arena, depth}(a.entry, b.entry); });
    return;
  }
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    r[i].prefix = load_prefix(arena, r[i].entry, depth);
    differ |= r[i].prefix ^ r[0].prefix;
  }
  // Bytes above the highest one in which the prefixes differ need no pass.
  if (differ != 0) {
    msd_radix_sort(
        r, n, (63 - std::countl_zero(differ)) / 8, [](const PrefixRef& p) { return p.prefix; },
        [](PrefixRef* a, std::size_t m) {
          std::sort(a, a + m, [](const PrefixRef& x, const PrefixRef& y) { return x.prefix < y.prefix; });
        });
  }
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && r[j].prefix == r[i].prefix) ++j;
    if (j - i > 1) {
      // Equal padded prefixes: a value that ends within these 8 bytes is a
      // prefix of every longer one, so short ones come first, by length and
      // row; the long ones continue 8 bytes further.
      const std::uint64_t end = depth + 8;
      PrefixRef* mid =
          std::partition(r + i, r + j, [end](const PrefixRef& p) { return exact_entry_len(p.entry) <= end; });
      std::sort(r + i, mid, [](const PrefixRef& a, const PrefixRef& b) {
        std::uint32_t la = exact_entry_len(a.entry), lb = exact_entry_len(b.entry);
        if (la != lb) return la < lb;
        return a.entry.row < b.entry.row;
      });
      sort_prefix_refs(arena, mid, static_cast<std::size_t>(r + j - mid), end);
    }
    i = j;
  }
}

// Sorts refs built for entries [e, e + n), then writes the entries back in
// their order.
void sort_through_refs(const std::uint8_t* arena, ExactEntry* e, std::size_t n, std::uint64_t depth) {
  std::vector<PrefixRef> refs(n);
  for (std::size_t i = 0; i < n; ++i) refs[i].entry = e[i];
  sort_prefix_refs(arena, refs.data(), n, depth);
  for (std::size_t i = 0; i < n; ++i) e[i] = refs[i].entry;
}

// The order of sort_prefix_refs for entries whose values agree on their
// first `depth` bytes, with refs only for as many entries as the accounts
// grant. Where refs for the whole range are refused, the range is split in
// place (American flag) on the highest 8-byte prefix byte in which its
// entries differ, reading prefixes from the arena, and each part is sorted
// the same way; parts soon become small enough for refs.
void sort_prefix_in_place(const std::uint8_t* arena, ExactEntry* e, std::size_t n, std::uint64_t depth,
                          const AccountChain& account) {
  if (n < 2) return;
  if (depth >= kMaxPrefixDepth) {
    std::sort(e, e + n, BytesLess{arena, depth});
    return;
  }
  if (auto refs_charge = try_reserve_optional_memory(account, static_cast<std::uint64_t>(n) * sizeof(PrefixRef))) {
    sort_through_refs(arena, e, n, depth);
    return;
  }
  auto key = [arena, depth](const ExactEntry& x) { return load_prefix(arena, x, depth); };
  if (n < kMsdSmall) {
    std::sort(e, e + n, BytesLess{arena, depth});
    return;
  }
  const std::uint64_t first = key(e[0]);
  std::uint64_t differ = 0;
  for (std::size_t i = 1; i < n; ++i) differ |= key(e[i]) ^ first;
  if (differ != 0) {
    const int shift = 8 * ((63 - std::countl_zero(differ)) / 8);
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[(key(e[i]) >> shift) & 0xFF];
    std::size_t next[256], end[256];
    std::size_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      next[b] = sum;
      sum += count[b];
      end[b] = sum;
    }
    for (int b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        ExactEntry v = e[next[b]];
        std::size_t d = (key(v) >> shift) & 0xFF;
        while (d != static_cast<std::size_t>(b)) {
          std::swap(v, e[next[d]++]);
          d = (key(v) >> shift) & 0xFF;
        }
        e[next[b]++] = v;
      }
    }
    std::size_t start = 0;
    for (int b = 0; b < 256; ++b) {
      sort_prefix_in_place(arena, e + start, count[b], depth, account);
      start += count[b];
    }
    return;
  }
  // One prefix for all: values ending within it come first (by length and
  // row), the longer ones continue 8 bytes further.
  const std::uint64_t end = depth + 8;
  ExactEntry* mid = std::partition(e, e + n, [end](const ExactEntry& x) { return exact_entry_len(x) <= end; });
  std::sort(e, mid, [](const ExactEntry& a, const ExactEntry& b) {
    std::uint32_t la = exact_entry_len(a), lb = exact_entry_len(b);
    if (la != lb) return la < lb;
    return a.row < b.row;
  });
  sort_prefix_in_place(arena, mid, static_cast<std::size_t>(e + n - mid), end, account);
}

}  // namespace

void sort_exact_entries(ExactValueKind kind, std::vector<ExactEntry>& entries, const std::uint8_t* arena,
                        const AccountChain& account) {
  const std::size_t n = entries.size();
  if (n < 2) return;
  if (kind != ExactValueKind::Bytes) {
    const std::uint64_t flip = exact_order_flip(kind);
    if (n >= kRadixMinEntries && n <= 0xFFFFFFFFu) {
      const std::uint64_t scratch_bytes = static_cast<std::uint64_t>(n) * sizeof(ExactEntry);
      if (auto scratch_charge = try_reserve_optional_memory(account, scratch_bytes)) {
        std::vector<ExactEntry> scratch(n);
        radix_sort_fixed(kind, entries.data(), scratch.data(), n);
        return;
      }
    }
    msd_radix_sort(
        entries.data(), n, 7, [flip](const ExactEntry& e) { return e.value ^ flip; },
        [kind](ExactEntry* a, std::size_t m) { std::sort(a, a + m, FixedLess{kind}); });
    return;
  }
  sort_prefix_in_place(arena, entries.data(), n, 0, account);
}

}  // namespace cw
