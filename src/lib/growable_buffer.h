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
// A mapping stays one when shrink_to() makes it smaller, whatever its size,
// and a buffer told to map_blocks() takes a mapping from its first block
// on: a buffer that is emptied and refilled (an exact set's after each
// run) gives its pages back to the system as it shrinks or is freed, and
// takes them again by mremap as it grows, so its growth never goes through
// the heap, where the blocks a long-lived process frees stay resident and
// a block of a new size can land on pages not yet touched.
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

// A block of at least `new_bytes` holding the first `keep_bytes` of `old`
// (a block of `old_bytes` from this allocator, or null with 0; `mapped`
// says whether it is a mapping, or with null whether the new block should
// be one whatever its size, and then says whether the new block is).
// Throws std::bad_alloc when the system refuses; `old` is then untouched.
void* grow(void* old, std::size_t old_bytes, bool& mapped, std::size_t keep_bytes, std::size_t new_bytes);
// The block of `old_bytes` made `new_bytes` long (0 < new_bytes <=
// old_bytes), its first new_bytes kept: a mapping stays one and gives the
// pages past the new length back; a heap block is reallocated. Null, the
// block as it was, where the system refuses.
void* shrink(void* block, std::size_t old_bytes, bool mapped, std::size_t new_bytes) noexcept;
// Gives the pages of a mapping of `bytes` back, the mapping kept; null is
// fine.
void discard(void* block, std::size_t bytes) noexcept;
// Frees a block of `bytes` from grow(); null is fine.
void release(void* block, std::size_t bytes, bool mapped) noexcept;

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
  ~GrowableBuffer() { growable_buffer_detail::release(data_, capacity_ * sizeof(T), mapped_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  // Room for exactly n elements (nothing when there is room already).
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    data_ = static_cast<T*>(
        growable_buffer_detail::grow(data_, capacity_ * sizeof(T), mapped_, size_ * sizeof(T), n * sizeof(T)));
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
    void* p = growable_buffer_detail::shrink(data_, capacity_ * sizeof(T), mapped_, n * sizeof(T));
    if (p == nullptr) return false;
    data_ = static_cast<T*>(p);
    capacity_ = n;
    return true;
  }
  // Gives the pages of an empty buffer's mapping back to the system, the
  // mapping kept: the buffer holds what it held (read as zeros), and its
  // pages come back as they are written again. Nothing for a heap block.
  void discard_pages() noexcept {
    if (mapped_ && size_ == 0) growable_buffer_detail::discard(data_, capacity_ * sizeof(T));
  }
  // Where the buffer holds no block yet, its blocks are mappings from the
  // first on, whatever their size.
  void map_blocks() {
    if (data_ == nullptr) mapped_ = true;
  }
  // n elements; the ones added are uninitialised.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(const T& v) {
    if (size_ == capacity_) reserve(size_ < 8 ? 16 : size_ * 2);
    data_[size_++] = v;
  }
  // Appends n elements copied from p (which must not point into this buffer).
  void append(const T* p, std::size_t n) {
    if (n > capacity_ - size_) reserve(size_ + n > 2 * size_ ? size_ + n : 2 * size_);
    if (n != 0) std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
  }
  void clear() { size_ = 0; }
  void swap(GrowableBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(mapped_, o.mapped_);
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // the block is a mapping of its own (or, without one, will be)
};

}  // namespace cw
