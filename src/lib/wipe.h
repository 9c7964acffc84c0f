// Wiping key material: the bytes of a secret are zeroed when the scope that
// holds them ends, however it ends (return, error, cancellation).
#pragma once

#include <sodium.h>

#include <cstddef>
#include <string>
#include <vector>

namespace cw {

class WipeOnExit {
 public:
  WipeOnExit(void* data, std::size_t size) : data_(data), size_(size) {}
  explicit WipeOnExit(std::vector<std::uint8_t>& bytes) : vector_(&bytes) {}
  explicit WipeOnExit(std::string& text) : string_(&text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    // Whatever the container holds at the end is what gets wiped.
    if (vector_ != nullptr) sodium_memzero(vector_->data(), vector_->size());
    if (string_ != nullptr) sodium_memzero(string_->data(), string_->size());
    if (data_ != nullptr) sodium_memzero(data_, size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t>* vector_ = nullptr;
  std::string* string_ = nullptr;
};

}  // namespace cw
