#include "distinct/exact.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "lib/bytes.h"
#include "lib/checksummed_file.h"
#include "lib/temp_dir.h"
#include "lib/saturating.h"
#include "lib/worker_pool.h"

namespace cw {

namespace {

// Fixed error texts of this file.
EngineError err_exact_byte_arena_overflow() { return EngineError::corrupt_data("Exact byte arena overflowed"); }
EngineError err_exact_byte_index_overflow() { return EngineError::corrupt_data("Exact byte index overflowed"); }
EngineError err_exact_byte_run_overflow() { return EngineError::corrupt_data("Exact byte run overflowed u64"); }
EngineError err_exact_run_size_overflow() { return EngineError::corrupt_data("Exact run size overflowed u64"); }
EngineError err_exact_sample_size_overflow() { return EngineError::corrupt_data("Exact sample size overflowed"); }
EngineError err_exact_segment_size_overflow() { return EngineError::corrupt_data("Exact segment size overflowed"); }

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k2Pow60 = std::uint64_t{1} << 60;
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFu;
constexpr std::uint64_t kFixedDefaultCapacity = 65536;
constexpr std::uint64_t kBytesDefaultCapacity = 16384;
constexpr std::uint64_t kFixedHintCap = 33554432;
constexpr std::uint64_t kBytesHintCap = 16777216;
// What one entry of a buffer takes: its 16 bytes, and for Bytes the value
// bytes a first allocation reserves with it.
constexpr std::uint64_t kArenaBytesPerEntry = 32;
constexpr std::uint64_t kFixedEntryBytes = 16;
constexpr std::uint64_t kBytesEntryBytes = 16 + kArenaBytesPerEntry;
std::uint64_t entry_bytes(ExactValueKind kind) {
  return kind == ExactValueKind::Bytes ? kBytesEntryBytes : kFixedEntryBytes;
}

// A buffer that has not spilled starts at what its first values need and
// doubles as more come: a set of a few values holds a few hundred bytes,
// not the megabyte its full buffer takes, so that a call with thousands of
// sets keeps all of them in memory. Its growth goes through the sizes of
// one that started at this many entries (and for Bytes kArenaBytesPerEntry
// value bytes per entry), which is also where a refused first buffer halves
// from.
constexpr std::uint64_t kStartEntries = 64;
constexpr std::uint64_t kStartBytes = kStartEntries * kArenaBytesPerEntry;

EngineError kind_mismatch() { return EngineError::corrupt_data("Value kind does not match the exact-state plan"); }

EngineError values_without_spill(std::uint64_t used, std::uint64_t limit) {
  return EngineError::resource_limit(resource_names::kExactValuesWithoutSpill, 1, used, limit);
}

bool is_resource_limit(const EngineError& e) { return e.code() == ErrorCode::ResourceLimit; }

// Below this many entries left a finishing scan goes on counting on the
// calling thread.
constexpr std::size_t kParallelScanEntries = 262144;

// Counts distinct values and duplicate rows over entries arriving in
// ascending (value, row) order, polling cancellation every 4096 entries.
class DuplicateScan {
 public:
  DuplicateScan(std::uint64_t max_samples, const CancelFlag& cancel) : max_samples_(max_samples), cancel_(cancel) {}

  void poll() {
    if ((position_ & 4095) == 0) cancel_.check();
    ++position_;
  }
  // `same` tells whether the entry repeats the previous value.
  void entry(bool same, std::uint64_t row) {
    if (same) {
      duplicate_rows_ += 1;
      if (samples_.size() < max_samples_) {
        if (samples_.size() == samples_.capacity()) {
          // The whole sample area was charged at creation; grow within it.
          std::uint64_t want = std::min<std::uint64_t>(max_samples_, std::max<std::uint64_t>(64, samples_.size() * 2));
          samples_.reserve(static_cast<std::size_t>(want));
        }
        samples_.push_back(ExactSample{first_row_, row});
      }
    } else {
      distinct_count_ += 1;
      first_row_ = row;
    }
  }
  // A run of m entries of one value, sorted by value alone: counted, and
  // sampled in row order while there is room for samples. Polls like m
  // calls of entry().
  void group(ExactEntry* g, std::size_t m) {
    if ((position_ & 4095) == 0 || (position_ >> 12) != ((position_ + m - 1) >> 12)) cancel_.check();
    position_ += m;
    const std::uint64_t room = max_samples_ - std::min<std::uint64_t>(max_samples_, samples_.size());
    if (m == 1 || room == 0) {
      distinct_count_ += 1;
      duplicate_rows_ += m - 1;
      if (m == 1) first_row_ = g[0].row;
      return;
    }
    // The first row and the smallest `room` duplicate rows, ascending.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(m, room + 1));
    std::partial_sort(g, g + k, g + m, [](const ExactEntry& a, const ExactEntry& b) { return a.row < b.row; });
    entry(false, g[0].row);
    for (std::size_t i = 1; i < k; ++i) entry(true, g[i].row);
    duplicate_rows_ += m - k;
  }
  // Whether samples are still taken.
  bool sampling() const { return samples_.size() < max_samples_; }
  // Counts the m sorted entries that follow the entries scanned so far,
  // the first of them starting a new value, once no more samples are
  // taken: each chunk of a fixed size counts the starts of values in it as
  // a task, and polls cancellation when it begins. `same(i)` tells whether
  // entry i (i > 0) repeats entry i - 1.
  template <typename Same>
  void count_rest(std::size_t m, const Same& same) {
    constexpr std::size_t kChunk = 65536;
    std::vector<std::uint64_t> starts((m + kChunk - 1) / kChunk, 0);
    parallel_ranges(m, kChunk, [&](std::size_t begin, std::size_t end) {
      cancel_.check();
      std::uint64_t c = 0;
      for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i) c += same(i) ? 0 : 1;
      starts[begin / kChunk] = c;
    });
    std::uint64_t distinct = m == 0 ? 0 : 1;
    for (const std::uint64_t c : starts) distinct += c;
    distinct_count_ += distinct;
    duplicate_rows_ += m - distinct;
    position_ += m;
  }
  void finish_into(ExactSummary& s) {
    s.samples = std::move(samples_);
    s.distinct_count = distinct_count_;
    s.duplicate_rows = duplicate_rows_;
  }

 private:
  std::uint64_t max_samples_;
  const CancelFlag& cancel_;
  std::uint64_t position_ = 0;
  std::uint64_t first_row_ = 0;
  std::uint64_t distinct_count_ = 0;
  std::uint64_t duplicate_rows_ = 0;
  std::vector<ExactSample> samples_;
};

// Scans the entries of a merge of sorted runs.
void scan_merge(ExactRunMerge& merge, ExactValueKind kind, DuplicateScan& scan) {
  bool have_prev = false;
  std::uint64_t prev_bits = 0;
  std::string_view prev_bytes;  // in the merge's storage for one copy
  while (!merge.empty()) {
    scan.poll();
    const ExactRunMerge::Record& rec = merge.top();
    bool same;
    if (kind == ExactValueKind::Bytes) {
      same = have_prev && rec.bytes == prev_bytes;
      if (!same) prev_bytes = merge.copy_value(rec.bytes);
    } else {
      same = have_prev && rec.bits == prev_bits;
      prev_bits = rec.bits;
    }
    have_prev = true;
    scan.entry(same, rec.row);
    merge.pop();
  }
}

// The run figures of a state finished through its runs.
void take_run_figures(const std::vector<ExactRunDescriptor>& runs, std::uint64_t compactions, std::uint64_t peak_runs,
                      ExactSummary& summary) {
  summary.run_count = runs.size();
  for (const auto& r : runs) summary.spill_bytes = saturating_add(summary.spill_bytes, r.file_len());
  summary.compactions = compactions;
  summary.peak_run_count = std::max<std::uint64_t>(peak_runs, summary.run_count);
}

}  // namespace

// ------------------------------------------------------------------ creation

ExactState new_exact_state(ExactValueKind kind, AccountChain account, SpillAreaRef spill,
                           std::optional<std::uint64_t> buffer_entries, CancelFlag cancel) {
  if (spill) {
    struct stat st;
    if (::stat(spill->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw EngineError::io("Exact-state temporary directory does not exist");
    }
  }
  const bool fixed = kind != ExactValueKind::Bytes;
  std::uint64_t capacity = fixed ? kFixedDefaultCapacity : kBytesDefaultCapacity;
  if (spill && buffer_entries) {
    const std::uint64_t wanted = *buffer_entries;
    capacity = wanted == 0 ? 1 : std::min(wanted, fixed ? kFixedHintCap : kBytesHintCap);
  }
  const std::uint64_t max_samples = account.limits.max_samples;
  if (max_samples >= k2Pow60) throw err_exact_sample_size_overflow();
  ResourceReservation samples = reserve_resource(account.accounts, max_samples * 16, ResourceKind::Memory);

  ExactState state;
  state.kind_ = kind;
  state.spill_ = std::move(spill);
  state.buffer_capacity_ = capacity;
  state.sample_reservation_ = std::move(samples);
  state.account_ = std::move(account);
  state.cancel_ = std::move(cancel);
  return state;
}

ExactState new_run_exact_state(ExactValueKind kind, const RunContext& run, SpillAreaRef spill,
                               std::optional<std::uint64_t> capacity) {
  return new_exact_state(kind, run.child_account(), std::move(spill), capacity, run.cancel);
}

void share_hinted_buffers(const std::vector<ExactState*>& all, std::optional<std::uint64_t> rows,
                          std::uint64_t set_aside) {
  if (!rows) return;
  std::vector<ExactState*> states;
  for (ExactState* s : all) {
    if (!s->account_.accounts) internal_fault("exact state used after it was finished or moved");
    if (s->allocated_ || !s->runs_.empty()) internal_fault("a hint sizes exact states before they take values");
    // Without a spill area a buffer grows as it must and the hint has no say.
    if (s->spill_) states.push_back(s);
  }
  if (states.empty()) return;
  // What each buffer holds at the hint: the rows, within the kind's
  // ceiling, and never less than the buffer the state was made with.
  const auto hinted = [&](const ExactState* s) {
    const std::uint64_t ceiling = s->kind_ == ExactValueKind::Bytes ? kBytesHintCap : kFixedHintCap;
    return std::max(s->buffer_capacity_, std::min(*rows, ceiling));
  };
  std::uint64_t room = kMaxU64;
  std::uint64_t made = 0;    // the buffers' bytes at the capacities they were made with
  std::uint64_t wanted = 0;  // and at the hint
  for (const ExactState* s : states) {
    room = std::min(room, memory_room(s->account_));
    made = saturating_add(made, exact_buffer_bytes(*s));
    wanted = saturating_add(wanted, saturating_mul(hinted(s), entry_bytes(s->kind_)));
  }
  const std::uint64_t budget = room - std::min(room, set_aside);
  // All of them fit at the hint, with a sixteenth of the room left for
  // what cannot be foreseen (merges, texts of findings; a sort that finds
  // no memory for its scratch sorts in place): each takes its hinted size.
  if (wanted <= budget - budget / 16) {
    for (ExactState* s : states) s->buffer_capacity_ = hinted(s);
    return;
  }
  const std::uint64_t pool = budget / 4 * 3;
  if (made > pool) return;
  const std::uint64_t each = (pool - made) / states.size();
  for (ExactState* s : states) {
    s->buffer_capacity_ = std::min(hinted(s), s->buffer_capacity_ + each / entry_bytes(s->kind_));
  }
}

std::uint64_t exact_buffer_bytes(const ExactState& s) {
  return saturating_mul(s.buffer_capacity_, entry_bytes(s.kind_));
}

ExactState& ExactState::operator=(ExactState&& o) noexcept {
  if (this == &o) return *this;
  release_buffer();
  runs_ = std::move(o.runs_);
  o.runs_.clear();
  spill_ = std::move(o.spill_);
  o.spill_.reset();
  kind_ = o.kind_;
  allocated_ = o.allocated_;
  entries_ = std::move(o.entries_);
  arena_ = std::move(o.arena_);
  spare_ = std::move(o.spare_);
  ExactEntries().swap(o.spare_);
  spare_arena_ = std::move(o.spare_arena_);
  ExactArenaBytes().swap(o.spare_arena_);
  spare_reservations_ = std::move(o.spare_reservations_);
  o.spare_reservations_.clear();
  keep_spare_ = false;
  reservations_ = std::move(o.reservations_);
  grows_from_start_ = o.grows_from_start_;
  group_ = o.group_;
  o.group_ = nullptr;
  making_room_ = false;
  asking_ = false;
  given_up_ = std::move(o.given_up_);
  o.given_up_ = nullptr;
  spilled_ = o.spilled_;
  maps_buffers_ = o.maps_buffers_;
  accounted_entries_ = o.accounted_entries_;
  accounted_bytes_ = o.accounted_bytes_;
  buffer_capacity_ = o.buffer_capacity_;
  sample_reservation_ = std::move(o.sample_reservation_);
  account_ = std::move(o.account_);
  o.account_.accounts.reset();
  cancel_ = o.cancel_;
  compactions_ = o.compactions_;
  peak_runs_ = o.peak_runs_;
  o.release_buffer();
  return *this;
}

ExactState::~ExactState() {
  // Runs delete their files; the buffer and reservations go with the members.
  release_buffer();
}

void ExactState::release_buffer() noexcept {
  ExactEntries().swap(entries_);
  ExactArenaBytes().swap(arena_);
  reservations_.clear();
  accounted_entries_ = 0;
  accounted_bytes_ = 0;
  allocated_ = false;
  grows_from_start_ = false;
}

// ------------------------------------------------------------------ insertion

std::uint64_t ExactState::full_arena_bytes() const {
  const std::uint64_t b =
      buffer_capacity_ > kMaxU64 / kArenaBytesPerEntry ? kMaxU64 : buffer_capacity_ * kArenaBytesPerEntry;
  return std::min(b, kMaxU32);
}

void ExactState::release_spare() noexcept {
  ExactEntries().swap(spare_);
  ExactArenaBytes().swap(spare_arena_);
  spare_reservations_.clear();
}

std::uint64_t ExactState::spare_charge() const {
  std::uint64_t charged = 0;
  for (const ResourceReservation& r : spare_reservations_) charged += r.amount();
  return charged;
}

bool ExactState::adopt_spare(std::uint64_t e, std::uint64_t b) {
  if (allocated_ || e > spare_.capacity() || b > spare_arena_.capacity() || e * 16 + b > spare_charge()) return false;
  // Cut to size first, so that the storage never holds more than what
  // stays charged; where the system will not cut it, it is not taken.
  if (!spare_.shrink_to(static_cast<std::size_t>(e)) || !spare_arena_.shrink_to(static_cast<std::size_t>(b))) {
    return false;
  }
  if (kind_ == ExactValueKind::Bytes && group_ == nullptr) {
    // A byte set alone takes its next buffer whole, as it will fill: its
    // mapping gives its pages back, as the buffer freed did, and takes them
    // again as values come, so that resident memory follows the values a
    // buffer holds. (A state of a group was cut to what its next values
    // need just above; a number set alone keeps its pages, which the next
    // buffer, the same size, refills.)
    spare_.discard_pages();
    spare_arena_.discard_pages();
  }
  ResourceReservation charge = std::move(spare_reservations_.front());
  for (std::size_t i = 1; i < spare_reservations_.size(); ++i) charge.absorb(std::move(spare_reservations_[i]));
  spare_reservations_.clear();
  charge.shrink_to(e * 16 + b);
  entries_.swap(spare_);
  arena_.swap(spare_arena_);
  release_spare();
  reservations_.clear();
  reservations_.push_back(std::move(charge));
  accounted_entries_ = e;
  accounted_bytes_ = b;
  allocated_ = true;
  return true;
}

void ExactState::resize_buffer(std::uint64_t e, std::uint64_t b) {
  if (adopt_spare(e, b)) return;
  // Not taken over: the spare goes before anything is reserved, so that
  // its memory is room for what is.
  release_spare();
  if (!allocated_ && maps_buffers_) {
    // A state whose buffers have grown to mappings is refilled run after
    // run: each buffer is one from its first block on, which gives its
    // pages back when it is freed (lib/growable_buffer.h), instead of
    // going through the heap again on its way there.
    entries_.map_blocks();
    arena_.map_blocks();
  }
  const std::uint64_t extra = (e - accounted_entries_) * 16 + (b - accounted_bytes_);
  ResourceReservation r;
  if (extra != 0) r = reserve_resource(account_.accounts, extra, ResourceKind::Memory);
  try {
    entries_.reserve(static_cast<std::size_t>(e));
    arena_.reserve(static_cast<std::size_t>(b));
  } catch (...) {
    // The system refused the value bytes after the entries grew: the
    // larger entries stay, and so does the whole charge.
    if (entries_.capacity() > accounted_entries_) {
      reservations_.push_back(std::move(r));
      accounted_entries_ = entries_.capacity();
      allocated_ = true;
    }
    throw;
  }
  if (extra != 0) reservations_.push_back(std::move(r));
  accounted_entries_ = e;
  accounted_bytes_ = b;
  allocated_ = true;
}

void ExactState::allocate(std::uint64_t need_entries, std::uint64_t need_bytes, std::uint64_t longest) {
  const bool is_bytes = kind_ == ExactValueKind::Bytes;
  if (buffer_capacity_ >= k2Pow60) throw is_bytes ? err_exact_byte_index_overflow() : err_exact_segment_size_overflow();
  // The size a refusal halves from: the full buffer, or where the buffer
  // grows as values come what they need, at least the start size.
  std::uint64_t e = buffer_capacity_;
  std::uint64_t b = is_bytes ? full_arena_bytes() : 0;
  const bool whole = allocated_whole();
  if (!whole) {
    e = std::min(e, std::max(kStartEntries, need_entries));
    if (is_bytes) b = std::min(b, std::max(kStartBytes, need_bytes));
  }
  b = std::max(b, longest);
  if (e * 16 > kMaxU64 - b) throw err_exact_byte_arena_overflow();
  // A spare that is kept is room as well: the buffer takes it over, or it
  // is freed before anything is reserved (resize_buffer).
  const std::uint64_t room = saturating_add(memory_room(account_), spare_charge());
  const auto fits = [room](std::uint64_t entries, std::uint64_t bytes) { return entries * 16 + bytes <= room; };
  if (!whole) {
    // Before that, what the values need alone, where that is less and
    // fits: a set of a few values holds a few hundred bytes. Value bytes
    // are at least one, so that the arena is never a null block (empty
    // values compare their bytes too).
    const std::uint64_t need_e = std::min(e, std::max<std::uint64_t>(need_entries, 1));
    const std::uint64_t need_b = is_bytes ? std::max({std::min(b, need_bytes), longest, std::uint64_t{1}}) : 0;
    if ((need_e < e || need_b < b) && fits(need_e, need_b)) {
      try {
        resize_buffer(need_e, need_b);
        grows_from_start_ = true;
        return;
      } catch (const EngineError& err) {
        if (!is_resource_limit(err)) throw;
      }
    }
  }
  for (;;) {
    // Sizes the accounts have no room for are passed over without asking,
    // down to the last, whose refusal is the one thrown.
    const bool last = is_bytes ? !(e > 1 || b > longest) : e <= 1;
    if (last || fits(e, b)) {
      try {
        resize_buffer(e, b);
        return;
      } catch (const EngineError& err) {
        if (last || !is_resource_limit(err)) throw;
      }
    }
    e = std::max<std::uint64_t>(e / 2, 1);
    if (is_bytes) b = std::max(b / 2, longest);
  }
}

bool ExactState::grow(std::uint64_t entries, std::uint64_t bytes, bool by_block) {
  const bool is_bytes = kind_ == ExactValueKind::Bytes;
  // A spilling state grows up to its full buffer, unless it is allocated
  // whole; one without a spill area grows as far as the accounts let it.
  std::uint64_t most_entries = k2Pow60 - 1;
  std::uint64_t most_bytes = kMaxU32;
  if (spill_) {
    const bool whole = allocated_whole();
    most_entries = whole ? accounted_entries_ : std::max(accounted_entries_, buffer_capacity_);
    most_bytes = whole ? accounted_bytes_ : std::max(accounted_bytes_, full_arena_bytes());
  }
  // At least double; a first buffer sized below the start size by its
  // values grows as one of the start size would, so that no buffer ever
  // takes more than one that started there. A block below that size only
  // doubles toward it: where memory is short a round of encoded rows can
  // be a few rows, and its blocks then take about what one block of them
  // would.
  const auto target = [this, by_block](std::uint64_t have, std::uint64_t want, std::uint64_t most,
                                       std::uint64_t start) {
    if (want <= have) return have;
    if (grows_from_start_ && have < start) {
      if (want <= start) return std::min({most, start, by_block ? std::max(want, have * 2) : start});
      have = start;
    }
    const std::uint64_t doubled = have > most / 2 ? most : have * 2;
    return std::min(most, std::max(doubled, want));
  };
  const std::uint64_t e = target(accounted_entries_, entries, most_entries, kStartEntries);
  const std::uint64_t b = is_bytes ? target(accounted_bytes_, bytes, most_bytes, kStartBytes) : 0;
  if (e < entries || b < bytes) return false;
  if (e != accounted_entries_ || b != accounted_bytes_) resize_buffer(e, b);
  return true;
}

bool ExactState::make_room_after_refusal(bool own_buffer_may_go) {
  if (!spill_) return false;
  if (group_ != nullptr) {
    const bool made = group_->make_room(*this, own_buffer_may_go);
    give_up_if_limited();
    return made;
  }
  if (!own_buffer_may_go || !allocated_ || entries_.empty()) return false;
  spill_own_buffer(true);
  return true;
}

void ExactState::give_up_if_limited() {
  if (!given_up_) return;
  std::exception_ptr limit = given_up_;
  given_up_ = nullptr;
  std::rethrow_exception(limit);
}

ResourceReservation ExactState::reserve_merge_memory(std::uint64_t bytes) {
  for (;;) {
    try {
      return reserve_resource(account_.accounts, bytes, ResourceKind::Memory);
    } catch (const EngineError& err) {
      if (group_ == nullptr || !is_resource_limit(err) || !make_room_after_refusal(false)) throw;
    }
  }
}

void ExactState::spill_own_buffer(bool keep_storage) {
  keep_spare_ = keep_storage;
  try {
    spill_exact_run(*this);
  } catch (...) {
    keep_spare_ = false;
    throw;
  }
  keep_spare_ = false;
  compact_exact_runs(*this);
}

void ExactState::allocate_or_make_room(std::uint64_t entries, std::uint64_t bytes, std::uint64_t longest) {
  for (;;) {
    try {
      return allocate(entries, bytes, longest);
    } catch (const EngineError& err) {
      if (!is_resource_limit(err) || !make_room_after_refusal(false)) throw;
    }
  }
}

bool ExactState::make_room(std::uint64_t count, std::uint64_t bytes) {
  if (!account_.accounts) internal_fault("exact state used after it was finished or moved");
  if (!allocated_) allocate_or_make_room(count, bytes, 0);
  if (count <= accounted_entries_ - entries_.size() && bytes <= accounted_bytes_ - arena_.size()) return true;
  try {
    return grow(entries_.size() + count, arena_.size() + bytes, true);
  } catch (const EngineError& err) {
    if (!is_resource_limit(err)) throw;
    return false;
  }
}

void ExactState::make_room_for_one(std::uint64_t bytes) {
  for (;;) {
    if (!allocated_) {
      try {
        allocate_or_make_room(1, bytes, bytes);
      } catch (...) {
        release_spare();
        throw;
      }
      return;
    }
    if (entries_.size() < accounted_entries_ && bytes <= accounted_bytes_ - arena_.size()) return;
    const std::uint64_t want_bytes = arena_.size() + bytes;
    try {
      if (grow(entries_.size() + 1, want_bytes)) return;
    } catch (const EngineError& err) {
      // Refused: room is made (this buffer may become a run) and the
      // growth is asked for again.
      if (!is_resource_limit(err) || !make_room_after_refusal(true)) throw;
      continue;
    }
    if (!spill_) {
      if (kind_ != ExactValueKind::Bytes) throw err_exact_segment_size_overflow();
      if (want_bytes > kMaxU32) {
        const std::uint64_t extra = std::max(want_bytes - accounted_bytes_, accounted_bytes_);
        throw EngineError::resource_limit(resource_names::kExactArena, extra, accounted_bytes_, kMaxU32);
      }
      throw err_exact_byte_arena_overflow();
    }
    // Full at the size it may reach: the buffer becomes a run.
    spill_own_buffer(true);
  }
}

void ExactState::insert_fixed_slow(ExactValueKind kind, std::uint64_t bits, std::uint64_t row) {
  if (!account_.accounts) internal_fault("exact state used after it was finished or moved");
  if (kind != kind_) throw kind_mismatch();
  make_room_for_one(0);
  entries_.push_back(ExactEntry{bits, row});
}

std::uint8_t* ExactState::insert_bytes_slot(std::uint64_t n, std::uint64_t row) {
  if (!account_.accounts) internal_fault("exact state used after it was finished or moved");
  if (kind_ != ExactValueKind::Bytes) throw kind_mismatch();
  // A run file reader refuses longer values, so such a value could be
  // buffered and spilled but never read back. Refuse it here, before the
  // state changes or anything is charged for it.
  if (n > kExactMaxValueBytes)
    throw EngineError::resource_limit(resource_names::kSingleExactValue, n, 0, kExactMaxValueBytes);
  make_room_for_one(n);
  const std::uint64_t offset = arena_.size();
  arena_.resize(static_cast<std::size_t>(offset + n));
  entries_.push_back(ExactEntry{offset | (n << 32), row});
  return arena_.data() + offset;
}

void ExactState::insert_bytes(std::string_view v, std::uint64_t row) {
  std::uint8_t* out = insert_bytes_slot(v.size(), row);
  if (!v.empty()) std::memcpy(out, v.data(), v.size());
}

ExactState::BytesBlock ExactState::append_bytes_block(std::uint64_t count, std::uint64_t bytes) {
  if (count > accounted_entries_ - entries_.size() || bytes > accounted_bytes_ - arena_.size()) {
    internal_fault("an exact block appended without the room reserved for it");
  }
  const std::uint64_t at = entries_.size();
  const std::uint64_t offset = arena_.size();
  entries_.resize(static_cast<std::size_t>(at + count));
  arena_.resize(static_cast<std::size_t>(offset + bytes));
  return BytesBlock{entries_.data() + at, arena_.data() + offset, offset};
}

void ExactState::insert(const ExactValue& value, std::uint64_t row) {
  if (value.kind == ExactValueKind::Bytes) {
    if (kind_ != ExactValueKind::Bytes) throw kind_mismatch();
    insert_bytes(value.bytes, row);
  } else {
    insert_fixed(value.kind, value.bits, row);
  }
}

// ------------------------------------------------------------------ spilling

namespace {

// Feeds the records of sorted Bytes entries to `sink` in chunks of at most
// 8 KiB (a longer value goes out on its own).
template <typename Sink>
void serialize_bytes_records(const ExactEntries& entries, const ExactArenaBytes& arena, Sink&& sink) {
  constexpr std::size_t kChunk = 8192;
  std::uint8_t buf[kChunk];
  std::size_t len = 0;
  auto flush = [&] {
    if (len != 0) sink(buf, len);
    len = 0;
  };
  for (const ExactEntry& e : entries) {
    const std::uint32_t vlen = exact_entry_len(e);
    const std::uint8_t* value = arena.data() + exact_entry_offset(e);
    if (len + 12 + vlen > kChunk) flush();
    if (12 + static_cast<std::size_t>(vlen) > kChunk) {
      sink(&vlen, 4);
      sink(value, vlen);
      sink(&e.row, 8);
      continue;
    }
    store_le(buf + len, vlen);
    if (vlen != 0) std::memcpy(buf + len + 4, value, vlen);
    store_le(buf + len + 4 + vlen, e.row);
    len += 12 + static_cast<std::size_t>(vlen);
  }
  flush();
}

// A new run file in the spill directory with its descriptor and header
// bytes. The descriptor owns the file (a failure from here on deletes it)
// and the temporary storage charged for it.
struct NewRunFile {
  ExactRunDescriptor run;
  UniqueFd fd;
  std::uint8_t header[kExactRunHeaderLen];
};

NewRunFile create_run_file(const SpillAreaRef& area, ExactValueKind kind, std::uint64_t record_count,
                           std::uint64_t payload_len, std::uint64_t max_record_len, const Digest32& checksum,
                           ResourceReservation temp) {
  NewRunFile out;
  out.run.checksum = checksum;
  out.run.record_count = record_count;
  out.run.payload_len = payload_len;
  out.run.max_record_len = max_record_len;
  out.run.kind = kind;
  CreatedTempFile file = area->create_file();
  out.run.path = std::move(file.path);
  out.run.area = area;
  out.run.temp_reservation = std::move(temp);
  out.fd = std::move(file.fd);

  ExactRunHeader header;
  header.kind_code = exact_run_kind_code(kind);
  header.record_count = record_count;
  header.payload_len = payload_len;
  header.checksum = checksum;
  encode_exact_run_header(header, out.header);
  return out;
}

}  // namespace

void spill_exact_run(ExactState& s) {
  if (!s.spill_) {
    throw values_without_spill(s.allocated_ ? s.entries_.size() : 0, s.account_.limits.max_memory_bytes);
  }
  if (!s.allocated_) return;
  // Take the buffer out: whatever happens next, the state's buffer is
  // unallocated and its memory goes back when these locals go.
  ExactEntries entries;
  ExactArenaBytes arena;
  std::vector<ResourceReservation> reservations;
  entries.swap(s.entries_);
  arena.swap(s.arena_);
  reservations.swap(s.reservations_);
  s.release_buffer();
  if (entries.mapping() || arena.mapping()) s.maps_buffers_ = true;
  if (entries.empty()) return;

  const ExactValueKind kind = s.kind_;
  sort_exact_entries(kind, entries, arena.data(), s.account_);

  const std::uint64_t count = entries.size();
  std::uint64_t payload_len = 0;
  std::uint64_t max_record_len = 8;
  if (kind != ExactValueKind::Bytes) {
    payload_len = count * 16;
  } else {
    max_record_len = 0;
    for (const ExactEntry& e : entries) {
      const std::uint64_t len = exact_entry_len(e);
      if (__builtin_add_overflow(payload_len, 12 + len, &payload_len)) throw err_exact_byte_run_overflow();
      max_record_len = std::max(max_record_len, len);
    }
  }

  // The digest comes first so the header is written once, in place.
  Blake3 hasher;
  if (kind != ExactValueKind::Bytes) {
    hasher.update(entries.data(), entries.size() * sizeof(ExactEntry));
  } else {
    serialize_bytes_records(entries, arena, [&](const void* p, std::size_t n) { hasher.update(p, n); });
  }
  const Digest32 checksum = hasher.finalize();

  if (payload_len > kMaxU64 - kExactRunHeaderLen) throw err_exact_run_size_overflow();
  ResourceReservation temp =
      reserve_resource(s.account_.accounts, payload_len + kExactRunHeaderLen, ResourceKind::TemporaryStorage);

  NewRunFile file = create_run_file(s.spill_, kind, count, payload_len, max_record_len, checksum, std::move(temp));
  const int fd = file.fd.get();
  write_all_fd(fd, file.header, sizeof file.header);
  if (kind != ExactValueKind::Bytes) {
    write_all_fd(fd, entries.data(), entries.size() * sizeof(ExactEntry));
  } else {
    serialize_bytes_records(entries, arena, [&](const void* p, std::size_t n) { write_all_fd(fd, p, n); });
  }
  sync_fd_data(fd);
  file.fd.close_checked();

  s.runs_.push_back(std::move(file.run));
  s.spilled_ = true;
  if (s.keep_spare_) {
    entries.clear();
    arena.clear();
    s.spare_.swap(entries);
    s.spare_arena_.swap(arena);
    s.spare_reservations_.swap(reservations);
  }
}

std::vector<ExactRunDescriptor> take_exact_runs(ExactState& s) {
  std::vector<ExactRunDescriptor> out;
  out.swap(s.runs_);
  return out;
}

// ------------------------------------------------------------------ compaction

void compact_exact_runs(ExactState& s) {
  constexpr std::size_t kFanIn = ExactState::kCompactionFanIn;
  if (s.runs_.size() > kFanIn) s.release_spare();
  while (s.runs_.size() > kFanIn) {
    s.cancel_.check();
    std::vector<ExactRunDescriptor> taken;
    taken.reserve(kFanIn);
    for (std::size_t i = 0; i < kFanIn; ++i) taken.push_back(std::move(s.runs_[i]));
    s.runs_.erase(s.runs_.begin(), s.runs_.begin() + kFanIn);
    // From here a failure loses the taken runs: their descriptors delete
    // their files when `taken` goes.

    if (!s.spill_) throw values_without_spill(0, s.account_.limits.max_memory_bytes);
    const ExactValueKind kind = taken.front().kind;
    for (const auto& r : taken) {
      if (r.kind != kind) throw EngineError::corrupt_data("Exact run compaction mixed incompatible value kinds");
    }
    for (const auto& r : taken) verify_exact_run_payload(r, s.cancel_);

    std::uint64_t total_records = 0, total_payload = 0, max_record_len = 0;
    for (const auto& r : taken) {
      if (__builtin_add_overflow(total_records, r.record_count, &total_records)) {
        throw EngineError::corrupt_data("Exact compacted run record count overflowed u64");
      }
      if (__builtin_add_overflow(total_payload, r.payload_len, &total_payload)) {
        throw EngineError::corrupt_data("Exact compacted run payload overflowed u64");
      }
      max_record_len = std::max(max_record_len, r.max_record_len);
    }
    if (total_payload > kMaxU64 - kExactRunHeaderLen) {
      throw EngineError::corrupt_data("Exact compacted run size overflowed u64");
    }

    ResourceReservation temp =
        reserve_resource(s.account_.accounts, total_payload + kExactRunHeaderLen, ResourceKind::TemporaryStorage);
    std::vector<const ExactRunDescriptor*> ptrs;
    for (const auto& r : taken) ptrs.push_back(&r);
    ResourceReservation merge_memory = s.reserve_merge_memory(exact_merge_memory(ptrs.data(), ptrs.size()));

    // The checksum is known only after the merge: the header goes out with
    // zeros there and is patched at the end.
    NewRunFile file =
        create_run_file(s.spill_, kind, total_records, total_payload, max_record_len, Digest32{}, std::move(temp));
    // 64 KiB: compactions write every record again, and smaller writes
    // made the system calls cost more than the copying.
    ChecksummedFileWriter writer(file.fd.get(), 65536);
    writer.put_header(file.header, sizeof file.header);

    {
      ExactRunMerge merge =
          open_exact_run_merge_unverified(ptrs.data(), ptrs.size(), s.account_, s.cancel_, std::move(merge_memory));
      std::uint64_t written = 0;
      while (!merge.empty()) {
        if ((written & 4095) == 0) s.cancel_.check();
        const ExactRunMerge::Record& rec = merge.top();
        if (kind == ExactValueKind::Bytes) {
          if (rec.bytes.size() > kMaxU32) throw EngineError::corrupt_data("Exact compacted byte value exceeds u32");
          writer.put_u32_le(static_cast<std::uint32_t>(rec.bytes.size()));
          writer.put(rec.bytes.data(), rec.bytes.size());
          writer.put_u64_le(rec.row);
        } else {
          std::uint8_t record[16];
          store_le(record, rec.bits);
          store_le(record + 8, rec.row);
          writer.put(record, sizeof record);
        }
        ++written;
        merge.pop();
      }
      if (written != total_records || writer.payload_written() != total_payload) {
        throw EngineError::corrupt_data("Exact compacted run length changed during merge");
      }
    }  // readers closed, merge memory released
    writer.flush();
    file.run.checksum = writer.payload_digest();
    writer.seal(file.run.checksum.data(), file.run.checksum.size(), kExactRunChecksumOffset);
    file.fd.close_checked();

    s.compactions_ = saturating_add(s.compactions_, 1);
    s.peak_runs_ = std::max<std::uint64_t>(s.peak_runs_, taken.size());
    s.runs_.insert(s.runs_.begin(), std::move(file.run));
    taken.clear();
  }
}

// ------------------------------------------------------------------ finishing

ExactSummary finish_exact_state(ExactState&& moved) {
  if (!moved.account_.accounts) internal_fault("exact state used after it was finished or moved");
  // Owning the state here destroys it on every way out.
  ExactState s(std::move(moved));
  ExactSummary summary;
  const std::uint64_t max_samples = s.account_.limits.max_samples;
  DuplicateScan scan(max_samples, s.cancel_);

  if (s.runs_.empty()) {
    if (s.allocated_ && !s.entries_.empty() && s.kind_ != ExactValueKind::Bytes) {
      // Fixed kinds: rows matter only for the samples, so the entries are
      // sorted by value and each run of one value is put in row order only
      // while samples are still taken.
      sort_exact_entries_by_value(s.kind_, s.entries_, s.account_);
      ExactEntry* e = s.entries_.data();
      const std::size_t n = s.entries_.size();
      std::size_t i = 0;
      while (i < n && (scan.sampling() || n - i < kParallelScanEntries)) {
        std::size_t j = i + 1;
        while (j < n && e[j].value == e[i].value) ++j;
        scan.group(e + i, j - i);
        i = j;
      }
      const ExactEntry* rest = e + i;
      scan.count_rest(n - i, [rest](std::size_t k) { return rest[k].value == rest[k - 1].value; });
    } else if (s.allocated_ && !s.entries_.empty()) {
      const ExactValueKind kind = s.kind_;
      sort_exact_entries(kind, s.entries_, s.arena_.data(), s.account_);
      const ExactEntry* e = s.entries_.data();
      const std::uint8_t* arena = s.arena_.data();
      const std::size_t n = s.entries_.size();
      const auto same = [kind, arena](const ExactEntry& a, const ExactEntry& b) {
        if (kind != ExactValueKind::Bytes) return a.value == b.value;
        return exact_entry_len(a) == exact_entry_len(b) &&
               std::memcmp(arena + exact_entry_offset(a), arena + exact_entry_offset(b), exact_entry_len(a)) == 0;
      };
      std::size_t i = 0;
      // Once the samples are taken, the rest from the next start of a
      // value on is only counted.
      while (i < n && (scan.sampling() || n - i < kParallelScanEntries || (i != 0 && same(e[i], e[i - 1])))) {
        scan.poll();
        scan.entry(i != 0 && same(e[i], e[i - 1]), e[i].row);
        ++i;
      }
      const ExactEntry* rest = e + i;
      scan.count_rest(n - i, [rest, &same](std::size_t k) { return same(rest[k], rest[k - 1]); });
    }
    scan.finish_into(summary);
    s.release_buffer();
  } else {
    s.cancel_.check();
    spill_exact_run(s);
    compact_exact_runs(s);
    {
      std::vector<const ExactRunDescriptor*> runs;
      for (const auto& r : s.runs_) runs.push_back(&r);
      for (const auto* r : runs) verify_exact_run_payload(*r, s.cancel_);
      ResourceReservation memory = s.reserve_merge_memory(exact_merge_memory(runs.data(), runs.size()));
      ExactRunMerge merge =
          open_exact_run_merge_unverified(runs.data(), runs.size(), s.account_, s.cancel_, std::move(memory));
      scan_merge(merge, s.kind_, scan);
    }
    scan.finish_into(summary);
    take_run_figures(s.runs_, s.compactions_, s.peak_runs_, summary);
  }
  const ResourceAccount& leaf = s.account_.leaf();
  summary.peak_memory_bytes = leaf.memory_peak();
  summary.peak_temp_bytes = leaf.temp_peak();
  return summary;
}

namespace {

// What finishing a state with runs will reserve: its last run's temporary
// storage and its merge's memory. Nullopt where finishing may compact, or
// a figure overflows: such states are finished one at a time.
struct FinishCharges {
  std::uint64_t memory = 0;
  std::uint64_t temp = 0;
};

}  // namespace

// Whether the accounts have room for every state's last run and merge
// held at once, added to what they hold now: then no reservation that
// finishing makes can be refused, in whatever order the states finish.
bool merges_fit_together(const std::vector<ExactState*>& states) {
  std::vector<std::pair<const ResourceAccount*, FinishCharges>> totals;
  std::size_t with_runs = 0;
  for (const ExactState* state : states) {
    const ExactState& s = *state;
    if (!s.account_.accounts) internal_fault("exact state used after it was finished or moved");
    if (s.runs_.empty()) continue;
    ++with_runs;
    const std::uint64_t count = s.allocated_ ? s.entries_.size() : 0;
    std::uint64_t payload = 0;
    std::uint64_t longest = 8;
    if (count != 0 && s.kind_ == ExactValueKind::Bytes) {
      longest = 0;
      for (const ExactEntry& e : s.entries_) longest = std::max<std::uint64_t>(longest, exact_entry_len(e));
      payload = 12 * count + s.arena_.size();
    } else {
      payload = 16 * count;
    }
    if (s.runs_.size() + (count != 0 ? 1 : 0) > ExactState::kCompactionFanIn) return false;
    std::uint64_t merge = 0, largest = count != 0 ? longest : 0;
    for (const auto& r : s.runs_) {
      if (r.max_record_len > k2Pow60) return false;
      merge += r.max_record_len + kExactMergeBytesPerRun;
      largest = std::max(largest, r.max_record_len);
    }
    if (count != 0) merge += longest + kExactMergeBytesPerRun;
    merge += largest;
    const FinishCharges charges{merge, count != 0 ? payload + kExactRunHeaderLen : 0};
    for (const auto& account : *s.account_.accounts) {
      auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == account.get(); });
      if (it == totals.end()) it = totals.insert(totals.end(), {account.get(), FinishCharges{}});
      it->second.memory += charges.memory;
      it->second.temp += charges.temp;
    }
  }
  if (with_runs < 2) return false;
  for (const auto& [account, charges] : totals) {
    if (charges.memory > account->memory_limit() || charges.temp > account->temp_limit()) return false;
    if (account->memory_used() > account->memory_limit() - charges.memory) return false;
    if (account->temp_used() > account->temp_limit() - charges.temp) return false;
  }
  return true;
}

namespace {

// Finishes the states, all with runs, whose last runs and merges fit
// together (merges_fit_together): in order on this thread each writes its
// last run and reserves its merge's memory, up to the first error; their
// merges are then verified and scanned on the pool. An error of a merge
// before the state that failed here comes first, as it would have in one
// state after the other. `out[k]` is states[k]'s summary.
void finish_merges_together(std::vector<ExactState>& states, std::vector<ExactSummary>& out) {
  out.assign(states.size(), ExactSummary{});
  std::vector<ResourceReservation> memory;
  std::exception_ptr stopped;
  for (ExactState& s : states) {
    try {
      s.cancel().check();
      spill_exact_run(s);
      compact_exact_runs(s);
      std::vector<const ExactRunDescriptor*> runs;
      for (const auto& r : s.runs()) runs.push_back(&r);
      memory.push_back(
          reserve_resource(s.account().accounts, exact_merge_memory(runs.data(), runs.size()), ResourceKind::Memory));
    } catch (...) {
      stopped = std::current_exception();
      break;
    }
  }
  parallel_for(memory.size(), [&](std::size_t k) {
    const ExactState& s = states[k];
    std::vector<const ExactRunDescriptor*> runs;
    for (const auto& r : s.runs()) runs.push_back(&r);
    for (const auto* r : runs) verify_exact_run_payload(*r, s.cancel());
    DuplicateScan scan(s.account().limits.max_samples, s.cancel());
    {
      ExactRunMerge merge =
          open_exact_run_merge_unverified(runs.data(), runs.size(), s.account(), s.cancel(), std::move(memory[k]));
      scan_merge(merge, s.kind(), scan);
    }
    scan.finish_into(out[k]);
    take_run_figures(s.runs(), s.compactions(), s.peak_runs(), out[k]);
  });
  if (stopped) std::rethrow_exception(stopped);
  for (std::size_t k = 0; k < states.size(); ++k) {
    ExactState gone(std::move(states[k]));
    const ResourceAccount& leaf = gone.account().leaf();
    out[k].peak_memory_bytes = leaf.memory_peak();
    out[k].peak_temp_bytes = leaf.temp_peak();
  }
}

}  // namespace

// ------------------------------------------------------------------ groups

ExactStateGroup::ExactStateGroup(std::size_t count, ExactValueKind kind, const RunContext& run, bool drop_on_limit)
    : states_(count), dropped_(count, false), drop_on_limit_(drop_on_limit) {
  const SpillAreaRef area = SpillArea::create();
  std::vector<ExactState*> made;
  made.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ExactState& s = states_[i].emplace(new_run_exact_state(kind, run, area));
    s.group_ = this;
    made.push_back(&s);
  }
  share_hinted_buffers(made, run.row_count_hint, 0);
}

void ExactStateGroup::drop(std::size_t i) {
  states_[i].reset();
  dropped_[i] = true;
}

bool ExactStateGroup::make_room(ExactState& asking, bool own_buffer_may_go) {
  // The largest buffer worth a run among the states not already making
  // room (the asking one's own where it may go).
  const std::uint64_t smallest = finishing_ ? 1 : kSmallestRunBytes;
  ExactState* largest = nullptr;
  std::size_t at = 0;
  std::uint64_t most = 0;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    ExactState* s = state(i);
    if (s == nullptr || s->making_room_ || (s == &asking && !own_buffer_may_go)) continue;
    const std::uint64_t held = s->buffered_bytes();
    if (held >= smallest && held > most) {
      largest = s;
      at = i;
      most = held;
    }
  }
  if (largest == nullptr) return false;
  // Neither state is chosen again while this one's spill makes room of its
  // own (its compaction's memory).
  struct Marked {
    ExactState& state;
    bool was;
    explicit Marked(ExactState& s) : state(s), was(s.making_room_) { s.making_room_ = true; }
    ~Marked() { state.making_room_ = was; }
  };
  // The asking state is left out only where its own buffer may not go
  // (it is in the middle of a compaction, a merge or an allocation); where
  // it may, it stays a candidate for the room that the victim's own
  // compaction may need. Either way its insert is on the stack below this
  // frame until the room is made, so it is never destroyed meanwhile.
  std::optional<Marked> asking_marked;
  if (!own_buffer_may_go) asking_marked.emplace(asking);
  struct Asking {
    ExactState& state;
    bool was;
    explicit Asking(ExactState& s) : state(s), was(s.asking_) { s.asking_ = true; }
    ~Asking() { state.asking_ = was; }
  } asking_now(asking);
  try {
    const Marked largest_marked(*largest);
    // The asking state's own buffer goes for room of its own: its storage
    // waits for the buffer it allocates next. Another's goes for the
    // asking state's room, storage and all.
    largest->spill_own_buffer(largest == &asking);
  } catch (const EngineError& err) {
    if (largest == &asking) throw;
    // Another state's spill met a limit while the states take values: it
    // is given up where its owner gives states up, which frees its memory
    // all the same. Once they are being finished, a state given up would
    // leave its owner without a count it has already promised, so the
    // limit fails the call.
    if (!drop_on_limit_ || finishing_ || !is_resource_limit(err)) throw;
    if (largest->asking_) {
      // The state that met the limit is one further down the stack,
      // asking for room of its own (a compaction's memory here is another
      // state's, which chose it): destroying it now would pull its insert
      // from under it. Its buffer or runs are gone and their memory with
      // them, so the room is made; the limit reaches its owner, which gives
      // it up, when its own request returns (give_up_if_limited).
      largest->given_up_ = std::current_exception();
    } else {
      drop(at);
    }
  }
  return true;
}

ExactSummary ExactStateGroup::finish(std::size_t i) {
  if (!states_[i]) internal_fault("an exact state of a group finished twice or after it was given up");
  // From the first state finished, no state takes values: any buffer is
  // worth a run, since each is merged once.
  finishing_ = true;
  ExactState s(std::move(*states_[i]));
  states_[i].reset();
  return finish_exact_state(std::move(s));
}

std::vector<std::optional<ExactSummary>> ExactStateGroup::finish_all() {
  finishing_ = true;
  std::vector<std::optional<ExactSummary>> out(states_.size());
  // In memory first: those need no room, and give theirs back.
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if (states_[i] && states_[i]->runs_.empty()) out[i] = finish(i);
  }
  std::vector<ExactState*> rest;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if (states_[i]) {
      rest.push_back(&*states_[i]);
      at.push_back(i);
    }
  }
  if (!merges_fit_together(rest)) {
    for (const std::size_t i : at) out[i] = finish(i);
    return out;
  }
  std::vector<ExactState> taken;
  taken.reserve(at.size());
  for (const std::size_t i : at) {
    taken.push_back(std::move(*states_[i]));
    states_[i].reset();
  }
  std::vector<ExactSummary> summaries;
  finish_merges_together(taken, summaries);
  for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move(summaries[k]);
  return out;
}

}  // namespace cw
