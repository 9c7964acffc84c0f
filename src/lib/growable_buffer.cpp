/*
 * Grows, shrinks and frees one Block, kept on the heap below kMappedBytes (256 KiB) and in an
 * anonymous private mapping from there up. A mapped block grows by mremap without a copy, and
 * shrinking it gives whole pages back with madvise while its length stays. Under AddressSanitizer
 * nothing is mapped and every block stays on the heap. block.bytes is the capacity: the requested
 * size on the heap, a multiple of the page when mapped.
 */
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

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t page_rounded(std::size_t bytes) {
  const std::size_t page = page_size();
  // Rounding up near the top of size_t would overflow, so such a request fails like any
  // allocation; with 4096-byte pages 5000 rounds to 8192.
  if (bytes > ~std::size_t{0} - (page - 1)) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void grow(Block& block, std::size_t keep_bytes, std::size_t new_bytes) {
  if (block.data != nullptr && block.mapped) {
    // Within the mapping's length the room is there already: the pages
    // past what the buffer held were never written or were given back.
    if (new_bytes <= block.bytes) return;
    const std::size_t length = page_rounded(new_bytes);
    // mremap may move the mapping, so block.data must be updated from its result.
    void* p = ::mremap(block.data, block.bytes, length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    block.data = p;
    block.bytes = length;
    return;
  }
  // realloc keeps the old contents itself, so keep_bytes is not needed here; an empty block (null
  // data) is simply allocated.
  if (!(kMaps && block.mapped) && new_bytes < kMappedBytes) {
    void* p = std::realloc(block.data, new_bytes);
    if (p == nullptr) throw std::bad_alloc();
    block.data = p;
    block.bytes = new_bytes;
    block.mapped = false;
    return;
  }
  // A heap or empty block crossing the threshold: keep_bytes are copied from the old heap block,
  // which must hold them, before it is freed.
  const std::size_t length = page_rounded(new_bytes);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (keep_bytes != 0) std::memcpy(p, block.data, keep_bytes);
  std::free(block.data);
  block.data = p;
  block.bytes = length;
  block.mapped = true;
}

// On a failed realloc the old block is untouched and false is returned. For a mapped block, with
// 4096-byte pages and new_bytes 5000, the first 8192 bytes stay and the pages after them are
// dropped.
bool shrink(Block& block, std::size_t new_bytes) noexcept {
  if (!block.mapped) {
    void* p = std::realloc(block.data, new_bytes);
    if (p == nullptr) return false;
    block.data = p;
    block.bytes = new_bytes;
    return true;
  }
  const std::size_t page = page_size();
  const std::size_t from = (new_bytes + page - 1) / page * page;
  if (from >= block.bytes) return true;
  return ::madvise(static_cast<char*>(block.data) + from, block.bytes - from, MADV_DONTNEED) == 0;
}

// Same page dropping as shrink for mapped blocks, with failures ignored; heap and empty blocks are
// left alone.
void discard(Block& block, std::size_t from_bytes) noexcept {
  if (block.data == nullptr || !block.mapped) return;
  const std::size_t page = page_size();
  const std::size_t from = (from_bytes + page - 1) / page * page;
  if (from < block.bytes) ::madvise(static_cast<char*>(block.data) + from, block.bytes - from, MADV_DONTNEED);
}

void release(Block& block) noexcept {
  if (block.data == nullptr) return;
  if (block.mapped) {
    ::munmap(block.data, block.bytes);
  } else {
    std::free(block.data);
  }
  // Reset to an empty heap block, so a second release does nothing and a later grow starts fresh.
  block = Block{};
}

}  // namespace cw::growable_buffer_detail
