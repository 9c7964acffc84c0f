/*
 * Wraps the POSIX calls behind temporary files: the root directory for them, an owning descriptor,
 * exclusive creation under random names, and loops that finish partial reads and writes.
 * create_temp_file_in draws each candidate name from random_name_suffix and opens it with O_EXCL,
 * so an existing name is retried, never reused. Each pair of read or write entry points shares one
 * loop whose optional offset chooses positioned calls over the file position; failures surface as
 * EngineError::Io.
 */
#include "lib/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "lib/error.h"
#include "lib/os_random.h"

namespace cw {

std::filesystem::path temp_root() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so it never yields an empty relative path.
  if (env != nullptr && env[0] != '\0') return std::filesystem::path(env);
  return std::filesystem::path("/tmp");
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// fd_ is cleared before close, so the descriptor is never closed twice even when the throw below
// leaves the object alive. EINTR is not reported because on Linux the descriptor is released even
// then.
void UniqueFd::close_checked() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw EngineError::io_errno(errno);
}

// Drawn from the operating system for each name, not from a generator kept
// per thread: such a generator would live in the module's thread-local
// storage, which the C library allocates at a thread's first use of it and,
// when memory is short then, ends the whole process over.
std::string random_name_suffix() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t bits = 0;
  const std::string failure = fill_os_random(&bits, sizeof bits);
  if (!failure.empty()) throw EngineError::io(failure);
  // Each character takes the remainder of bits by 62 and then divides it out, so one 64-bit draw
  // serves the whole name; 62^6 is far below 2^64.
  std::string out(6, 'a');
  for (char& c : out) {
    c = kAlphabet[bits % 62];
    bits /= 62;
  }
  return out;
}

namespace {
constexpr int kTempFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

CreatedTempFile create_temp_file_in(const std::filesystem::path& dir, int dir_fd) {
  int last_err = EEXIST;
  // Only EEXIST (a name already taken) and EINTR lead to another try; any other error stops at
  // once. After 128 collisions the last EEXIST is thrown.
  for (int attempt = 0; attempt < 128; ++attempt) {
    std::string name = ".tmp" + random_name_suffix();
    std::filesystem::path p = dir / name;
    // By name through the directory's descriptor, else by path.
    const int fd =
        dir_fd >= 0 ? ::openat(dir_fd, name.c_str(), kTempFileFlags, 0600) : ::open(p.c_str(), kTempFileFlags, 0600);
    if (fd >= 0) return CreatedTempFile{UniqueFd(fd), std::move(p), std::move(name)};
    last_err = errno;
    if (last_err != EEXIST && last_err != EINTR) break;
  }
  throw EngineError::io_errno(last_err);
}

UniqueFd open_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw EngineError::io_errno(errno);
  return UniqueFd(fd);
}

namespace {

// Writes all `len` bytes at `offset` when one is given, else at the file
// position.
void write_fully(int fd, const void* data, std::size_t len, std::optional<std::uint64_t> offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // offset is this call's own copy, so advancing it after a short positioned write moves only
    // the next chunk, never the caller's value.
    ssize_t n = offset ? ::pwrite(fd, p, len, static_cast<off_t>(*offset)) : ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io_errno(errno);
    }
    // A zero-byte write with bytes still left would loop forever, so it is an error.
    if (n == 0) throw EngineError::io("failed to write whole buffer");
    p += n;
    len -= static_cast<std::size_t>(n);
    if (offset) *offset += static_cast<std::uint64_t>(n);
  }
}

bool read_fully(int fd, void* data, std::size_t len, std::optional<std::uint64_t> offset) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    const ssize_t n = offset ? ::pread(fd, p, len, static_cast<off_t>(*offset)) : ::read(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io_errno(errno);
    }
    // Zero means end of file: the bytes read so far stay in data, and the caller learns only that
    // fewer than len arrived.
    if (n == 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    if (offset) *offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

void write_all_fd(int fd, const void* data, std::size_t len) { write_fully(fd, data, len, std::nullopt); }

bool read_exact_fd(int fd, void* data, std::size_t len) { return read_fully(fd, data, len, std::nullopt); }

bool pread_exact_fd(int fd, void* data, std::size_t len, std::uint64_t offset) {
  return read_fully(fd, data, len, offset);
}

void pwrite_all_fd(int fd, const void* data, std::size_t len, std::uint64_t offset) {
  write_fully(fd, data, len, offset);
}

void sync_fd_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) throw EngineError::io_errno(errno);
  }
}

}  // namespace cw
