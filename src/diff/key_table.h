// The hash tables behind the diff's key maps: open addressing over
// 64-bit hashes of key bytes, each slot holding the hash and a reference
// that the caller resolves to the key bytes it stands for (a record in an
// arena, or a row number). Key bytes are compared only when hashes agree.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace cw::diff_detail {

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

// Slots of (hash, reference); a reference of 0 marks an empty slot.
class KeyTable {
 public:
  struct Slot {
    std::uint64_t hash;
    std::uint64_t ref;
  };

  explicit KeyTable(std::uint64_t expected = 0) {
    std::uint64_t cap = 1024;
    while (cap < UINT64_C(1) << 40 && cap * 3 < expected * 4) cap *= 2;
    init(cap);
  }

  std::uint64_t size() const { return size_; }

  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

  // The reference stored for a key equal to the one with `hash`, or 0.
  // `same(ref)` tells whether the key behind `ref` is the one looked for.
  template <typename Same>
  std::uint64_t find(std::uint64_t hash, Same&& same) const {
    for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.ref == 0) return 0;
      if (s.hash == hash && same(s.ref)) return s.ref;
    }
  }

  // Inserts `ref` unless an equal key is present; returns the reference of
  // the present key, or 0 when `ref` was inserted.
  template <typename Same>
  std::uint64_t insert(std::uint64_t hash, std::uint64_t ref, Same&& same) {
    if ((size_ + 1) * 4 > capacity_ * 3) grow();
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

 private:
  void init(std::uint64_t cap) {
    capacity_ = cap;
    mask_ = cap - 1;
    slots_.reset(new Slot[cap]());
  }
  void grow() {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const std::uint64_t old_cap = capacity_;
    init(old_cap * 2);
    for (std::uint64_t j = 0; j < old_cap; ++j) {
      const Slot& s = old[j];
      if (s.ref == 0) continue;
      std::uint64_t i = s.hash & mask_;
      while (slots_[i].ref != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::uint64_t capacity_ = 0, mask_ = 0, size_ = 0;
};

// Append-only storage whose records never move.
class ByteArena {
 public:
  static constexpr std::size_t kBlock = 4 << 20;
  // n bytes, 8-byte aligned.
  char* allocate(std::size_t n) {
    n = (n + 7) & ~std::size_t{7};
    if (n > left_) {
      const std::size_t size = n > kBlock ? n : kBlock;
      blocks_.emplace_back(new std::uint64_t[size / 8]);
      cur_ = reinterpret_cast<char*>(blocks_.back().get());
      left_ = size;
    }
    char* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }

 private:
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace cw::diff_detail
