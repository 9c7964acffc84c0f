/*
 * Fills a buffer with random bytes from getrandom, looping over short and interrupted reads, and
 * switches to /dev/urandom only when the call is missing. Failures come back as errno text,
 * success as an empty text.
 */
#include "lib/os_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace cw {

namespace {

std::string os_error(int err) { return "OS Error: " + std::to_string(err); }

std::string fill_from_device(std::uint8_t* p, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string failure;
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A zero-byte read sets no errno, so it is reported as EIO.
      failure = os_error(got < 0 ? errno : EIO);
      break;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  return failure;
}

}  // namespace

std::string fill_os_random(void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The device fills only the bytes getrandom left unfilled.
      if (errno == ENOSYS) return fill_from_device(p, n);
      return os_error(errno);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace cw
