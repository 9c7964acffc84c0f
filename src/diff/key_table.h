// The hash tables behind the diff's key maps: open addressing over
// 64-bit hashes of key bytes, each slot holding the hash and a reference
// that the caller resolves to the key bytes it stands for (a record in an
// arena, or a row number). Key bytes are compared only when hashes agree.
#pragma once

#include <cstdint>
#include <sys/mman.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/resource.h"
#include "lib/worker_pool.h"

namespace cw::diff_detail {

// Asks for the cache line at `p`. The empty asm keeps a function that only
// prefetches from being taken as free of side effects, which would let the
// compiler drop its calls.
inline void prefetch_line(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

// A 64-bit hash of key bytes (not cryptographic: it only spreads keys over
// slots; equality is always decided on the bytes).
inline std::uint64_t hash_key_bytes(std::string_view bytes) {
  auto load = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto mix = [](std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t seed = k0 ^ n;
  while (n > 16) {
    seed = mix(load(p) ^ k1, load(p + 8) ^ seed);
    p += 16;
    n -= 16;
  }
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load(p);
    b = load(p + n - 8);
  } else if (n > 0) {
    std::uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    a = load(reinterpret_cast<const char*>(tail));
    b = n;
  }
  return mix(k1 ^ n, mix(a ^ k2, b ^ seed));
}

// Zeroed memory for tables and arenas. Large regions are mapped directly
// and offered huge pages: the key maps are read at random, and with small
// pages nearly every lookup in a large map also misses the TLB. Regions
// smaller than a huge page come from the heap, where they cost their size
// and not a page or more.
class MappedBytes {
 public:
  MappedBytes() = default;
  explicit MappedBytes(std::size_t bytes) {
    constexpr std::size_t kHuge = 2 << 20;
    if (bytes == 0) return;
    if (bytes < kHuge) {
      void* p = std::calloc(bytes, 1);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
      size_ = bytes;
      heap_ = true;
      return;
    }
    // Over-map by one huge page so that the region can start on a huge
    // page boundary; the unused ends are unmapped again.
    const std::size_t span = bytes + kHuge;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (base + kHuge - 1) & ~(kHuge - 1);
    if (start > base) ::munmap(p, start - base);
    const std::uintptr_t end = start + bytes;
    const std::uintptr_t span_end = base + span;
    if (span_end > end) ::munmap(reinterpret_cast<void*>(end), span_end - end);
    data_ = reinterpret_cast<char*>(start);
    size_ = bytes;
    if (bytes >= kHuge) ::madvise(data_, bytes, MADV_HUGEPAGE);
  }
  MappedBytes(MappedBytes&& o) noexcept : data_(o.data_), size_(o.size_), heap_(o.heap_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  MappedBytes& operator=(MappedBytes&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      heap_ = o.heap_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes() { release(); }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept {
    if (data_ != nullptr) {
      if (heap_) {
        std::free(data_);
      } else {
        ::munmap(data_, size_);
      }
    }
    data_ = nullptr;
    size_ = 0;
    heap_ = false;
  }
  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool heap_ = false;
};

// Slots of (hash, reference); a reference of 0 marks an empty slot. A
// table starts without slots and doubles as it fills, from the number of
// keys actually inserted: nothing the caller guesses sizes it. Every slot
// array is charged to the memory tracker given to insert() before it is
// allocated. The tracker cannot give memory back, so the array that a
// table outgrows stays charged: the charge covers the moment when the old
// and the new array both exist, and stays below twice the largest one.
class KeyTable {
 public:
  struct Slot {
    std::uint64_t hash;
    std::uint64_t ref;
  };

  KeyTable() = default;

  std::uint64_t size() const { return size_; }

  void prefetch(std::uint64_t hash) const {
    if (slots_ != nullptr) prefetch_line(&slots_[hash & mask_]);
  }
  // The reference in the first slot that a key of `hash` probes (0 when
  // empty); only a hint of what find() will meet first.
  std::uint64_t first_ref(std::uint64_t hash) const { return slots_ != nullptr ? slots_[hash & mask_].ref : 0; }

  // The reference stored for a key equal to the one with `hash`, or 0.
  // `same(ref)` tells whether the key behind `ref` is the one looked for.
  template <typename Same>
  std::uint64_t find(std::uint64_t hash, Same&& same) const {
    if (slots_ == nullptr) return 0;
    for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.ref == 0) return 0;
      if (s.hash == hash && same(s.ref)) return s.ref;
    }
  }

  // Inserts `ref` unless an equal key is present; returns the reference of
  // the present key, or 0 when `ref` was inserted. A table that has to grow
  // first charges its new slots to `memory` (throwing its ResourceLimit).
  template <typename Same>
  std::uint64_t insert(std::uint64_t hash, std::uint64_t ref, Same&& same, ChunkedReservation& memory) {
    grow_before_insert(size_, memory);
    return insert_with_room(hash, ref, same);
  }
  // The same in a table that has room for the key (grow_before_insert was
  // called for it): never grows.
  template <typename Same>
  std::uint64_t insert_with_room(std::uint64_t hash, std::uint64_t ref, Same&& same) {
    for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.ref == 0) {
        s.hash = hash;
        s.ref = ref;
        ++size_;
        return 0;
      }
      if (s.hash == hash && same(s.ref)) return s.ref;
    }
  }

  // Slot regions for inserts on several threads: the slots split into
  // regions of at least 4096 slots (at most 64 of them), so that inserts
  // into different regions touch different slots. A table too small for two
  // regions has one.
  std::uint64_t region_count() const {
    const std::uint64_t n = capacity_ / 4096;
    return n < 2 ? 1 : n < 64 ? n : 64;
  }
  // The region in which a key of `hash` starts its probe.
  std::uint64_t region_of(std::uint64_t hash, std::uint64_t regions) const {
    return (hash & mask_) / (capacity_ / regions);
  }
  // What insert_in_region gives when the probe reached the region's end.
  static constexpr std::uint64_t kPastRegion = ~std::uint64_t{0};
  // Inserts `ref` as insert() does, but probes only the slots of the region
  // where the key starts: kPastRegion when it reached the region's end
  // (the key must then go through insert()). Inserts in different regions
  // may run at once; the table must already have room for them
  // (grow_before_insert), and each is counted by count_inserted.
  template <typename Same>
  std::uint64_t insert_in_region(std::uint64_t hash, std::uint64_t ref, std::uint64_t regions, Same&& same) {
    const std::uint64_t region_slots = capacity_ / regions;
    const std::uint64_t start = hash & mask_;
    const std::uint64_t end = (start / region_slots + 1) * region_slots;
    for (std::uint64_t i = start; i < end; ++i) {
      Slot& s = slots_[i];
      if (s.ref == 0) {
        s.hash = hash;
        s.ref = ref;
        return 0;
      }
      if (s.hash == hash && same(s.ref)) return s.ref;
    }
    return kPastRegion;
  }
  void count_inserted(std::uint64_t n) { size_ += n; }

  // Grows the table as an insert does when it holds `present` keys. A
  // caller that charges the rows of a block before it inserts them calls
  // this after each row's charge, with the keys that row's insert would
  // find, so that the table's charges fall where they would fall row by
  // row; the inserts that follow then never grow it.
  void grow_before_insert(std::uint64_t present, ChunkedReservation& memory) {
    if ((present + 1) * 4 > capacity_ * 3) grow(memory);
  }

 private:
  static constexpr std::uint64_t kFirstCapacity = 16;

  void grow(ChunkedReservation& memory) {
    const std::uint64_t old_cap = capacity_;
    const std::uint64_t cap = old_cap == 0 ? kFirstCapacity : old_cap * 2;
    memory.reserve_diff_partition_memory(cap * sizeof(Slot));
    MappedBytes fresh(static_cast<std::size_t>(cap * sizeof(Slot)));
    MappedBytes old_memory = std::move(memory_);
    const Slot* old = reinterpret_cast<const Slot*>(old_memory.data());
    memory_ = std::move(fresh);
    slots_ = reinterpret_cast<Slot*>(memory_.data());
    capacity_ = cap;
    mask_ = cap - 1;
    if (old_cap < kParallelRehash) {
      for (std::uint64_t j = 0; j < old_cap; ++j) rehash(old[j]);
    } else {
      rehash_in_parts(old, old_cap);
    }
  }

  // Puts an entry of the old slots into the new ones.
  void rehash(const Slot& s) {
    if (s.ref == 0) return;
    std::uint64_t i = s.hash & mask_;
    while (slots_[i].ref != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }

  // The rehash of a large table on the pool. The old slots are cut into
  // parts at empty slots, so that no run of entries crosses a part; an
  // entry of old part [a, b) starts its probe at the same index or that
  // index plus the old capacity, so each part fills only the new slots [a,
  // b) and [a + old, b + old), and parts run at once. An entry whose probe
  // would leave those slots, and the entries before the first empty old
  // slot (a run that wraps around the end), go in afterwards one by one.
  void rehash_in_parts(const Slot* old, std::uint64_t old_cap) {
    const std::uint64_t parts = std::min<std::uint64_t>(64, old_cap / 4096);
    std::uint64_t first_empty = 0;
    while (first_empty < old_cap && old[first_empty].ref != 0) ++first_empty;
    std::vector<std::uint64_t> bounds(parts + 1, old_cap);
    for (std::uint64_t k = 0; k < parts; ++k) {
      std::uint64_t at = std::max(first_empty, k * (old_cap / parts));
      while (at < old_cap && old[at].ref != 0) ++at;
      bounds[k] = k == 0 ? first_empty : std::max(bounds[k - 1], at);
    }
    std::vector<std::vector<std::uint64_t>> left(parts);
    parallel_for(parts, [&](std::size_t k) {
      const std::uint64_t a = bounds[k], b = bounds[k + 1];
      for (std::uint64_t j = a; j < b; ++j) {
        const Slot& s = old[j];
        if (s.ref == 0) continue;
        std::uint64_t i = s.hash & mask_;
        const std::uint64_t end = i < old_cap ? b : b + old_cap;
        while (i < end && slots_[i].ref != 0) ++i;
        if (i < end) {
          slots_[i] = s;
        } else {
          left[k].push_back(j);
        }
      }
    });
    for (std::uint64_t j = 0; j < first_empty; ++j) rehash(old[j]);
    for (const auto& part : left) {
      for (const std::uint64_t j : part) rehash(old[j]);
    }
  }

  static constexpr std::uint64_t kParallelRehash = 1 << 16;

  MappedBytes memory_;
  Slot* slots_ = nullptr;
  std::uint64_t capacity_ = 0, mask_ = 0, size_ = 0;
};

// Append-only storage whose records never move. Records can be visited
// again in the order they were allocated. Blocks start small and double up
// to kBlock: a block of huge pages is resident a huge page at a time from
// its first record on, which a few records should not cost.
class ByteArena {
 public:
  static constexpr std::size_t kFirstBlock = 64 << 10;
  static constexpr std::size_t kBlock = 4 << 20;
  // n bytes, 8-byte aligned.
  char* allocate(std::size_t n) {
    n = (n + 7) & ~std::size_t{7};
    if (blocks_.empty() || n > blocks_.back().size - blocks_.back().used) {
      const std::size_t next = blocks_.empty() ? kFirstBlock : std::min(kBlock, blocks_.back().size * 2);
      const std::size_t size = n > next ? n : next;
      blocks_.push_back(Block{MappedBytes(size), size, 0});
    }
    Block& b = blocks_.back();
    char* p = b.data.data() + b.used;
    b.used += n;
    return p;
  }
  // f(begin, used bytes) for every block in allocation order.
  template <typename F>
  void for_each_block(F&& f) const {
    for (const Block& b : blocks_) f(static_cast<const char*>(b.data.data()), b.used);
  }

 private:
  struct Block {
    MappedBytes data;
    std::size_t size;
    std::size_t used;
  };
  std::vector<Block> blocks_;
};

}  // namespace cw::diff_detail
