// Exact run files: one sorted batch of (value, row) records on disk, and
// the k-way merge over a list of them.
//
// Layout (little-endian, unaligned, no padding):
//   0  "CWRUN001"   8  version u16 = 1   10 kind code u16 (kind + 1)
//   12 record_count u64   20 payload_len u64   28 BLAKE3 of the payload (32)
//   60 records: fixed kinds value u64, row u64; Bytes len u32, bytes, row u64
// The file is exactly 60 + payload_len bytes. Records ascend by value, then
// row. Readers check length, header and digest before trusting anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distinct/value.h"
#include "lib/bytes.h"
#include "lib/cancel.h"
#include "lib/resource.h"
#include "lib/saturating.h"
#include "lib/digest.h"
#include "lib/error.h"
#include "lib/growable_buffer.h"
#include "lib/spill_area.h"
#include "lib/temp_dir.h"

namespace cw {

inline constexpr char kExactRunMagic[9] = "CWRUN001";
inline constexpr std::uint16_t kExactRunVersion = 1;
inline constexpr std::uint64_t kExactRunHeaderLen = 60;
inline constexpr std::uint64_t kExactRunChecksumOffset = 28;
// Memory charged per run of a merge, besides the run's longest value.
inline constexpr std::uint64_t kExactMergeBytesPerRun = 368;
// Reader buffer covered by kExactMergeBytesPerRun.
inline constexpr std::size_t kExactRunReaderBuffer = 256;
// Larger reader buffer that a merge uses when the accounts grant it.
inline constexpr std::size_t kExactRunReaderLargeBuffer = 65536;

// The kind code a run header stores for a kind.
constexpr std::uint16_t exact_run_kind_code(ExactValueKind kind) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(kind) + 1);
}

struct ExactRunHeader {
  std::uint16_t version = kExactRunVersion;
  std::uint16_t kind_code = 0;
  std::uint64_t record_count = 0;
  std::uint64_t payload_len = 0;
  Digest32 checksum{};
};

// The 60 header bytes.
void encode_exact_run_header(const ExactRunHeader& header, std::uint8_t out[kExactRunHeaderLen]);

// The in-memory record of one run file. Destroying it deletes the file
// (errors ignored) and releases its temporary storage.
class ExactRunDescriptor {
 public:
  Digest32 checksum{};
  std::uint64_t record_count = 0;
  std::uint64_t payload_len = 0;
  std::uint64_t max_record_len = 0;  // 8 for fixed kinds; longest value for Bytes
  std::filesystem::path path;
  // The area the file lies in, kept until the file is deleted.
  SpillAreaRef area;
  ResourceReservation temp_reservation;
  ExactValueKind kind = ExactValueKind::Signed;

  ExactRunDescriptor() = default;
  ExactRunDescriptor(ExactRunDescriptor&& o) noexcept { *this = std::move(o); }
  ExactRunDescriptor& operator=(ExactRunDescriptor&& o) noexcept;
  ExactRunDescriptor(const ExactRunDescriptor&) = delete;
  ExactRunDescriptor& operator=(const ExactRunDescriptor&) = delete;
  ~ExactRunDescriptor() { remove_file(); }

  std::uint64_t file_len() const { return payload_len + kExactRunHeaderLen; }

 private:
  void remove_file() noexcept;
};

// An open run, positioned at its next record.
class ExactRunReader {
 public:
  ExactRunReader() = default;
  ExactRunReader(ExactRunReader&&) noexcept = default;
  ExactRunReader& operator=(ExactRunReader&&) noexcept = default;

  // Reads the next record into bits/bytes/row; false at the end of the run
  // (after checking that the file ends exactly there).
  bool read_record(std::uint64_t& bits, std::string& bytes, std::uint64_t& row);
  // The same for a Bytes run, the value read into `slot` (room for
  // `slot_len` bytes), or into `longer` where it is longer than that:
  // `value` then views it.
  bool read_bytes_record(std::uint8_t* slot, std::size_t slot_len, std::vector<std::uint8_t>& longer,
                         std::string_view& value, std::uint64_t& row);
  // The same for a fixed-kind record that lies whole in the buffer, inline;
  // false when read_record must decide (end of buffer or run, bad length).
  bool read_fixed_record(std::uint64_t& bits, std::uint64_t& row) {
    if (kind_ == ExactValueKind::Bytes || remaining_records_ == 0 || remaining_payload_ < 16 || end_ - pos_ < 16)
      return false;
    bits = load_le<std::uint64_t>(buf_.data() + pos_);
    row = load_le<std::uint64_t>(buf_.data() + pos_ + 8);
    pos_ += 16;
    remaining_payload_ -= 16;
    remaining_records_ -= 1;
    return true;
  }

  ExactValueKind kind() const { return kind_; }
  std::uint64_t remaining_records() const { return remaining_records_; }
  std::uint64_t remaining_payload() const { return remaining_payload_; }

 private:
  friend ExactRunReader open_exact_run_reader(const ExactRunDescriptor& descriptor, std::size_t buffer_size);
  void read_exact(void* dst, std::size_t n);
  std::uint64_t read_u64();
  bool at_eof();
  void fill();
  // Whether a record is left (false after checking the end of the run).
  bool next_record();
  // Reads a Bytes record whose value goes where `place(length)` says.
  template <class Place>
  std::uint64_t read_bytes(const Place& place);

  std::uint64_t remaining_records_ = 0;
  std::uint64_t remaining_payload_ = 0;
  UniqueFd fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
  ExactValueKind kind_ = ExactValueKind::Signed;
};

// Memory that speeds work up but is not needed for it: the reservation when
// the accounts grant it, nothing when they refuse (other errors propagate).
std::optional<ResourceReservation> try_reserve_optional_memory(const AccountChain& chain, std::uint64_t bytes);

// Checks length and header against the descriptor; not the payload digest.
ExactRunReader open_exact_run_reader(const ExactRunDescriptor& descriptor,
                                     std::size_t buffer_size = kExactRunReaderBuffer);

// Checks the file length and the payload digest, polling `cancel`.
void verify_exact_run_payload(const ExactRunDescriptor& descriptor, const CancelFlag& cancel);

// Fixed merge memory of a list of runs: 368 + max_record_len per run, plus
// the largest max_record_len. CorruptData "Exact merge size overflowed".
std::uint64_t exact_merge_memory(const ExactRunDescriptor* const* runs, std::size_t count);

// A k-way merge of verified runs in (value, row, run position) order,
// through a tournament tree of losers (one comparison per level per record).
// Holds its readers' files and its memory reservation until destroyed.
class ExactRunMerge {
 public:
  ExactRunMerge() = default;
  ExactRunMerge(ExactRunMerge&&) noexcept = default;
  ExactRunMerge& operator=(ExactRunMerge&&) noexcept = default;

  struct Record {
    std::uint64_t key = 0;  // fixed kinds: the bits in unsigned order
    std::uint64_t bits = 0;
    std::string_view bytes;  // Bytes: in the merge's storage, until the run's next record
    std::uint64_t row = 0;
  };

  bool empty() const { return tree_.empty() || done_[tree_[0]]; }
  // The smallest pending record; only valid while !empty().
  const Record& top() const { return current_[tree_[0]]; }
  // Drops the smallest record and refills from its run.
  void pop();
  ExactValueKind kind() const { return kind_; }
  const CancelFlag& cancel() const { return cancel_; }
  std::size_t run_count() const { return readers_.size(); }
  // The longest value of any run: what the merge memory charges once more
  // for a copy of one value that its user keeps (the previous value of a
  // scan, the value a distinct walk hands out).
  std::uint64_t longest_value() const { return longest_; }
  // The storage the runs' current values take: never more than the merge
  // memory charges for them.
  std::uint64_t held_value_bytes() const {
    std::uint64_t held = values_.capacity();
    for (const auto& v : longer_) held += v.capacity();
    return held;
  }
  // The storage of copy_value's copy: never more than the longest value,
  // which the merge memory charges once more.
  std::uint64_t held_copy_bytes() const { return copy_.capacity() + longer_copy_.capacity(); }
  // Copies `value` into storage the merge keeps for the one copy its user
  // holds (a scan's previous value), and views the copy there; it stays
  // until the next copy_value. The storage, taken at the first copy, holds
  // the longest value, which the merge memory charges once more for it; it
  // is a mapping of its own, given back with the merge.
  std::string_view copy_value(std::string_view value);
  // Makes `copy` hold any value of the merge without growing: its storage
  // then takes what the charge of that copy covers, not the doubling a
  // string grows by.
  void reserve_value_copy(std::string& copy) const {
    if (kind_ == ExactValueKind::Bytes && copy.capacity() < longest_) copy.reserve(static_cast<std::size_t>(longest_));
  }

 private:
  friend ExactRunMerge open_exact_run_merge_unverified(const ExactRunDescriptor* const* runs, std::size_t count,
                                                       const AccountChain& chain, const CancelFlag& cancel,
                                                       ResourceReservation reservation);
  bool less(std::uint32_t a, std::uint32_t b) const;
  // Whether run a's record comes before run b's; exhausted runs come last.
  bool beats(std::uint32_t a, std::uint32_t b) const {
    if (done_[a]) return false;
    if (done_[b]) return true;
    return less(a, b);
  }
  std::uint32_t build(std::size_t node);
  void replay(std::uint32_t run);
  bool refill(std::uint32_t run);

  std::vector<ExactRunReader> readers_;
  std::vector<Record> current_;
  // Bytes: the runs' current values, each run's in a slot of its longest
  // value, all in one block taken once: the merge memory charges that much
  // per run, and one block of storage does not leave the heap of a
  // long-lived process a block per run and merge to reuse or not. A value
  // longer than its run's longest (a file changed under the merge) goes to
  // a block of its own in longer_. copy_value's copy: copy_, or
  // longer_copy_ for a value longer than the longest.
  GrowableBuffer<std::uint8_t> values_;
  std::vector<std::size_t> slot_at_;
  std::vector<std::size_t> slot_len_;
  std::vector<std::vector<std::uint8_t>> longer_;
  GrowableBuffer<std::uint8_t> copy_;
  std::vector<std::uint8_t> longer_copy_;
  std::vector<std::uint8_t> done_;  // per run: no record left
  // Fixed kinds, per run: (key, row) of its current record as one wide
  // integer, all ones once the run is exhausted; what the matches compare.
  std::vector<unsigned __int128> rank_;
  std::vector<std::uint32_t> tree_;  // [0] the winner, [1..k) the loser of each match
  ResourceReservation reservation_;
  ResourceReservation buffer_reservation_;
  CancelFlag cancel_;
  ExactValueKind kind_ = ExactValueKind::Signed;
  std::uint64_t longest_ = 0;
};

// Verifies every run, reserves the merge memory and opens one reader per
// run. The descriptors must outlive the merge and stay unchanged.
ExactRunMerge open_exact_run_merge(const std::vector<ExactRunDescriptor>& runs, const AccountChain& chain,
                                   const CancelFlag& cancel);

// Internal: opens readers over verified runs with a merge reservation
// already granted, and fills the heap.
ExactRunMerge open_exact_run_merge_unverified(const ExactRunDescriptor* const* runs, std::size_t count,
                                              const AccountChain& chain, const CancelFlag& cancel,
                                              ResourceReservation reservation);

// The next distinct value in ascending order, with the smallest row it
// occurs with in any run; false at the end. Polls the cancellation flag.
bool next_distinct_exact_value(ExactRunMerge& merge, ExactOwnedValue& out);

// A merge read one distinct value at a time, counting the values read (the
// two sides of a set comparison walk such cursors in step).
struct ExactDistinctCursor {
  ExactRunMerge merge;
  ExactOwnedValue value;
  bool present = false;
  std::uint64_t distinct = 0;

  // Moves to the next distinct value; `present` false at the end.
  void advance() {
    present = next_distinct_exact_value(merge, value);
    if (present) distinct = saturating_add(distinct, 1);
  }
};

}  // namespace cw
