// Sorting the buffer of an exact state by (value, row).
//
// Fixed kinds: an LSD radix sort on the 64-bit order key (passes whose digit
// is the same for every entry are skipped), stable so that rows inserted in
// ascending order stay sorted within equal values; groups of equal values
// whose rows are out of order are then sorted by row. It needs a scratch
// copy of the buffer; when the accounts refuse that, an in-place MSD radix
// sort does the work instead: 8-bit digits taken from the highest bit that
// still varies within a bucket, until the buckets fit in the cache, where
// an LSD sort through a small scratch area of a fixed size finishes them.
//
// The sorts are compiled once per instruction-set level (sort_simd.inc).
// Bytes: a radix sort of (8-byte big-endian prefix, entry) pairs that
// descends 8 bytes at a time into groups of equal prefixes, so most work is
// on integers in contiguous memory instead of arena lookups. Its pairs are
// charged to the accounts; where the accounts refuse them, the entries are
// first split in place by prefix bytes until the parts are small enough
// for pairs.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "distinct/exact.h"
#include "lib/simd.h"
#include "lib/worker_pool.h"

namespace cw {

#define CW_SIMD_BODY "distinct/sort_simd.inc"
#include "lib/simd_foreach.inc"

namespace {

using SortFn = void (*)(ExactValueKind, ExactEntries&, const std::uint8_t*, const AccountChain&, bool);

// Chosen once, when the module is loaded.
const SortFn kSort = simd_pick(&simd_baseline::sort_entries, &simd_avx2::sort_entries, &simd_avx512::sort_entries);

}  // namespace

void sort_exact_entries(ExactValueKind kind, ExactEntries& entries, const std::uint8_t* arena,
                        const AccountChain& account) {
  kSort(kind, entries, arena, account, true);
}

void sort_exact_entries_by_value(ExactValueKind kind, ExactEntries& entries, const AccountChain& account) {
  if (kind == ExactValueKind::Bytes) internal_fault("a value-only sort is for fixed kinds");
  kSort(kind, entries, nullptr, account, false);
}

}  // namespace cw
