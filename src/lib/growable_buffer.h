// A growable array of trivially copyable elements whose growth never
// copies a large block.
//
// Small blocks live on the heap and grow by realloc. From kMappedBytes on a
// block is an anonymous mapping of its own that mremap extends or moves by
// its page tables: growing a buffer of hundreds of megabytes copies nothing
// and never holds the old and the new block at once, so a buffer can start
// small and double as values come without the memory it takes ever being
// more than what it is charged for. Elements that resize() adds are left
// uninitialised: their first writer (often on the worker pool) is the first
// to touch their pages.
//
// A mapping stays one, of the same length, when shrink_to() makes the
// buffer smaller: the pages past what the buffer holds go back to the
// system, and growing back within that length takes no system call, the
// pages coming back as they are written. A buffer told to map_blocks()
// takes a mapping from its first block on, whatever its size. So a buffer
// that is emptied and refilled (an exact set's after each run) gives its
// pages back as it shrinks or is freed and takes them again as it grows,
// never through the heap, where the blocks a long-lived process frees stay
// resident and a block of a new size can land on pages not yet touched.
//
// Under the address sanitizer every block stays on the heap, where the
// sanitizer sees a read or write past its end.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace cw {

namespace growable_buffer_detail {

// A block of this allocator: on the heap (`bytes` long), or a mapping of
// its own (`bytes`: its length, whole pages, of which the buffer uses the
// front). Without data, `mapped` says whether the first block is to be a
// mapping whatever its size.
struct Block {
  void* data = nullptr;
  std::size_t bytes = 0;
  bool mapped = false;
};

// Makes the block hold at least `new_bytes`, its first `keep_bytes` kept.
// Throws std::bad_alloc when the system refuses; the block is then as it
// was.
void grow(Block& block, std::size_t keep_bytes, std::size_t new_bytes);
// Makes the block hold `new_bytes` (0 < new_bytes, no more than it holds),
// its first new_bytes kept: a mapping keeps its length and gives the pages
// past new_bytes back; a heap block is reallocated. False, the block as it
// was, where the system refuses.
bool shrink(Block& block, std::size_t new_bytes) noexcept;
// Gives the pages of a mapping from `from_bytes` on back, the mapping
// kept. Nothing for a heap block.
void discard(Block& block, std::size_t from_bytes) noexcept;
// Frees the block; an empty one is fine.
void release(Block& block) noexcept;

}  // namespace growable_buffer_detail

template <class T>
class GrowableBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  GrowableBuffer() = default;
  // n elements, uninitialised.
  explicit GrowableBuffer(std::size_t n) { resize(n); }
  GrowableBuffer(GrowableBuffer&& o) noexcept { swap(o); }
  GrowableBuffer& operator=(GrowableBuffer&& o) noexcept {
    GrowableBuffer(std::move(o)).swap(*this);
    return *this;
  }
  GrowableBuffer(const GrowableBuffer&) = delete;
  GrowableBuffer& operator=(const GrowableBuffer&) = delete;
  ~GrowableBuffer() { growable_buffer_detail::release(block_); }

  T* data() { return static_cast<T*>(block_.data); }
  const T* data() const { return static_cast<const T*>(block_.data); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Whether the block is a mapping of its own.
  bool mapping() const { return block_.mapped && block_.data != nullptr; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }

  // Room for exactly n elements (nothing when there is room already).
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    growable_buffer_detail::grow(block_, size_ * sizeof(T), n * sizeof(T));
    capacity_ = n;
  }
  // Room for exactly n elements (at least size()) where there is room for
  // more: the block keeps its first n elements and what lies past them
  // goes back (a mapping's whole pages; all of it with n = 0). False, the
  // buffer as it was, where the system refuses.
  bool shrink_to(std::size_t n) noexcept {
    if (n >= capacity_) return true;
    if (n < size_) n = size_;
    if (n == 0) {
      GrowableBuffer().swap(*this);
      return true;
    }
    if (!growable_buffer_detail::shrink(block_, n * sizeof(T))) return false;
    capacity_ = n;
    return true;
  }
  // Gives the pages of an empty buffer's mapping back to the system, the
  // mapping and the room kept: they come back as elements are written
  // again. Nothing for a heap block.
  void discard_pages() noexcept {
    if (size_ == 0) growable_buffer_detail::discard(block_, 0);
  }
  // Where the buffer holds no block yet, its blocks are mappings from the
  // first on, whatever their size.
  void map_blocks() {
    if (block_.data == nullptr) block_.mapped = true;
  }
  // n elements; the ones added are uninitialised.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(const T& v) {
    if (size_ == capacity_) reserve(size_ < 8 ? 16 : size_ * 2);
    data()[size_++] = v;
  }
  // Appends n elements copied from p (which must not point into this buffer).
  void append(const T* p, std::size_t n) {
    if (n > capacity_ - size_) reserve(size_ + n > 2 * size_ ? size_ + n : 2 * size_);
    if (n != 0) std::memcpy(data() + size_, p, n * sizeof(T));
    size_ += n;
  }
  void clear() { size_ = 0; }
  void swap(GrowableBuffer& o) noexcept {
    std::swap(block_, o.block_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

 private:
  growable_buffer_detail::Block block_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace cw
