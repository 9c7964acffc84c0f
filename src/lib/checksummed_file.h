// The frame that both spill-file formats share (exact run files, diff
// partition files): a header of fixed size, then a payload whose BLAKE3
// digest the header carries. Each format keeps its own header and records;
// this is how the frame is written (the payload hashed as it goes out, the
// header patched once the digest is known, the data synced before the file
// is used) and how its payload is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "lib/cancel.h"
#include "lib/digest.h"

namespace cw {

class ChecksummedFileWriter {
 public:
  // A buffered writer on `fd`, which the caller keeps open and closes.
  ChecksummedFileWriter(int fd, std::size_t buffer_size);

  // The header's bytes, or a placeholder for them: written, not hashed.
  // Only before any payload.
  void put_header(const void* data, std::size_t len);
  // Payload bytes.
  void put(const void* data, std::size_t len);
  void put_u32_le(std::uint32_t v);
  void put_u64_le(std::uint64_t v);
  // Writes out what is buffered. EngineError::Io on failure.
  void flush();

  std::uint64_t payload_written() const { return payload_written_; }
  // The digest of the payload; everything must have been flushed.
  Digest32 payload_digest() const;
  // Flushes, writes `patch` at `offset` (the header, or the part of it
  // that had to wait for the digest) and synchronises the file's data to
  // the device. EngineError::Io on failure.
  void seal(const void* patch, std::size_t len, std::uint64_t offset);

 private:
  void write(const void* data, std::size_t len);
  void hash_out(const std::uint8_t* data, std::size_t len);

  int fd_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t len_ = 0;
  // Header bytes put but not yet passed by the hasher.
  std::uint64_t unhashed_ = 0;
  std::uint64_t payload_written_ = 0;
  Blake3 hasher_;
};

// The BLAKE3 digest of the `len` bytes at `offset` of `fd`, read in pieces
// of at most `piece` bytes, polling `cancel` (when given) before each piece.
// nullopt when the file ends before them; read failures are EngineError::Io.
std::optional<Digest32> hash_file_range(int fd, std::uint64_t offset, std::uint64_t len, std::size_t piece,
                                        const CancelFlag* cancel);

}  // namespace cw
