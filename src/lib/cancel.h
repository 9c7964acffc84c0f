#pragma once

#include <atomic>
#include <memory>

#include "lib/error.h"

namespace cw {

// Shared cancellation flag, created false per call and polled before every
// record batch and in long merges.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool is_set() const { return flag_->load(std::memory_order_relaxed); }
  void set() const { flag_->store(true, std::memory_order_relaxed); }
  // Throws EngineError::Cancelled when set.
  void check() const {
    if (is_set()) throw EngineError::cancelled();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace cw
