// BLAKE3 runs an order of magnitude slower when fed a few bytes per update
// than when fed whole runs of chunks, which it hashes in parallel lanes.
// Cells are therefore written into a staging buffer that is handed to the
// hasher in large pieces that end on 16 KiB boundaries of the hashed stream
// (the digest does not depend on how the input is split).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lib/digest.h"

namespace cw::detail {

// A hasher and the number of bytes it was fed.
struct HashTarget {
  Blake3 hasher;
  std::uint64_t fed = 0;
};

class StagedHasher {
 public:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  static constexpr std::size_t kAlign = 16 * 1024;
  // The most that reserve() hands out at once.
  static constexpr std::size_t kSlack = 4096;
  static constexpr std::size_t kCapacity = kFlushAt + kSlack;

  StagedHasher() : buf_(new std::uint8_t[kCapacity]) {}
  StagedHasher(const StagedHasher&) = delete;
  StagedHasher& operator=(const StagedHasher&) = delete;

  // Directs the following writes to `target`; everything staged for the
  // previous target must have been flushed with flush_all().
  void bind(HashTarget* target) { target_ = target; }

  // Room for n <= kSlack bytes; commit() what was written.
  std::uint8_t* reserve(std::size_t n) {
    if (len_ >= kFlushAt) flush_aligned();
    return buf_.get() + len_;
  }
  void commit(std::size_t n) { len_ += n; }

  // Bulk writers: `window()` flushes when needed and gives the free space.
  std::uint8_t* window(std::size_t& room) {
    if (len_ >= kFlushAt) flush_aligned();
    room = kCapacity - len_;
    return buf_.get() + len_;
  }

  void put(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      if (len_ >= kFlushAt) flush_aligned();
      const std::size_t k = std::min(n, kCapacity - len_);
      std::memcpy(buf_.get() + len_, p, k);
      len_ += k;
      p += k;
      n -= k;
    }
  }
  void put_byte(std::uint8_t b) { *reserve(1) = b, commit(1); }

  void flush_all() {
    if (len_ > 0) feed(len_);
    len_ = 0;
  }

 private:
  void feed(std::size_t n) {
    target_->hasher.update(buf_.get(), n);
    target_->fed += n;
  }
  // Feeds the longest prefix that leaves the target's stream at a multiple
  // of kAlign and keeps the rest (less than kAlign bytes) staged.
  void flush_aligned() {
    const std::size_t rest = static_cast<std::size_t>((target_->fed + len_) % kAlign);
    const std::size_t n = len_ - std::min(rest, len_);
    if (n == 0) return;
    feed(n);
    std::memmove(buf_.get(), buf_.get() + n, len_ - n);
    len_ -= n;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t len_ = 0;
  HashTarget* target_ = nullptr;
};

}  // namespace cw::detail
