/*
 * Writes and reads the spilled diff partition files, each a fixed-length header followed by
 * length-prefixed records. A writer first puts a zeroed placeholder header, then streams records
 * through its buffered output while counting them and their bytes. On finish it writes the real
 * header, with the count, payload length and payload digest, at offset 0. open_diff_partition
 * checks that header against the file's length and the payload's hash before it hands out a
 * reader; the reader's next reads one record at a time through its own buffer, and parse bounds
 * every field. diff_record_length_of and write_diff_record must agree on the layout, because the
 * length is computed before any bytes are written.
 */
#include "diff/partition_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/bytes.h"
#include "lib/error.h"

namespace cw {

namespace {

// Both are corrupt-data errors; truncated also covers short reads and records that end inside a
// field.
EngineError truncated() { return EngineError::corrupt_data("Diff partition is truncated"); }
EngineError field_too_long() { return EngineError::corrupt_data("Diff field length exceeds max_record_bytes"); }

// Reads exactly n bytes from the file position, retrying interrupted reads;
// an early end of file is a truncated partition.
void read_fd_exact(int fd, void* dst, std::size_t n) {
  if (!read_exact_fd(fd, dst, n)) throw truncated();
}

// O_NOFOLLOW makes the open fail when the path's last component is a symbolic link; the error
// carries errno.
UniqueFd open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw EngineError::io_errno(errno);
  return UniqueFd(fd);
}

// Kept out of line and cold so that the checked additions on the record paths inline only their
// overflow test.
[[noreturn]] __attribute__((noinline, cold)) void throw_corrupt(const char* message) {
  throw EngineError::corrupt_data(message);
}

// Adds b to a, failing with `message` on overflow.
inline void add_checked(std::uint64_t& a, std::uint64_t b, const char* message) {
  if (__builtin_add_overflow(a, b, &a)) [[unlikely]]
    throw_corrupt(message);
}

}  // namespace

// Header layout: magic at 0, version at 8, header length at 10, schema digest at 12, record count
// at 44, payload length at 52 and payload checksum at 60, with all integers little-endian; the
// reader checks the fields in this same order.
void encode_diff_partition_header(const DiffPartitionHeader& header, std::uint8_t out[kDiffPartitionHeaderLen]) {
  std::memcpy(out, kDiffPartitionMagic, 8);
  store_le<std::uint16_t>(out + 8, kDiffPartitionVersion);
  store_le<std::uint16_t>(out + 10, kDiffPartitionHeaderLen);
  std::memcpy(out + 12, header.schema_digest.data(), 32);
  store_le(out + 44, header.record_count);
  store_le(out + 52, header.payload_len);
  std::memcpy(out + 60, header.payload_checksum.data(), 32);
}

// ---------------------------------------------------------------------------
// Writer

DiffPartitionWriter::DiffPartitionWriter(const SpillArea& area, const Digest32& schema_digest)
    : DiffPartitionWriter(area.create_file(), schema_digest) {}

DiffPartitionWriter::DiffPartitionWriter(CreatedTempFile file, const Digest32& schema_digest)
    : fd_(std::move(file.fd)),
      path_(std::move(file.path)),
      out_(fd_.get(), kDiffPartitionBuffer),
      schema_digest_(schema_digest) {
  // Zeroed bytes that hold the header's place; finish writes the real header over them once the
  // counts and checksum are known.
  const std::uint8_t placeholder[kDiffPartitionHeaderLen] = {};
  out_.put_header(placeholder, sizeof placeholder);
}

// An unfinished writer still flushes what it buffered, but its error is dropped, since a
// destructor that throws during unwinding ends the program.
DiffPartitionWriter::~DiffPartitionWriter() {
  if (finished_ || !fd_) return;
  try {
    out_.flush();
  } catch (const EngineError&) {}
}

// Sums the sizes of present values only; a null adds just its 8-byte frame, which is counted
// through the value count.
std::uint64_t diff_record_length(const DiffRow& row, std::uint64_t max_record_bytes) {
  static constexpr const char* kOverflow = "Diff record length overflowed";
  const DiffValues& values = row.values;
  std::uint64_t value_bytes = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values.is_present(i)) add_checked(value_bytes, values.at(i).size(), kOverflow);
  }
  return diff_record_length_of(row.key.size(), row.display_key.size(), values.size(), value_bytes, max_record_bytes);
}

std::uint64_t diff_record_length_of(std::uint64_t key_len, std::uint64_t display_len, std::uint64_t value_count,
                                    std::uint64_t value_bytes, std::uint64_t max_record_bytes) {
  static constexpr const char* kOverflow = "Diff record length overflowed";
  // 16 covers the key and display-key length fields, and 36 covers the digest and the value count.
  // For a 5-byte key, a 3-byte display key and two values (one of 4 bytes, one null): 16 + 5 + 3 +
  // 36 + 2*8 + 4 = 80, and the record takes 88 bytes with its length prefix.
  std::uint64_t rec_len = 16;
  add_checked(rec_len, key_len, kOverflow);
  add_checked(rec_len, display_len, kOverflow);
  add_checked(rec_len, 36, kOverflow);
  std::uint64_t frames = 0;
  if (__builtin_mul_overflow(value_count, std::uint64_t{8}, &frames)) throw_corrupt(kOverflow);
  add_checked(rec_len, frames, kOverflow);
  add_checked(rec_len, value_bytes, kOverflow);
  // The limit is checked before the column count, so a row that breaks both reports the resource
  // limit.
  if (rec_len > max_record_bytes) {
    throw EngineError::resource_limit("diff partition record bytes", rec_len, 0, max_record_bytes);
  }
  if (value_count > UINT32_MAX) throw EngineError::corrupt_data("Diff row has more than u32 columns");
  return rec_len;
}

// The caller must give p room for rec_len + 8 bytes, laid out exactly as diff_record_length_of
// counted them; a null is written as the kDiffNullValue sentinel in place of a length, with no
// bytes after it.
void write_diff_record(const DiffRow& row, std::uint64_t rec_len, std::uint8_t* p) {
  const DiffValues& values = row.values;
  store_le<std::uint64_t>(p, rec_len);
  p += 8;
  store_le<std::uint64_t>(p, row.key.size());
  std::memcpy(p + 8, row.key.data(), row.key.size());
  p += 8 + row.key.size();
  store_le<std::uint64_t>(p, row.display_key.size());
  std::memcpy(p + 8, row.display_key.data(), row.display_key.size());
  p += 8 + row.display_key.size();
  std::memcpy(p, row.digest.data(), 32);
  p += 32;
  store_le(p, static_cast<std::uint32_t>(values.size()));
  p += 4;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values.is_present(i)) {
      store_le<std::uint64_t>(p, kDiffNullValue);
      p += 8;
      continue;
    }
    const std::string_view v = values.at(i);
    store_le<std::uint64_t>(p, v.size());
    if (!v.empty()) std::memcpy(p + 8, v.data(), v.size());
    p += 8 + v.size();
  }
}

void DiffPartitionWriter::append(const DiffRow& row, std::uint64_t max_record_bytes, const AccountChain& chain,
                                 ChunkedReservation& temp) {
  const std::uint64_t rec_len = diff_record_length(row, max_record_bytes);
  // The buffer is reserved only when the charge grew, so its capacity follows what has been
  // charged.
  if (charge_record_buffer(rec_len, chain)) record_.reserve(record_capacity_);
  // Eight more bytes hold the length prefix in front of the record.
  record_.resize(8 + static_cast<std::size_t>(rec_len));
  write_diff_record(row, rec_len, reinterpret_cast<std::uint8_t*>(record_.data()));
  put_record(reinterpret_cast<const std::uint8_t*>(record_.data()), rec_len, temp);
}

void DiffPartitionWriter::append_record(const std::uint8_t* record, std::uint64_t rec_len, const AccountChain& chain,
                                        ChunkedReservation& temp) {
  // Charged as if it were assembled in the writer's own record buffer, so
  // that a side's figures do not depend on where its records were written.
  charge_record_buffer(rec_len, chain);
  put_record(record, rec_len, temp);
}

// Charges only the growth over the largest record so far: records of 100, 80 and 150 bytes charge
// 100, then nothing, then 50. Returns whether the charge grew.
bool DiffPartitionWriter::charge_record_buffer(std::uint64_t rec_len, const AccountChain& chain) {
  if (rec_len <= record_capacity_) return false;
  reservations_.push_back(reserve_resource(chain.accounts, rec_len - record_capacity_, ResourceKind::Memory));
  record_capacity_ = static_cast<std::size_t>(rec_len);
  return true;
}

void DiffPartitionWriter::put_record(const std::uint8_t* record, std::uint64_t rec_len, ChunkedReservation& temp) {
  // Temporary storage is reserved before the bytes go out, so a refusal throws with the output and
  // the counters unchanged.
  temp.reserve_temp_storage_chunked(rec_len + 8);
  out_.put(record, static_cast<std::size_t>(rec_len + 8));
  // The record count and payload length kept here become the header's fields in finish.
  if (record_count_ == UINT64_MAX) throw EngineError::corrupt_data("Diff partition record count overflowed");
  ++record_count_;
  add_checked(payload_len_, rec_len + 8, "Diff partition payload length overflowed");
}

void DiffPartitionWriter::finish() {
  // Flushed first so that the payload digest covers every record.
  out_.flush();
  DiffPartitionHeader header;
  header.schema_digest = schema_digest_;
  header.record_count = record_count_;
  header.payload_len = payload_len_;
  header.payload_checksum = out_.payload_digest();
  std::uint8_t bytes[kDiffPartitionHeaderLen];
  encode_diff_partition_header(header, bytes);
  // The header goes to offset 0, over the placeholder.
  out_.seal(bytes, sizeof bytes, 0);
  fd_.close_checked();
  finished_ = true;
  // The record buffer's memory charges are released only after the file is closed.
  reservations_.clear();
}

// ---------------------------------------------------------------------------
// Reader

DiffPartitionReader open_diff_partition(const std::filesystem::path& path, const Digest32& schema_digest,
                                        std::uint64_t max_record_bytes, std::uint32_t max_columns) {
  // This descriptor is used to check the whole file and is then closed; the reader gets a fresh
  // one, placed just past the header.
  UniqueFd fd = open_for_reading(path);
  std::uint8_t head[kDiffPartitionHeaderLen];
  // Header fields are read and checked piece by piece, so a wrong magic is reported before the
  // version, and the version before the header length.
  read_fd_exact(fd.get(), head, 8);
  if (std::memcmp(head, kDiffPartitionMagic, 8) != 0) {
    throw EngineError::corrupt_data("Diff partition magic is invalid");
  }
  read_fd_exact(fd.get(), head + 8, 2);
  if (load_le<std::uint16_t>(head + 8) != kDiffPartitionVersion) {
    throw EngineError::corrupt_data("Diff partition version is unsupported");
  }
  read_fd_exact(fd.get(), head + 10, 2);
  if (load_le<std::uint16_t>(head + 10) != kDiffPartitionHeaderLen) {
    throw EngineError::corrupt_data("Diff partition header length is invalid");
  }
  read_fd_exact(fd.get(), head + 12, kDiffPartitionHeaderLen - 12);
  if (std::memcmp(head + 12, schema_digest.data(), 32) != 0) {
    throw EngineError::corrupt_data("Diff partition schema digest is invalid");
  }
  const std::uint64_t record_count = load_le<std::uint64_t>(head + 44);
  const std::uint64_t payload_len = load_le<std::uint64_t>(head + 52);
  // Keeps payload_len plus the header length from wrapping in the size check below.
  if (payload_len > UINT64_MAX - kDiffPartitionHeaderLen) {
    throw EngineError::corrupt_data("Diff partition file length overflowed");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw EngineError::io_errno(errno);
  if (static_cast<std::uint64_t>(st.st_size) != payload_len + kDiffPartitionHeaderLen) {
    throw EngineError::corrupt_data("Diff partition file length is invalid");
  }
  // Hashes the whole payload; an empty result is treated as truncation.
  const std::optional<Digest32> payload =
      hash_file_range(fd.get(), kDiffPartitionHeaderLen, payload_len, kDiffPartitionBuffer, nullptr);
  if (!payload) throw truncated();
  if (std::memcmp(payload->data(), head + 60, 32) != 0) {
    throw EngineError::corrupt_data("Diff partition payload checksum is invalid");
  }
  fd.close_checked();

  DiffPartitionReader reader;
  reader.fd_ = open_for_reading(path);
  if (::lseek(reader.fd_.get(), static_cast<off_t>(kDiffPartitionHeaderLen), SEEK_SET) < 0) {
    throw EngineError::io_errno(errno);
  }
  reader.buf_.reset(new std::uint8_t[kDiffPartitionBuffer]);
  reader.max_record_bytes_ = max_record_bytes;
  reader.max_columns_ = max_columns;
  reader.records_left_ = record_count;
  reader.payload_left_ = payload_len;
  return reader;
}

// Serves what the buffer holds first. A remainder of at least a full buffer is read straight into
// dst, leaving the buffer empty since pos_ equals end_; anything smaller refills the buffer.
void DiffPartitionReader::read_exact(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  const std::size_t have = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.get() + pos_, have);
  pos_ += have;
  out += have;
  n -= have;
  if (n == 0) return;
  if (n >= kDiffPartitionBuffer) {
    read_fd_exact(fd_.get(), out, n);
    return;
  }
  while (n > 0) {
    const ssize_t got = ::read(fd_.get(), buf_.get(), kDiffPartitionBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io_errno(errno);
    }
    if (got == 0) throw truncated();
    pos_ = 0;
    end_ = static_cast<std::size_t>(got);
    const std::size_t k = std::min(n, end_);
    std::memcpy(out, buf_.get(), k);
    pos_ = k;
    out += k;
    n -= k;
  }
}

bool DiffPartitionReader::next(std::string& body, DiffRecordFields& fields, ChunkedReservation* memory) {
  // Once the counted records are read, the payload must be used up, the buffer empty and the file
  // at its end, which a one-byte read confirms.
  if (records_left_ == 0) {
    if (payload_left_ != 0) throw EngineError::corrupt_data("Diff partition record count leaves payload bytes");
    if (pos_ < end_) throw EngineError::corrupt_data("Diff partition has trailing payload");
    std::uint8_t probe;
    const ssize_t got = ::read(fd_.get(), &probe, 1);
    if (got < 0) throw EngineError::io_errno(errno);
    if (got > 0) throw EngineError::corrupt_data("Diff partition has trailing payload");
    return false;
  }
  std::uint8_t len_bytes[8];
  read_exact(len_bytes, 8);
  const std::uint64_t rec_len = load_le<std::uint64_t>(len_bytes);
  // Length limits are checked before any body bytes are read, and the counters are lowered only
  // after the record parses.
  if (rec_len > max_record_bytes_) throw EngineError::corrupt_data("Diff partition record exceeds max_record_bytes");
  std::uint64_t framed = 0;
  if (__builtin_add_overflow(rec_len, 8, &framed)) throw EngineError::corrupt_data("Diff record framing overflowed");
  if (payload_left_ < framed) throw EngineError::corrupt_data("Diff record crosses the partition payload boundary");
  // Charges memory as if the string doubled: a capacity of 100 and a 150-byte record charge 200 -
  // 100 = 100.
  if (memory != nullptr && rec_len > body.capacity()) {
    // A string grows to at least twice what it held.
    const std::uint64_t grown = std::max<std::uint64_t>(rec_len, 2 * std::uint64_t{body.capacity()});
    memory->reserve_diff_partition_memory(grown - body.capacity());
    body.reserve(static_cast<std::size_t>(grown));
  }
  body.resize(static_cast<std::size_t>(rec_len));
  read_exact(body.data(), body.size());
  parse(body, fields);
  --records_left_;
  payload_left_ -= framed;
  return true;
}

void DiffPartitionReader::parse(const std::string& body, DiffRecordFields& f) const {
  const auto* base = reinterpret_cast<const std::uint8_t*>(body.data());
  const std::uint64_t size = body.size();
  std::uint64_t at = 0;
  // A field length is checked against max_record_bytes before the remaining size, so an oversized
  // length is reported as too long rather than truncated; at never passes size, so size - at
  // cannot wrap.
  auto take = [&](std::uint64_t n) -> std::uint64_t {
    if (n > max_record_bytes_) throw field_too_long();
    if (size - at < n) throw truncated();
    const std::uint64_t from = at;
    at += n;
    return from;
  };
  auto take_u64 = [&]() -> std::uint64_t {
    if (size - at < 8) throw truncated();
    const std::uint64_t v = load_le<std::uint64_t>(base + at);
    at += 8;
    return v;
  };
  f.key_len = take_u64();
  f.key_at = take(f.key_len);
  f.display_len = take_u64();
  f.display_at = take(f.display_len);
  const std::string_view display(body.data() + f.display_at, static_cast<std::size_t>(f.display_len));
  // The display key must be valid UTF-8.
  require_utf8(display, DataText::DiffDisplayKey);
  f.digest_at = take(32);
  if (size - at < 4) throw truncated();
  const auto count = load_le<std::uint32_t>(base + at);
  at += 4;
  if (count > max_columns_) throw EngineError::corrupt_data("Diff value count exceeds max_columns");
  f.value_count = count;
  f.values_at = at;
  f.value_bytes = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t len = take_u64();
    // A null value has the sentinel as its length and no bytes.
    if (len == kDiffNullValue) continue;
    take(len);
    // value_bytes cannot overflow, as each len was already checked to fit in the body.
    f.value_bytes += len;
  }
  // Every byte of the body must belong to some field.
  if (at != size) throw EngineError::corrupt_data("Diff record contains trailing bytes");
}

// Reads without a memory reservation, into a new body on each call, and returns false at the end
// of the partition; values are rebuilt into row.values as one byte string with present or null
// marks.
bool next_diff_partition_record(DiffPartitionReader& reader, DiffRow& row) {
  std::string body;
  DiffRecordFields f;
  if (!reader.next(body, f)) return false;
  row.key.assign(body, f.key_at, f.key_len);
  row.display_key.assign(body, f.display_at, f.display_len);
  std::memcpy(row.digest.data(), body.data() + f.digest_at, 32);
  row.values.clear();
  DiffValueCursor cursor(body, f);
  for (std::uint32_t i = 0; i < f.value_count; ++i) {
    std::string_view v;
    if (cursor.next(v)) {
      row.values.bytes.append(v);
      row.values.push_present();
    } else {
      row.values.push_null();
    }
  }
  return true;
}

// Raised by the partitioning loop when a side's row count would pass UINT64_MAX.
EngineError err_diff_row_count_overflow() { return EngineError::corrupt_data("Diff row count overflowed"); }

}  // namespace cw
