#include "lib/growable_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace cw::growable_buffer_detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMaps = false;
constexpr std::size_t kMappedBytes = ~std::size_t{0};
#else
constexpr bool kMaps = true;
// Below this a block is on the heap, where growing it by a copy costs
// little and small blocks do not each take a mapping of their own.
constexpr std::size_t kMappedBytes = std::size_t{1} << 18;
#endif

std::size_t page_rounded(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > ~std::size_t{0} - (page - 1)) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* grow(void* old, std::size_t old_bytes, bool& mapped, std::size_t keep_bytes, std::size_t new_bytes) {
  if (old != nullptr && mapped) {
    const std::size_t old_length = page_rounded(old_bytes);
    const std::size_t length = page_rounded(new_bytes);
    if (length == old_length) return old;
    void* p = ::mremap(old, old_length, length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  if (!(kMaps && mapped) && new_bytes < kMappedBytes) {
    void* p = std::realloc(old, new_bytes);
    if (p == nullptr) throw std::bad_alloc();
    mapped = false;
    return p;
  }
  const std::size_t length = page_rounded(new_bytes);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (keep_bytes != 0) std::memcpy(p, old, keep_bytes);
  std::free(old);
  mapped = true;
  return p;
}

void* shrink(void* block, std::size_t old_bytes, bool mapped, std::size_t new_bytes) noexcept {
  if (!mapped) return std::realloc(block, new_bytes);
  const std::size_t old_length = page_rounded(old_bytes);
  const std::size_t length = page_rounded(new_bytes);
  if (length == old_length) return block;
  // In place: the pages past the new length are unmapped.
  void* p = ::mremap(block, old_length, length, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void discard(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) ::madvise(block, page_rounded(bytes), MADV_DONTNEED);
}

void release(void* block, std::size_t bytes, bool mapped) noexcept {
  if (block == nullptr) return;
  if (mapped) {
    ::munmap(block, page_rounded(bytes));
  } else {
    std::free(block);
  }
}

}  // namespace cw::growable_buffer_detail
