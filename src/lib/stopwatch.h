// The monotonic clock of the benchmark entries: nanoseconds between two
// readings, 0 when the second is not later than the first. steady_clock
// counts nanoseconds in a signed 64-bit integer, so the difference of two
// readings always fits an unsigned 64-bit count.
#pragma once

#include <chrono>
#include <cstdint>

namespace cw {

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t elapsed_ns() const {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace cw
