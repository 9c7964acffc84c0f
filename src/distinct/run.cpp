/*
 * Reads, checks and merges exact run files. A descriptor owns one run file and unlinks it when it
 * is replaced or destroyed. open_exact_run_reader rechecks the file's length and header against
 * its descriptor, and the reader then decodes records through a buffer while counting down the
 * header's record count and payload length, failing on any mismatch. open_exact_run_merge hashes
 * every payload, reserves the memory that exact_merge_memory computes, then opens one reader per
 * run and builds a tournament tree of losers over their current records. next_distinct_exact_value
 * takes the tree's winner and pops every later record with the same value, so each value comes out
 * once.
 */
#include "distinct/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "lib/bytes.h"
#include "lib/checksummed_file.h"

namespace cw {

namespace {

// Fixed error texts of this file.
EngineError err_exact_merge_size_overflow() { return EngineError::corrupt_data("Exact merge size overflowed"); }
const char* const kCrosses = "Exact run record crosses the payload boundary";

// Maps a stored kind code to its kind. It returns false for any low byte outside 1..4, which the
// caller reports as corrupt data.
bool kind_from_code(std::uint16_t code, ExactValueKind& kind) {
  // Only the low byte selects the kind; writers always leave the high byte 0.
  switch (code & 0xFF) {
    case 1: kind = ExactValueKind::Signed; return true;
    case 2: kind = ExactValueKind::Unsigned; return true;
    case 3: kind = ExactValueKind::Float; return true;
    case 4: kind = ExactValueKind::Bytes; return true;
    default: return false;
  }
}

// Opens a run without following a final symlink and requires a regular file of exactly header plus
// payload length, so a shortened or extended file fails before any byte is parsed.
UniqueFd open_run_for_reading(const std::filesystem::path& path, std::uint64_t expected_len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw EngineError::io_errno(errno);
  // The descriptor is owned before fstat so it is closed if a later check throws.
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw EngineError::io_errno(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected_len) {
    throw EngineError::corrupt_data("Exact run length does not match its header");
  }
  return owned;
}

}  // namespace

const char* exact_value_kind_name(ExactValueKind kind) {
  switch (kind) {
    case ExactValueKind::Signed: return "Signed";
    case ExactValueKind::Unsigned: return "Unsigned";
    case ExactValueKind::Float: return "Float";
    case ExactValueKind::Bytes: return "Bytes";
  }
  return "Unknown";
}

// The fields follow an 8-byte magic, two u16 and two u64 values: 8+2+2+8+8 = 28, where the 32-byte
// checksum starts and runs to byte 60. open_exact_run_reader parses the same offsets.
void encode_exact_run_header(const ExactRunHeader& header, std::uint8_t out[kExactRunHeaderLen]) {
  std::memcpy(out, kExactRunMagic, 8);
  store_le<std::uint16_t>(out + 8, header.version);
  store_le<std::uint16_t>(out + 10, header.kind_code);
  store_le<std::uint64_t>(out + 12, header.record_count);
  store_le<std::uint64_t>(out + 20, header.payload_len);
  std::memcpy(out + kExactRunChecksumOffset, header.checksum.data(), 32);
}

// ---------------------------------------------------------------- descriptor

ExactRunDescriptor& ExactRunDescriptor::operator=(ExactRunDescriptor&& o) noexcept {
  // Self-move is skipped because remove_file would otherwise delete the file being kept.
  if (this != &o) {
    // Any file this descriptor already owns is deleted before it takes over the source's file.
    remove_file();
    checksum = o.checksum;
    record_count = o.record_count;
    payload_len = o.payload_len;
    max_record_len = o.max_record_len;
    path = std::move(o.path);
    // Clearing the source's path keeps its destructor from unlinking the file that now belongs
    // here.
    o.path.clear();
    area = std::move(o.area);
    temp_reservation = std::move(o.temp_reservation);
    kind = o.kind;
  }
  return *this;
}

// Runs from the destructor and from move assignment. unlink's result is ignored, and the path is
// cleared so a second call deletes nothing.
void ExactRunDescriptor::remove_file() noexcept {
  if (!path.empty()) {
    ::unlink(path.c_str());
    path.clear();
  }
  // The storage is free again only once the file is gone.
  temp_reservation.release();
}

// Only a ResourceLimit refusal becomes nullopt; every other engine error is rethrown.
std::optional<ResourceReservation> try_reserve_optional_memory(const AccountChain& chain, std::uint64_t bytes) {
  try {
    return reserve_resource(chain.accounts, bytes, ResourceKind::Memory);
  } catch (const EngineError& e) {
    if (e.code() != ErrorCode::ResourceLimit) throw;
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- reader

void ExactRunReader::fill() {
  // pos_ and end_ are reset before reading, so a throw leaves an empty buffer. An end_ of 0 marks
  // end of file, and interrupted reads are retried.
  pos_ = 0;
  end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io_errno(errno);
    }
    end_ = static_cast<std::size_t>(n);
    return;
  }
}

// Copies n bytes out of the buffer, refilling it as it empties. Reaching end of file before n
// bytes is reported as truncation.
void ExactRunReader::read_exact(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  while (n > 0) {
    if (pos_ == end_) {
      // Large reads bypass the buffer.
      if (n >= buf_.size()) {
        // This is reached only when the buffer is empty, so no buffered bytes are skipped.
        if (!read_exact_fd(fd_.get(), out, n)) throw EngineError::corrupt_data("Exact run is truncated");
        return;
      }
      fill();
      if (end_ == 0) throw EngineError::corrupt_data("Exact run is truncated");
    }
    std::size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
}

std::uint64_t ExactRunReader::read_u64() {
  std::uint8_t b[8];
  read_exact(b, 8);
  return load_le<std::uint64_t>(b);
}

// Reports end of file only after one more read attempt, so bytes past the payload are seen even
// when the buffer is empty.
bool ExactRunReader::at_eof() {
  if (pos_ < end_) return false;
  fill();
  return end_ == 0;
}

// Once the header's record count is used up, the payload count must also be 0 and the file must
// end there.
bool ExactRunReader::next_record() {
  if (remaining_records_ != 0) return true;
  if (remaining_payload_ != 0) throw EngineError::corrupt_data("Exact run record count does not consume its payload");
  if (!at_eof()) throw EngineError::corrupt_data("Exact run contains trailing bytes");
  return false;
}

template <class Place>
std::uint64_t ExactRunReader::read_bytes(const Place& place) {
  // Works on a local copy of the remaining payload and commits it only after the row is read.
  // Example: 20 bytes left for one record gives r = 16 after the length and room = 8, so a value
  // of up to 8 bytes fits and leaves exactly 8 bytes for the row.
  std::uint64_t r = remaining_payload_;
  if (r < 4) throw EngineError::corrupt_data(kCrosses);
  std::uint8_t lb[4];
  read_exact(lb, 4);
  r -= 4;
  const std::uint32_t len = load_le<std::uint32_t>(lb);
  // room holds back the 8 row bytes, so a length that leaves no space for the row fails before any
  // value bytes are read.
  std::uint64_t room = r < 8 ? 0 : r - 8;
  if (len > kExactMaxValueBytes || len > room) {
    throw EngineError::corrupt_data("Exact run byte length exceeds its bounded payload");
  }
  // place may resize storage, so it is called only after the length has passed both bounds.
  std::uint8_t* out = place(len);
  if (len != 0) read_exact(out, len);
  r -= len;
  if (r < 8) throw EngineError::corrupt_data(kCrosses);
  const std::uint64_t row = read_u64();
  remaining_payload_ = r - 8;
  remaining_records_ -= 1;
  return row;
}

bool ExactRunReader::read_bytes_record(std::uint8_t* slot, std::size_t slot_len, std::vector<std::uint8_t>& longer,
                                       std::string_view& value, std::uint64_t& row) {
  if (!next_record()) return false;
  // A value up to slot_len bytes goes into the caller's slot; a longer one resizes longer to fit.
  // value views wherever the bytes landed.
  row = read_bytes([&](std::uint32_t len) {
    std::uint8_t* out = slot;
    if (len > slot_len) {
      longer.resize(len);
      out = longer.data();
    }
    // An empty value views no slot, but never null: its users hand its
    // bytes on as they are.
    value = len == 0 ? std::string_view("", 0) : std::string_view(reinterpret_cast<const char*>(out), len);
    return out;
  });
  return true;
}

// Fixed kinds read value bits and a row. Bytes reads the value into the string and sets bits to 0.
bool ExactRunReader::read_record(std::uint64_t& bits, std::string& bytes, std::uint64_t& row) {
  if (!next_record()) return false;
  std::uint64_t r = remaining_payload_;
  if (kind_ != ExactValueKind::Bytes) {
    if (r < 16) {
      // Fail at the first field that would not fit, as a field-wise reader would.
      if (r >= 8) read_u64();
      throw EngineError::corrupt_data(kCrosses);
    }
    // Fast path: both fields inside the buffer.
    if (end_ - pos_ >= 16) {
      bits = load_le<std::uint64_t>(buf_.data() + pos_);
      row = load_le<std::uint64_t>(buf_.data() + pos_ + 8);
      pos_ += 16;
    } else {
      bits = read_u64();
      row = read_u64();
    }
    remaining_payload_ = r - 16;
    remaining_records_ -= 1;
    return true;
  }
  row = read_bytes([&bytes](std::uint32_t len) {
    bytes.resize(len);
    return reinterpret_cast<std::uint8_t*>(bytes.data());
  });
  bits = 0;
  return true;
}

// Compares every header field with the descriptor's recorded values but does not rehash the
// payload.
ExactRunReader open_exact_run_reader(const ExactRunDescriptor& descriptor, std::size_t buffer_size) {
  ExactRunReader reader;
  reader.fd_ = open_run_for_reading(descriptor.path, descriptor.file_len());
  // The buffer holds at least 16 bytes, so a whole fixed record can fit for the inline fast paths.
  reader.buf_.resize(std::max<std::size_t>(buffer_size, 16));
  std::uint8_t head[kExactRunHeaderLen];
  reader.read_exact(head, sizeof head);
  if (std::memcmp(head, kExactRunMagic, 8) != 0) throw EngineError::corrupt_data("Exact run magic is invalid");
  if (load_le<std::uint16_t>(head + 8) != kExactRunVersion) {
    throw EngineError::corrupt_data("Exact run version is unsupported");
  }
  ExactValueKind kind;
  if (!kind_from_code(load_le<std::uint16_t>(head + 10), kind)) {
    throw EngineError::corrupt_data("Exact run value kind is invalid");
  }
  const std::uint64_t record_count = load_le<std::uint64_t>(head + 12);
  const std::uint64_t payload_len = load_le<std::uint64_t>(head + 20);
  Digest32 checksum;
  std::memcpy(checksum.data(), head + kExactRunChecksumOffset, checksum.size());
  if (payload_len != descriptor.payload_len || kind != descriptor.kind || record_count != descriptor.record_count ||
      checksum != descriptor.checksum) {
    throw EngineError::corrupt_data("Exact run metadata changed after creation");
  }
  reader.kind_ = kind;
  reader.remaining_records_ = record_count;
  reader.remaining_payload_ = payload_len;
  return reader;
}

// Hashes the payload after the 60-byte header and compares the result with the descriptor's
// checksum. A missing digest is reported as truncation.
void verify_exact_run_payload(const ExactRunDescriptor& descriptor, const CancelFlag& cancel) {
  UniqueFd fd = open_run_for_reading(descriptor.path, descriptor.file_len());
  // Large reads: a run is read end to end here, and 4 KiB reads made the
  // system calls cost more than the hashing.
  constexpr std::size_t kChunk = 65536;
  const std::optional<Digest32> digest =
      hash_file_range(fd.get(), kExactRunHeaderLen, descriptor.payload_len, kChunk, &cancel);
  if (!digest) throw EngineError::corrupt_data("Exact run is truncated");
  if (*digest != descriptor.checksum) throw EngineError::corrupt_data("Exact run payload checksum is invalid");
}

// ---------------------------------------------------------------- merge

std::uint64_t exact_merge_memory(const ExactRunDescriptor* const* runs, std::size_t count) {
  // An empty list needs no memory, not even the extra largest value.
  if (count == 0) return 0;
  std::uint64_t total = 0, largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Each run costs its longest value plus kExactMergeBytesPerRun, and the largest longest value
    // is added once more for the kept copy. For example, max_record_len values of 8 and 100 give
    // 376 + 468 + 100 = 944 bytes. Every addition is checked for overflow.
    std::uint64_t per = runs[i]->max_record_len;
    if (per > std::numeric_limits<std::uint64_t>::max() - kExactMergeBytesPerRun) throw err_exact_merge_size_overflow();
    per += kExactMergeBytesPerRun;
    if (__builtin_add_overflow(total, per, &total)) throw err_exact_merge_size_overflow();
    largest = std::max(largest, runs[i]->max_record_len);
  }
  if (__builtin_add_overflow(total, largest, &total)) throw err_exact_merge_size_overflow();
  return total;
}

// Orders by value, then row, then run index, so no two live records tie.
bool ExactRunMerge::less(std::uint32_t a, std::uint32_t b) const {
  const Record& x = current_[a];
  const Record& y = current_[b];
  if (kind_ == ExactValueKind::Bytes) {
    int c = compare_exact_bytes(x.bytes.data(), x.bytes.size(), y.bytes.data(), y.bytes.size());
    if (c != 0) return c < 0;
  } else if (x.key != y.key) {
    return x.key < y.key;
  }
  if (x.row != y.row) return x.row < y.row;
  return a < b;
}

// Each copy overwrites the previous one in the same storage, so only the latest returned view
// stays valid.
std::string_view ExactRunMerge::copy_value(std::string_view value) {
  std::uint8_t* out;
  if (value.size() <= longest_) {
    // Mapped once, on the first copy, with room for the longest value.
    if (copy_.capacity() == 0 && longest_ != 0) {
      copy_.map_blocks();
      copy_.reserve(static_cast<std::size_t>(longest_));
    }
    out = copy_.data();
  } else {
    longer_copy_.resize(value.size());
    out = longer_copy_.data();
  }
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  return std::string_view(reinterpret_cast<const char*>(out), value.size());
}

// Returns false and marks the run done at its end. Fixed kinds first try the inline buffered read
// and fall back to read_record near the end of the buffer or run.
bool ExactRunMerge::refill(std::uint32_t run) {
  Record& rec = current_[run];
  if (kind_ == ExactValueKind::Bytes) {
    // A run whose longest value is 0 has no slot, so any value it yields goes to longer_.
    std::uint8_t* slot = slot_len_[run] != 0 ? values_.data() + slot_at_[run] : nullptr;
    if (!readers_[run].read_bytes_record(slot, slot_len_[run], longer_[run], rec.bytes, rec.row)) {
      done_[run] = 1;
      return false;
    }
    return true;
  }
  if (!readers_[run].read_fixed_record(rec.bits, rec.row)) {
    std::string no_bytes;
    if (!readers_[run].read_record(rec.bits, no_bytes, rec.row)) {
      done_[run] = 1;
      // An exhausted run gets the largest rank so it loses its matches in replay.
      if (!rank_.empty()) rank_[run] = ~static_cast<unsigned __int128>(0);
      return false;
    }
  }
  rec.key = exact_order_key(kind_, rec.bits);
  // The key fills the high half and the row the low half, so comparing ranks compares key and then
  // row, as less does.
  if (!rank_.empty()) rank_[run] = (static_cast<unsigned __int128>(rec.key) << 64) | rec.row;
  return true;
}

// Plays the matches below `node` and returns their winner; leaves sit at
// positions k .. 2k-1.
std::uint32_t ExactRunMerge::build(std::size_t node) {
  // With k runs, internal nodes are 1..k-1 and leaf node maps to run node - k. For k = 3, node 1
  // has children 2 and 3 (run 0), and node 2 has children 4 and 5 (runs 1 and 2).
  const std::size_t k = readers_.size();
  if (node >= k) return static_cast<std::uint32_t>(node - k);
  std::uint32_t l = build(2 * node);
  std::uint32_t r = build(2 * node + 1);
  // The loser stays at this node and the winner goes on to the parent's match.
  if (beats(l, r)) {
    tree_[node] = r;
    return l;
  }
  tree_[node] = l;
  return r;
}

// The record of `run` changed: replay its matches up to the root.
void ExactRunMerge::replay(std::uint32_t run) {
  std::uint32_t w = run;
  // Starts at the leaf's parent and climbs to node 1.
  std::size_t node = (run + readers_.size()) / 2;
  if (kind_ != ExactValueKind::Bytes) {
    // Fixed kinds compare (key, row) as one wide integer. Exhausted runs
    // carry the largest rank, which a real record can share, so ties look
    // at exhaustion before the run position.
    const unsigned __int128* rank = rank_.data();
    unsigned __int128 wr = rank[w];
    for (; node >= 1; node /= 2) {
      const std::uint32_t o = tree_[node];
      const unsigned __int128 orank = rank[o];
      // When the stored loser o beats the climbing w, w stays at the node and o climbs on.
      if (orank < wr || (orank == wr && !done_[o] && (done_[w] || o < w))) {
        tree_[node] = w;
        w = o;
        wr = orank;
      }
    }
    // top() reads the overall winner from here.
    tree_[0] = w;
    return;
  }
  for (; node >= 1; node /= 2) {
    if (beats(tree_[node], w)) std::swap(tree_[node], w);
  }
  tree_[0] = w;
}

// Callers check empty() first; pop does not.
void ExactRunMerge::pop() {
  std::uint32_t run = tree_[0];
  refill(run);
  replay(run);
}

ExactRunMerge open_exact_run_merge_unverified(const ExactRunDescriptor* const* runs, std::size_t count,
                                              const AccountChain& chain, const CancelFlag& cancel,
                                              ResourceReservation reservation) {
  ExactRunMerge merge;
  merge.reservation_ = std::move(reservation);
  merge.cancel_ = cancel;
  // The first run sets the kind, and a mixed list is an internal fault.
  if (count > 0) merge.kind_ = runs[0]->kind;
  for (std::size_t i = 0; i < count; ++i) {
    if (runs[i]->kind != merge.kind_) internal_fault("an exact merge takes runs of one value kind");
  }
  // The charged merge memory covers 256-byte reader buffers; larger ones cut
  // the number of reads on big runs and are taken only when granted.
  std::size_t buffer_size = kExactRunReaderBuffer;
  // For larger buffers the extra charge is count times the size difference: 3 runs ask for 3 ×
  // 65280 = 195840 bytes. On refusal, each reader keeps the 256-byte buffer.
  if (count > 0) {
    if (auto large = try_reserve_optional_memory(
            chain, static_cast<std::uint64_t>(count) * (kExactRunReaderLargeBuffer - kExactRunReaderBuffer))) {
      merge.buffer_reservation_ = std::move(*large);
      buffer_size = kExactRunReaderLargeBuffer;
    }
  }
  merge.readers_.reserve(count);
  merge.current_.resize(count);
  for (std::size_t i = 0; i < count; ++i) merge.readers_.push_back(open_exact_run_reader(*runs[i], buffer_size));
  // Each run's current value is read into a slot of its longest value, all
  // of them taken at once: the merge memory charges that much per run, and
  // storage left to grow by doubling as longer values come would hold up
  // to twice it.
  if (merge.kind_ == ExactValueKind::Bytes) {
    // Slots are laid end to end: longest values of 5, 0 and 7 give offsets 0, 5 and 5 in a 12-byte
    // block.
    std::size_t total = 0;
    merge.slot_at_.resize(count);
    merge.slot_len_.resize(count);
    merge.longer_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t len = static_cast<std::size_t>(runs[i]->max_record_len);
      merge.slot_at_[i] = total;
      merge.slot_len_[i] = len;
      total += len;
      merge.longest_ = std::max(merge.longest_, runs[i]->max_record_len);
    }
    merge.values_.reserve(total);
  }
  // done_ and rank_ must be sized before refill writes to them.
  merge.done_.assign(count, 0);
  if (merge.kind_ != ExactValueKind::Bytes) merge.rank_.assign(count, 0);
  // Each run needs its first record before build plays the first matches.
  for (std::uint32_t i = 0; i < count; ++i) merge.refill(i);
  if (count > 0) {
    // Entry 0 holds the winner and entries 1..k-1 hold the internal nodes. With one run, build
    // returns run 0 directly.
    merge.tree_.assign(count, 0);
    merge.tree_[0] = merge.build(1);
  }
  return merge;
}

ExactRunMerge open_exact_run_merge(const std::vector<ExactRunDescriptor>& runs, const AccountChain& chain,
                                   const CancelFlag& cancel) {
  // The merge keeps pointers to the descriptors, so the descriptors must stay in place.
  std::vector<const ExactRunDescriptor*> ptrs;
  ptrs.reserve(runs.size());
  for (const auto& r : runs) ptrs.push_back(&r);
  // Every payload is hashed before any memory is reserved or any reader is opened.
  for (const auto* r : ptrs) verify_exact_run_payload(*r, cancel);
  std::uint64_t memory = exact_merge_memory(ptrs.data(), ptrs.size());
  ResourceReservation reservation = reserve_resource(chain.accounts, memory, ResourceKind::Memory);
  return open_exact_run_merge_unverified(ptrs.data(), ptrs.size(), chain, cancel, std::move(reservation));
}

bool next_distinct_exact_value(ExactRunMerge& merge, ExactOwnedValue& out) {
  // Cancellation is checked once per distinct value.
  merge.cancel().check();
  if (merge.empty()) return false;
  const ExactValueKind kind = merge.kind();
  {
    const ExactRunMerge::Record& top = merge.top();
    // Records come in value-then-row order, so the first record of a value carries its smallest
    // row.
    out.kind = kind;
    out.bits = top.bits;
    if (kind == ExactValueKind::Bytes) {
      // Sizes the string for the longest value so assign does not grow it by doubling.
      merge.reserve_value_copy(out.bytes);
      out.bytes.assign(top.bytes);
    } else {
      out.bytes.clear();
    }
    out.row = top.row;
  }
  merge.pop();
  // Pops every later record with the same value from any run. Fixed kinds compare raw bits.
  while (!merge.empty()) {
    const ExactRunMerge::Record& top = merge.top();
    bool equal = kind == ExactValueKind::Bytes ? top.bytes == out.bytes : top.bits == out.bits;
    if (!equal) break;
    merge.pop();
  }
  return true;
}

}  // namespace cw
