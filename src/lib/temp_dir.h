// Temporary files: owned descriptors, exclusive creation with random names,
// full writes and data synchronisation. Spill directories are SpillArea
// (lib/spill_area.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace cw {

// $TMPDIR when set and non-empty, else "/tmp".
std::filesystem::path temp_root();

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() noexcept;
  // Gives up ownership: the descriptor is the caller's to close.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes and reports a close failure (write-back errors) as EngineError::Io.
  void close_checked();

 private:
  int fd_ = -1;
};

struct CreatedTempFile {
  UniqueFd fd;  // open for reading and writing
  std::filesystem::path path;
  std::string name;  // the file's name within its directory
};

// Creates a new, empty file ".tmp" + 6 random letters/digits in `dir`
// (mode 0600, exclusive, never through a symlink), retrying on a name
// collision. Throws EngineError::Io.
//
// Given `dir_fd`, an open descriptor of `dir` (open_directory), the file
// is made through it: it lands in the directory that was opened even when
// `dir` names another one by then, and its owner can go on renaming or
// removing it by `name` through the same descriptor.
CreatedTempFile create_temp_file_in(const std::filesystem::path& dir, int dir_fd = -1);

// Opens a directory (following symbolic links) for the *at calls and its
// own fsync. Throws EngineError::Io with the OS error.
UniqueFd open_directory(const std::filesystem::path& dir);

// Six random characters from [A-Za-z0-9], from the operating system's
// randomness; EngineError::Io when it cannot be read.
std::string random_name_suffix();

// Full writes, retried on EINTR; EngineError::Io on failure.
void write_all_fd(int fd, const void* data, std::size_t len);
void pwrite_all_fd(int fd, const void* data, std::size_t len, std::uint64_t offset);
// Full reads, from the file position or from `offset`, retried on EINTR;
// false when the file ends first (the caller names that in its own
// terms), EngineError::Io on failure.
bool read_exact_fd(int fd, void* data, std::size_t len);
bool pread_exact_fd(int fd, void* data, std::size_t len, std::uint64_t offset);
// fdatasync, retried when interrupted.
void sync_fd_data(int fd);

}  // namespace cw
