#include "lib/growable_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace cw::growable_buffer_detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMappedBytes = ~std::size_t{0};
#else
// Below this a block is on the heap, where growing it by a copy costs
// little and small blocks do not each take a mapping of their own.
constexpr std::size_t kMappedBytes = std::size_t{1} << 18;
#endif

std::size_t page_rounded(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > ~std::size_t{0} - (page - 1)) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

bool mapped(std::size_t bytes) { return bytes >= kMappedBytes; }

}  // namespace

void* grow(void* old, std::size_t old_bytes, std::size_t keep_bytes, std::size_t new_bytes) {
  if (!mapped(new_bytes)) {
    void* p = std::realloc(old, new_bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const std::size_t length = page_rounded(new_bytes);
  if (old != nullptr && mapped(old_bytes)) {
    void* p = ::mremap(old, page_rounded(old_bytes), length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (keep_bytes != 0) std::memcpy(p, old, keep_bytes);
  std::free(old);
  return p;
}

void release(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (mapped(bytes)) {
    ::munmap(block, page_rounded(bytes));
  } else {
    std::free(block);
  }
}

}  // namespace cw::growable_buffer_detail
