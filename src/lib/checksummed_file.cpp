/*
 * Writes a spill file's frame through one fixed buffer, hashing bytes as they leave it; header
 * bytes are counted in unhashed_ and skipped by the hasher, since they are always put first. seal
 * then patches the header and syncs the data, and hash_file_range rereads a range in pieces to
 * check a payload.
 */
#include "lib/checksummed_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/bytes.h"
#include "lib/error.h"
#include "lib/temp_dir.h"

namespace cw {

ChecksummedFileWriter::ChecksummedFileWriter(int fd, std::size_t buffer_size)
    : fd_(fd), buf_(new std::uint8_t[buffer_size]), capacity_(buffer_size) {}

// Header bytes leave first, so the first unhashed_ bytes to pass are skipped; with unhashed_ 16
// and len 40, only the last 24 bytes are hashed.
void ChecksummedFileWriter::hash_out(const std::uint8_t* data, std::size_t len) {
  const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(unhashed_, len));
  unhashed_ -= skip;
  if (len > skip) hasher_.update(data + skip, len - skip);
}

void ChecksummedFileWriter::write(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Flushing first keeps the buffered bytes ahead of these, in the file and in the hasher.
  if (len_ + len > capacity_) flush();
  // Writes at least as large as the buffer skip it and go out directly.
  if (len >= capacity_) {
    hash_out(p, len);
    write_all_fd(fd_, p, len);
    return;
  }
  std::memcpy(buf_.get() + len_, p, len);
  len_ += len;
}

void ChecksummedFileWriter::put_header(const void* data, std::size_t len) {
  if (payload_written_ != 0) internal_fault("a spill file's header goes before its payload");
  // Counted before the write: a header as large as the buffer goes out,
  // and past the hasher, at once.
  unhashed_ += len;
  write(data, len);
}

void ChecksummedFileWriter::put(const void* data, std::size_t len) {
  write(data, len);
  payload_written_ += len;
}

void ChecksummedFileWriter::put_u32_le(std::uint32_t v) {
  std::uint8_t b[4];
  store_le(b, v);
  put(b, 4);
}

void ChecksummedFileWriter::put_u64_le(std::uint64_t v) {
  std::uint8_t b[8];
  store_le(b, v);
  put(b, 8);
}

void ChecksummedFileWriter::flush() {
  if (len_ == 0) return;
  hash_out(buf_.get(), len_);
  // Emptied before the write: a writer whose write failed is not written
  // out again.
  const std::size_t n = len_;
  len_ = 0;
  write_all_fd(fd_, buf_.get(), n);
}

Digest32 ChecksummedFileWriter::payload_digest() const {
  // Buffered bytes, or header bytes not yet passed, would leave the digest short of the payload.
  if (len_ != 0 || unhashed_ != 0) internal_fault("a spill file's digest taken before its bytes went out");
  return hasher_.finalize();
}

void ChecksummedFileWriter::seal(const void* patch, std::size_t len, std::uint64_t offset) {
  flush();
  pwrite_all_fd(fd_, patch, len, offset);
  sync_fd_data(fd_);
}

std::optional<Digest32> hash_file_range(int fd, std::uint64_t offset, std::uint64_t len, std::size_t piece,
                                        const CancelFlag* cancel) {
  // One piece, or len when smaller; a len of zero hashes nothing and gives the digest of empty
  // input.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, piece)));
  Blake3 hasher;
  while (len > 0) {
    if (cancel != nullptr) cancel->check();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, piece));
    if (!pread_exact_fd(fd, buf.data(), n, offset)) return std::nullopt;
    hasher.update(buf.data(), n);
    offset += n;
    len -= n;
  }
  return hasher.finalize();
}

}  // namespace cw
