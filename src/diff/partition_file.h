// Diff partition files: the encoded rows of one side that fall into one of
// the 64 partitions of a spilled diff.
//
// Layout (integers unsigned little-endian):
//   0 "CWPART02"  8 version u16 = 2  10 header_len u16 = 92
//   12 schema digest (32)  44 record_count u64  52 payload_len u64
//   60 BLAKE3 of the payload (32)  92 payload: records back to back
// Record: rec_len u64 (the bytes after it), key_len u64, key, display_len
// u64, display key, row digest (32), value_count u32, then per value either
// u64 0xFFFF_FFFF_FFFF_FFFF (null) or u64 length and the canonical bytes.
//
// The writer buffers a zeroed header, appends records and writes the real
// header last; the reader checks the header, the file length and the whole
// payload checksum before it hands out the first record, and every framing
// rule of every record as it reads it. Each violation is
// EngineError::CorruptData with its own fixed message.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diff/row.h"
#include "lib/bytes.h"
#include "lib/checksummed_file.h"
#include "lib/digest.h"
#include "lib/resource.h"
#include "lib/spill_area.h"
#include "lib/temp_dir.h"

namespace cw {

inline constexpr char kDiffPartitionMagic[9] = "CWPART02";
inline constexpr std::uint16_t kDiffPartitionVersion = 2;
inline constexpr std::uint64_t kDiffPartitionHeaderLen = 92;
// Buffer of a partition writer or reader.
inline constexpr std::size_t kDiffPartitionBuffer = 8192;
// The length field of a null value.
inline constexpr std::uint64_t kDiffNullValue = UINT64_MAX;

struct DiffPartitionHeader {
  Digest32 schema_digest{};
  std::uint64_t record_count = 0;
  std::uint64_t payload_len = 0;
  Digest32 payload_checksum{};
};

// The 92 header bytes.
void encode_diff_partition_header(const DiffPartitionHeader& header, std::uint8_t out[kDiffPartitionHeaderLen]);

class DiffPartitionWriter {
 public:
  // A new file in `area` for rows of the schema with `schema_digest`.
  // Throws EngineError::Io.
  DiffPartitionWriter(const SpillArea& area, const Digest32& schema_digest);
  DiffPartitionWriter(DiffPartitionWriter&&) noexcept = default;
  DiffPartitionWriter& operator=(DiffPartitionWriter&&) noexcept = default;
  // An unfinished writer writes out what it buffered (errors ignored); its
  // header stays zero, which no reader accepts.
  ~DiffPartitionWriter();

  const std::filesystem::path& path() const { return path_; }

  // Appends `row` as one record. Refuses a record above max_record_bytes
  // (ResourceLimit "diff partition record bytes"), charges record-buffer
  // growth as memory on `chain` and rec_len + 8 as temporary storage on
  // `temp`.
  void append(const DiffRow& row, std::uint64_t max_record_bytes, const AccountChain& chain, ChunkedReservation& temp);
  // Appends a record written elsewhere by write_diff_record (rec_len + 8
  // bytes at `record`, its length checked by diff_record_length), charged
  // as append() charges it.
  void append_record(const std::uint8_t* record, std::uint64_t rec_len, const AccountChain& chain,
                     ChunkedReservation& temp);
  // Writes the header, syncs and closes the file. Throws EngineError::Io.
  void finish();

  std::uint64_t record_count() const { return record_count_; }
  std::uint64_t payload_len() const { return payload_len_; }

 private:
  DiffPartitionWriter(CreatedTempFile file, const Digest32& schema_digest);
  void put_record(const std::uint8_t* record, std::uint64_t rec_len, ChunkedReservation& temp);
  // Charges the record buffer's growth to a record of rec_len as memory on
  // `chain`; whether it grew.
  bool charge_record_buffer(std::uint64_t rec_len, const AccountChain& chain);

  UniqueFd fd_;
  std::filesystem::path path_;
  // Starts with the header placeholder, which reaches the file with the
  // first flush; the payload checksum is fed as the buffer goes out.
  ChecksummedFileWriter out_;
  std::string record_;
  std::size_t record_capacity_ = 0;  // what the record buffer was charged for
  std::vector<ResourceReservation> reservations_;
  Digest32 schema_digest_{};
  std::uint64_t record_count_ = 0;
  std::uint64_t payload_len_ = 0;
  bool finished_ = false;
};

// The rec_len of `row`'s record (the bytes after its length field). Throws
// CorruptData "Diff record length overflowed", and ResourceLimit "diff
// partition record bytes" for a record above max_record_bytes.
std::uint64_t diff_record_length(const DiffRow& row, std::uint64_t max_record_bytes);
// The same from the record's parts: the key and display key lengths, the
// number of values and the bytes of the present ones.
std::uint64_t diff_record_length_of(std::uint64_t key_len, std::uint64_t display_len, std::uint64_t value_count,
                                    std::uint64_t value_bytes, std::uint64_t max_record_bytes);
// Writes the record of `row` (rec_len + 8 bytes) at `out`.
void write_diff_record(const DiffRow& row, std::uint64_t rec_len, std::uint8_t* out);

// Where the fields of one record body lie (offsets into the body).
struct DiffRecordFields {
  std::uint64_t key_at = 0, key_len = 0;
  std::uint64_t display_at = 0, display_len = 0;
  std::uint64_t digest_at = 0;
  std::uint64_t values_at = 0;  // first value's length field
  std::uint32_t value_count = 0;
  // Sum of the lengths of the present values.
  std::uint64_t value_bytes = 0;
};

class DiffPartitionReader {
 public:
  DiffPartitionReader() = default;
  DiffPartitionReader(DiffPartitionReader&&) noexcept = default;
  DiffPartitionReader& operator=(DiffPartitionReader&&) noexcept = default;

  // Reads the next record body into `body` (replacing its contents) and
  // parses its fields; false at the end of the file, after checking that
  // nothing follows the last record. When `memory` is given, what `body`
  // grows by is charged to it before it grows.
  bool next(std::string& body, DiffRecordFields& fields, ChunkedReservation* memory = nullptr);

 private:
  friend DiffPartitionReader open_diff_partition(const std::filesystem::path& path, const Digest32& schema_digest,
                                                 std::uint64_t max_record_bytes, std::uint32_t max_columns);
  void read_exact(void* dst, std::size_t n);
  void parse(const std::string& body, DiffRecordFields& fields) const;

  UniqueFd fd_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t max_record_bytes_ = 0;
  std::uint32_t max_columns_ = 0;
  std::uint64_t records_left_ = 0;
  std::uint64_t payload_left_ = 0;
};

// Validates the whole file (header, length, payload checksum) and opens it
// at its first record.
DiffPartitionReader open_diff_partition(const std::filesystem::path& path, const Digest32& schema_digest,
                                        std::uint64_t max_record_bytes, std::uint32_t max_columns);

// The next record as a DiffRow; false at the end.
bool next_diff_partition_record(DiffPartitionReader& reader, DiffRow& row);

// Walks the values of a parsed record body.
class DiffValueCursor {
 public:
  DiffValueCursor(std::string_view body, const DiffRecordFields& fields) : p_(body.data() + fields.values_at) {}
  // The next value: false for a null cell, else true with its bytes.
  bool next(std::string_view& value) {
    const auto len = load_le<std::uint64_t>(p_);
    p_ += 8;
    if (len == kDiffNullValue) return false;
    value = std::string_view(p_, static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

 private:
  const char* p_;
};

// "Diff row count overflowed": a row counter past 2^64 - 1.
EngineError err_diff_row_count_overflow();

}  // namespace cw
