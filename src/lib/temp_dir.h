// Spill directories and the temporary files inside them.
//
// A spill directory is a fresh directory ".tmp" + 6 random letters/digits
// under $TMPDIR (else /tmp), created exclusively with mode 0700 so nobody
// else can plant or swap files in it. Files inside are created with O_EXCL
// and O_NOFOLLOW. The directory and everything left in it are removed when
// the owning SpillDirectory goes away, on success, error and cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace cw {

// $TMPDIR when set and non-empty, else "/tmp".
std::filesystem::path temp_root();

class SpillDirectory {
 public:
  // Creates a new directory under temp_root(); throws EngineError::Io.
  static SpillDirectory create();
  // Creates a new directory under `base`; throws EngineError::Io.
  static SpillDirectory create_in(const std::filesystem::path& base);

  SpillDirectory() = default;
  SpillDirectory(SpillDirectory&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  SpillDirectory& operator=(SpillDirectory&& o) noexcept;
  SpillDirectory(const SpillDirectory&) = delete;
  SpillDirectory& operator=(const SpillDirectory&) = delete;
  ~SpillDirectory() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Removes the directory and its contents now; errors are ignored.
  void remove() noexcept;

 private:
  explicit SpillDirectory(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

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
  // Closes and reports a close failure (write-back errors) as EngineError::Io.
  void close_checked();

 private:
  int fd_ = -1;
};

struct CreatedTempFile {
  UniqueFd fd;  // open for reading and writing
  std::filesystem::path path;
};

// Creates a new, empty file ".tmp" + 6 random letters/digits in `dir`
// (mode 0600, exclusive, never through a symlink), retrying on a name
// collision. Throws EngineError::Io.
CreatedTempFile create_temp_file_in(const std::filesystem::path& dir);

// Six random characters from [A-Za-z0-9].
std::string random_name_suffix();

// Full writes, retried on EINTR; EngineError::Io on failure.
void write_all_fd(int fd, const void* data, std::size_t len);
void pwrite_all_fd(int fd, const void* data, std::size_t len, std::uint64_t offset);
// fdatasync, retried when interrupted.
void sync_fd_data(int fd);

}  // namespace cw
