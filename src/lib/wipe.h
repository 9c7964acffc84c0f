// Wiping key material: the bytes of a secret (seeds, signing keys, key
// texts, fingerprint keys) are overwritten with zeros, in a way the
// compiler may not drop, as soon as the scope that holds them ends, however
// it ends (return, error, cancellation).
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cw {

inline void wipe_bytes(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

// A text's bytes; its length stays.
inline void wipe(std::string& text) { wipe_bytes(text.data(), text.size()); }
inline void wipe(std::optional<std::string>& text) {
  if (text) wipe(*text);
}
// A byte vector's whole buffer: what it held before it shrank too.
inline void wipe(std::vector<std::uint8_t>& bytes) { wipe_bytes(bytes.data(), bytes.capacity()); }

// Wipes what it was given when it goes out of scope; whatever the container
// holds at that moment is what gets wiped.
class WipeOnExit {
 public:
  WipeOnExit(void* data, std::size_t size) : data_(data), size_(size) {}
  explicit WipeOnExit(std::vector<std::uint8_t>& bytes) : vector_(&bytes) {}
  explicit WipeOnExit(std::string& text) : string_(&text) {}
  explicit WipeOnExit(std::optional<std::string>& text) : optional_(&text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (vector_ != nullptr) wipe(*vector_);
    if (string_ != nullptr) wipe(*string_);
    if (optional_ != nullptr) wipe(*optional_);
    if (data_ != nullptr) wipe_bytes(data_, size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t>* vector_ = nullptr;
  std::string* string_ = nullptr;
  std::optional<std::string>* optional_ = nullptr;
};

}  // namespace cw
