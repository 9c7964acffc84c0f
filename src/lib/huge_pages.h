// Large working buffers (sort buffers, their scratch copies) are written
// once from end to end right after they are allocated. On 4 KiB pages that
// costs a page fault per page and, for a radix sort's scattered writes, a
// TLB miss on most of them; asking for transparent huge pages cuts both.
// Only a hint: a kernel that refuses or ignores it changes nothing.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace cw {

// Below this a buffer is left to the allocator as it is.
inline constexpr std::size_t kHugePageHintBytes = std::size_t{4} << 20;

inline void advise_huge_pages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (data == nullptr || bytes < kHugePageHintBytes) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace cw
