// Exact distinct state: counts distinct values and repeated rows exactly,
// without a hash set, within the memory the resource accounts grant.
//
// Entries (value, row) are buffered, sorted and either scanned in memory at
// the end or spilled as sorted run files (distinct/run.h) into a spill
// area (lib/spill_area.h) that the caller creates and the state shares.
// At 33 runs the first 32 are merged into one. Finishing merges whatever is
// left and reports distinct values, duplicate rows, a bounded sample of
// (first row, duplicate row) pairs and the spill figures.
//
// Typical use by a uniqueness check:
//   SpillAreaRef area = SpillArea::create();
//   ExactState s = new_exact_state(ExactValueKind::Signed, child_chain, area, hint, cancel);
//   for (...) s.insert_signed(v, row);          // or insert_exact_value(s, value, row)
//   ExactSummary sum = finish_exact_state(std::move(s));
//   // sum.samples -> findings at the duplicate rows, sum.duplicate_rows -> violations
//
// When a state spills: a state alone writes its buffer as a run when it is
// full, or when memory refuses it more (ExactState::make_room_after_refusal);
// the states of one call that share their memory (ExactStateGroup) leave
// the choice to the group, which writes the largest buffer among them.
//
// Refusals: memory, temporary storage and values over kExactMaxValueBytes
// are EngineError::ResourceLimit; damaged or inconsistent run files are
// EngineError::CorruptData; a set CancelFlag ends compaction, merging and
// finishing with EngineError::Cancelled. A kind mismatch or a refused
// reservation leaves the state as it was; after a failed spill or
// compaction it is fit only for destruction, which removes its run files.
//
// A merge user (reference keys, leakage) spills and compacts the state
// itself, then walks the distinct values:
//   spill_exact_run(s); compact_exact_runs(s);
//   ExactRunMerge m = open_exact_run_merge(s.runs(), s.account(), s.cancel());
//   ExactOwnedValue v; while (next_distinct_exact_value(m, v)) { ... }
// or moves the runs out with take_exact_runs() to keep them beyond the state.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "distinct/run.h"
#include "distinct/value.h"
#include "lib/cancel.h"
#include "lib/growable_buffer.h"
#include "lib/resource.h"
#include "lib/run_context.h"
#include "lib/spill_area.h"
#include "lib/worker_pool.h"

namespace cw {

// One buffered entry, 16 bytes. Fixed kinds: value (the payload bits) then
// row. Bytes: value packs offset (low 32 bits) and length (high 32 bits)
// of the value inside the arena. The layout equals a fixed-kind run record.
struct ExactEntry {
  std::uint64_t value;
  std::uint64_t row;
};
static_assert(sizeof(ExactEntry) == 16);

// The entries of a buffer, and the value bytes of a Bytes buffer. A buffer
// starts small and doubles as values come; its growth copies nothing large
// (lib/growable_buffer.h).
using ExactEntries = GrowableBuffer<ExactEntry>;
using ExactArenaBytes = GrowableBuffer<std::uint8_t>;

// Where a Bytes entry's value lies in the arena.
inline std::uint32_t exact_entry_offset(const ExactEntry& e) { return static_cast<std::uint32_t>(e.value); }
inline std::uint32_t exact_entry_len(const ExactEntry& e) { return static_cast<std::uint32_t>(e.value >> 32); }

struct ExactSample {
  std::uint64_t first_row;
  std::uint64_t duplicate_row;
  bool operator==(const ExactSample&) const = default;
};

struct ExactSummary {
  std::vector<ExactSample> samples;  // ascending (value, duplicate row); at most max_samples
  std::uint64_t distinct_count = 0;
  std::uint64_t duplicate_rows = 0;
  std::uint64_t run_count = 0;    // runs merged at the end
  std::uint64_t spill_bytes = 0;  // size of the run files merged at the end
  std::uint64_t compactions = 0;
  std::uint64_t peak_run_count = 0;
  std::uint64_t peak_memory_bytes = 0;  // of the leaf account of the state's chain
  std::uint64_t peak_temp_bytes = 0;
};

class ExactStateGroup;

class ExactState {
 public:
  // A moved-from state holds nothing and refuses further use.
  ExactState(ExactState&& o) noexcept { *this = std::move(o); }
  ExactState& operator=(ExactState&& o) noexcept;
  ExactState(const ExactState&) = delete;
  ExactState& operator=(const ExactState&) = delete;
  ~ExactState();

  // Inserts; the value's kind must be the state's kind (CorruptData
  // "Value kind does not match the exact-state plan" otherwise).
  void insert(const ExactValue& value, std::uint64_t row);
  void insert_signed(std::int64_t v, std::uint64_t row) {
    insert_fixed(ExactValueKind::Signed, static_cast<std::uint64_t>(v), row);
  }
  void insert_unsigned(std::uint64_t v, std::uint64_t row) { insert_fixed(ExactValueKind::Unsigned, v, row); }
  void insert_float_bits(std::uint64_t pattern, std::uint64_t row) {
    insert_fixed(ExactValueKind::Float, pattern, row);
  }
  void insert_bytes(std::string_view v, std::uint64_t row);
  // Inserts `count` fixed-kind values, value(i) with row first_row + i, in
  // one step when the buffer has room for all of them, or can be made or
  // grown to hold them without a spill (make_room): the entries are written
  // on the pool. False, with nothing inserted, otherwise (the caller
  // inserts them one by one, spilling where it must). `value` must be safe
  // to call from any thread.
  template <class Value>
  bool insert_fixed_block(ExactValueKind kind, std::uint64_t count, std::uint64_t first_row, const Value& value) {
    if (kind != kind_ || !make_room(count, 0)) return false;
    const std::size_t at = entries_.size();
    entries_.resize(at + static_cast<std::size_t>(count));
    ExactEntry* out = entries_.data() + at;
    parallel_ranges(static_cast<std::size_t>(count), kBlockChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) out[i] = ExactEntry{value(i), first_row + i};
    });
    return true;
  }
  // Inserts `count` Bytes values, value(i) (a string_view) with row
  // row(i), in one step when the buffer has room for all of them (entries
  // and value bytes, none longer than a state accepts), or can be made or
  // grown to hold them without a spill: the values are copied on the pool.
  // False, with nothing inserted, otherwise. `value` must give the same
  // bytes every time and be safe to call from any thread.
  template <class Value, class Row>
  bool insert_bytes_block(std::size_t count, const Value& value, const Row& row) {
    if (kind_ != ExactValueKind::Bytes) return false;
    std::uint64_t total = 0, longest = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t n = value(i).size();
      total += n;
      longest = n > longest ? n : longest;
    }
    if (!reserve_bytes_block(count, total, longest)) return false;
    const BytesBlock block = append_bytes_block(count, total);
    std::uint64_t offset = block.offset;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t n = value(i).size();
      block.entries[i] = ExactEntry{offset | (n << 32), row(i)};
      offset += n;
    }
    std::uint8_t* bytes = block.bytes - block.offset;
    ExactEntry* out = block.entries;
    parallel_ranges(count, kBlockChunk / 16, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t n = exact_entry_len(out[i]);
        if (n != 0) std::memcpy(bytes + exact_entry_offset(out[i]), value(i).data(), n);
      }
    });
    return true;
  }

  // Values written straight into the buffer of a Bytes state, by a caller
  // that knows their lengths before it has their bytes (rows encoded on
  // the pool, distinct/encoded_rows.h).
  //
  // Whether the buffer has room for `count` more entries holding `bytes`
  // value bytes, none longer than `longest`, or can be made or grown to
  // hold them without spilling this state. False otherwise, with the
  // entries and value bytes as they were (an unallocated buffer may have
  // been allocated). Allocating may spill other states of a group to make
  // room, and throws where memory is refused and no room can be made.
  bool reserve_bytes_block(std::uint64_t count, std::uint64_t bytes, std::uint64_t longest) {
    return kind_ == ExactValueKind::Bytes && longest <= kExactMaxValueBytes && make_room(count, bytes);
  }
  // Appends `count` entries and `bytes` value bytes that reserve_bytes_block
  // made room for, both unwritten: the caller writes every entry (offset
  // within the arena, from `offset` on, and length as exact_entry_len
  // reads them; the row) and the value bytes at `bytes` before anything
  // else is done with the state.
  struct BytesBlock {
    ExactEntry* entries;
    std::uint8_t* bytes;
    std::uint64_t offset;
  };
  BytesBlock append_bytes_block(std::uint64_t count, std::uint64_t bytes);
  // Inserts one value of `n` bytes at `row`, making room as insert_bytes
  // does (growing, spilling, refusing a value longer than a state takes),
  // and returns where its n bytes go: the caller writes them there before
  // anything else is done with the state.
  std::uint8_t* insert_bytes_slot(std::uint64_t n, std::uint64_t row);

  // Entries a task of insert_fixed_block writes.
  static constexpr std::size_t kBlockChunk = 65536;

  ExactValueKind kind() const { return kind_; }
  const std::vector<ExactRunDescriptor>& runs() const { return runs_; }
  const SpillAreaRef& spill_area() const { return spill_; }
  const AccountChain& account() const { return account_; }
  const CancelFlag& cancel() const { return cancel_; }
  std::uint64_t buffer_capacity() const { return buffer_capacity_; }
  bool buffer_allocated() const { return allocated_; }
  std::uint64_t buffered_entries() const { return entries_.size(); }
  std::uint64_t accounted_entries() const { return accounted_entries_; }
  std::uint64_t accounted_bytes() const { return accounted_bytes_; }
  std::uint64_t compactions() const { return compactions_; }
  std::uint64_t peak_runs() const { return peak_runs_; }
  // The memory the buffer's storage takes (entries, value bytes and a
  // spilled buffer's storage kept for the next one): never more than what
  // the state has charged for them.
  std::uint64_t held_buffer_bytes() const {
    return (entries_.capacity() + spare_.capacity()) * sizeof(ExactEntry) + arena_.capacity() + spare_arena_.capacity();
  }

  // The bytes the buffer holds (16 per entry and the value bytes): about
  // what a run of it would take.
  std::uint64_t buffered_bytes() const { return entries_.size() * sizeof(ExactEntry) + arena_.size(); }

 private:
  friend ExactState new_exact_state(ExactValueKind, AccountChain, SpillAreaRef, std::optional<std::uint64_t>,
                                    CancelFlag);
  friend void spill_exact_run(ExactState&);
  friend void compact_exact_runs(ExactState&);
  friend ExactSummary finish_exact_state(ExactState&&);
  friend void share_hinted_buffers(const std::vector<ExactState*>&, std::optional<std::uint64_t>, std::uint64_t);
  friend std::uint64_t exact_buffer_bytes(const ExactState&);
  friend std::vector<ExactRunDescriptor> take_exact_runs(ExactState&);
  friend bool merges_fit_together(const std::vector<ExactState*>&);
  friend class ExactStateGroup;

  ExactState() = default;
  void insert_fixed(ExactValueKind kind, std::uint64_t bits, std::uint64_t row) {
    if (kind == kind_ && entries_.size() < accounted_entries_) {
      entries_.push_back(ExactEntry{bits, row});
      return;
    }
    insert_fixed_slow(kind, bits, row);
  }
  void insert_fixed_slow(ExactValueKind kind, std::uint64_t bits, std::uint64_t row);
  // Room for `count` more entries and `bytes` more value bytes: what the
  // buffer has, an allocation or a growth. False where it cannot grow that
  // far or the growth is refused.
  bool make_room(std::uint64_t count, std::uint64_t bytes);
  // Room for one more entry of `bytes` value bytes: what the buffer has,
  // an allocation, a growth, or with a spill area a spill of the full
  // buffer and the next allocation.
  void make_room_for_one(std::uint64_t bytes);
  // Allocates the buffer for `entries` entries and `bytes` value bytes, one
  // value of `longest` bytes at least: halved on a refusal down to one
  // entry and that value, whose refusal is thrown.
  void allocate(std::uint64_t entries, std::uint64_t bytes, std::uint64_t longest);
  // allocate, making room (make_room_after_refusal) and trying again while
  // that frees some.
  void allocate_or_make_room(std::uint64_t entries, std::uint64_t bytes, std::uint64_t longest);
  // Memory this state asked for was refused: frees some where the state
  // may, and says whether to ask again. In a group the group decides which
  // buffer becomes a run (`own_buffer_may_go`: this state's own too);
  // alone, a state with a spill area writes its own buffer as a run,
  // whatever it holds, where it may.
  bool make_room_after_refusal(bool own_buffer_may_go);
  // Throws the limit that a spill for another state's room met while this
  // state was asking for room of its own (its buffer or runs are gone).
  void give_up_if_limited();
  // Memory for a compaction or a merge, with room made as above (never by
  // spilling this state's own buffer) after a refusal.
  ResourceReservation reserve_merge_memory(std::uint64_t bytes);
  // Writes the buffer as a run and compacts. `keep_storage`: the buffer's
  // storage and charge wait in spare_ for the next allocation, which this
  // state's insert makes at once (the run makes room for its own values,
  // not for another state's).
  void spill_own_buffer(bool keep_storage);
  // Grows the buffer to hold `entries` entries and `bytes` value bytes in
  // all, by doubling at least. False, the buffer as it was, where it may
  // not grow that far; a refusal throws, the buffer as it was. `by_block`:
  // for a block of values, which below the start size only doubles.
  bool grow(std::uint64_t entries, std::uint64_t bytes, bool by_block = false);
  // The one place the buffer's storage grows, to `entries` entries and
  // `bytes` value bytes: what it adds is charged first, then both grow to
  // exactly what is charged. An unallocated buffer takes the spare's
  // storage and charge over where they hold that much, cut to that size.
  void resize_buffer(std::uint64_t entries, std::uint64_t bytes);
  // The spare's storage and charge made the buffer, cut to `entries`
  // entries and `bytes` value bytes; false where the spare holds less.
  bool adopt_spare(std::uint64_t entries, std::uint64_t bytes);
  // What the spare is charged.
  std::uint64_t spare_charge() const;
  std::uint64_t full_arena_bytes() const;
  void release_buffer() noexcept;
  void release_spare() noexcept;
  // Whether each buffer is allocated whole, as it will fill: a state alone
  // that has spilled. The first buffer, and every buffer of a state in a
  // group, starts at what its first values need and doubles as more come,
  // so that the states of a group share their memory as their values do.
  bool allocated_whole() const { return spilled_ && group_ == nullptr; }

 public:
  // Runs merged by one compaction pass; a state never keeps more after an
  // insert or a compaction.
  static constexpr std::size_t kCompactionFanIn = 32;

 private:
  std::vector<ExactRunDescriptor> runs_;
  SpillAreaRef spill_;  // null: no spilling
  ExactValueKind kind_ = ExactValueKind::Signed;
  // The buffer. allocated_ false: no memory held.
  bool allocated_ = false;
  ExactEntries entries_;
  ExactArenaBytes arena_;  // Bytes values back to back
  // The storage of a buffer that an insert just spilled to make room for
  // its own values, kept (empty, still charged) only until that insert
  // allocates the next buffer, and freed before any compaction: the state
  // asks for no other memory meanwhile, and the other states of its group
  // take no values, so it starves none of them. (A buffer spilled for
  // another state's room is freed at once.) The next buffer takes it over,
  // cut to the size wanted (what lies past it, and its charge, going
  // back), where it holds that much: a buffer emptied and refilled keeps
  // its mapping (lib/growable_buffer.h), or its heap block, instead of
  // being freed and grown again through the heap from its start size.
  // Otherwise it is freed before anything is reserved, so that its memory
  // counts as room for what is.
  ExactEntries spare_;
  ExactArenaBytes spare_arena_;
  std::vector<ResourceReservation> spare_reservations_;
  bool keep_spare_ = false;
  // What the buffer's storage is charged; its capacities never exceed it.
  std::vector<ResourceReservation> reservations_;
  // Whether the buffer was allocated below the start size for the few
  // values it was allocated for: it then grows as one of the start size
  // would have.
  bool grows_from_start_ = false;
  // The group the state belongs to (null: alone), and whether its buffer
  // may not become a run for the room another state asks for: it is being
  // spilled already, or it asked for room in the middle of a compaction, a
  // merge or an allocation of its own.
  ExactStateGroup* group_ = nullptr;
  bool making_room_ = false;
  // Whether the state is asking its group for room, so that a frame of its
  // own (an insert) is on the stack below the group's choice; such a state
  // may still be chosen to spill, but is never destroyed there. A limit
  // met by that spill waits in `given_up_` and is thrown to the state's
  // caller once the room is made (give_up_if_limited).
  bool asking_ = false;
  std::exception_ptr given_up_;
  // Whether the state has written a run: until then its buffer starts at
  // what its first values need and doubles up to buffer_capacity_ as more
  // come; from then on a state alone allocates each buffer whole, as it
  // will fill (allocated_whole).
  bool spilled_ = false;
  // Whether a buffer the state spilled was a mapping: its buffers are
  // mappings from their first block on from then on.
  bool maps_buffers_ = false;
  std::uint64_t accounted_entries_ = 0;
  std::uint64_t accounted_bytes_ = 0;
  std::uint64_t buffer_capacity_ = 0;
  ResourceReservation sample_reservation_;
  AccountChain account_;
  CancelFlag cancel_;
  std::uint64_t compactions_ = 0;
  std::uint64_t peak_runs_ = 0;
};

// Creates a state. The spill area, if given, must still exist (Io
// "Exact-state temporary directory does not exist"); the state writes and
// deletes run files in it but never removes the directory. Reserves
// max_samples x 16 bytes of memory for the samples finishing will collect.
// `buffer_entries` sets the entries a full buffer of a state with a spill
// area holds (0 counts as 1, within 33554432, 16777216 for Bytes), in place
// of 65536 (16384 for Bytes); a state without one ignores it. A buffer
// starts at what its first values need and doubles up to that size until
// the state first spills; after that each buffer is allocated whole. A
// caller's row-count hint is not given here: share_hinted_buffers applies
// it, so that it only ever grows buffers.
ExactState new_exact_state(ExactValueKind kind, AccountChain account, SpillAreaRef spill,
                           std::optional<std::uint64_t> buffer_entries, CancelFlag cancel);

// One store of a run: a state of `kind` on a new child account of the run
// (RunContext::child_account), polling the run's cancel flag, with a full
// buffer of `capacity` entries (the state's default when absent). The run's
// row-count hint is not applied here: share_hinted_buffers applies it to
// all the states of the call at once.
ExactState new_run_exact_state(ExactValueKind kind, const RunContext& run, SpillAreaRef spill,
                               std::optional<std::uint64_t> capacity = std::nullopt);

// Sizes the full buffers of the exact states of one call by the caller's
// row-count hint `rows`, once all of them are made and before any takes a
// value (nothing without a hint). A hint only ever grows a buffer: each is
// sized for `rows` entries within its kind's ceiling, but never below the
// size it was made with. When the states that can spill fit at those sizes
// together in what their accounts may still reserve, less `set_aside`
// (what the call will reserve besides them and can foresee) and a
// sixteenth of the rest, each takes its hinted size. Otherwise they share
// three quarters of that room: each keeps the size it was made with and
// adds an even share of what those sizes leave of the three quarters, so
// that the first states to fill do not starve the later ones and every
// small reservation after them; the last quarter stays for what cannot be
// foreseen (sorting, merges, texts of findings). When the sizes the states
// were made with already take more than the three quarters, the hint
// changes nothing, so that it never changes whether a call fits in its
// budget.
void share_hinted_buffers(const std::vector<ExactState*>& states, std::optional<std::uint64_t> rows,
                          std::uint64_t set_aside);

// The memory the state's buffer takes when it is allocated in full: 16
// bytes per entry, and for Bytes 32 value bytes per entry besides.
std::uint64_t exact_buffer_bytes(const ExactState& state);

inline void insert_exact_value(ExactState& state, const ExactValue& value, std::uint64_t row) {
  state.insert(value, row);
}

// Writes the buffer as one sorted run and frees it; nothing when empty.
void spill_exact_run(ExactState& state);

// While the state holds 33 runs or more, merges the first 32 into one run
// placed at the front.
void compact_exact_runs(ExactState& state);

// Moves the state's runs out (files and temporary storage go with them).
std::vector<ExactRunDescriptor> take_exact_runs(ExactState& state);

// Consumes the state and reports. The state, its buffer and its run files
// are gone when this returns, on success and on failure alike.
ExactSummary finish_exact_state(ExactState&& state);

// The exact states of one call that share its memory and make room for one
// another: the columns of a profile or of a draft, fed one after the other
// on the calling thread. This is where such states decide to spill:
// wherever memory is refused to one of them (its buffer growing, the memory
// of a compaction or of a merge), the largest buffer among them becomes a
// run (the asking state's own too, where its growth was refused) and the
// request is tried again. While the states take values, only a buffer of
// kSmallestRunBytes or more is worth a run: where none is, the refusal
// stands, and the asking state's owner gives it up or fails. Runs are then
// as large as the memory the states share allows, never a few entries
// each. While the states are finished, any buffer is worth a run, since a
// merge is done once. A state alone (a unique column, a reference's keys)
// spills its own buffer when it is full or memory refuses it more.
//
// The group owns its states and must outlive every use of them.
class ExactStateGroup {
 public:
  // `count` states of `kind`, each on a new child account of `run`, in one
  // new spill area, their full buffers sized by the run's row-count hint
  // together (share_hinted_buffers). `drop_on_limit`: the owner gives a
  // state up on a resource limit (a profile's column); a state whose buffer
  // the group spills for another while the states take values, and that
  // meets a resource limit doing so, is then given up too, which frees its
  // memory all the same. Where that state's own insert asked for room
  // further down the stack (its buffer may go for the room that the chosen
  // state's compaction needs), it is not destroyed under that insert: the
  // limit is thrown from the insert once the room is made, and the owner
  // gives the state up as for any limit its inserts meet. Otherwise, and
  // always once the states are being finished (their owner counts on a
  // summary from each state not given up by then), that limit is thrown to
  // the asking state's caller.
  ExactStateGroup(std::size_t count, ExactValueKind kind, const RunContext& run, bool drop_on_limit);
  ExactStateGroup(const ExactStateGroup&) = delete;
  ExactStateGroup& operator=(const ExactStateGroup&) = delete;

  std::size_t size() const { return states_.size(); }
  // State i; null once it was given up or finished.
  ExactState* state(std::size_t i) { return states_[i] ? &*states_[i] : nullptr; }
  // Gives state i up: its buffer, runs and reservations are released.
  void drop(std::size_t i);
  bool dropped(std::size_t i) const { return dropped_[i]; }
  // Finishes state i (finish_exact_state), with room made for its merge by
  // spilling the others' buffers where memory is short.
  ExactSummary finish(std::size_t i);
  // Finishes every state not given up and returns their summaries in
  // order (none for those given up), or throws the first error met; a
  // resource limit met here fails the finishing, it gives no state up.
  // States without runs finish first, freeing their memory; the others
  // then in order.
  // Where the accounts have room for the last runs and merges of all the
  // others at once, so that no reservation can be refused, their merges
  // are verified and scanned on the pool; otherwise they finish one after
  // the other. The accounts' peaks may then be higher than one after the
  // other; a state's own leaf account sees only its own charges either
  // way.
  std::vector<std::optional<ExactSummary>> finish_all();

  static constexpr std::uint64_t kSmallestRunBytes = 4096;

 private:
  friend class ExactState;
  // Room for `asking`, whose request for memory was refused: see above.
  // The state chosen may be `asking` itself (where its own buffer may go),
  // whose limit is thrown, or, in a request nested in the chosen state's
  // compaction, a state asking for room further down the stack, whose
  // limit waits until its own request returns.
  bool make_room(ExactState& asking, bool own_buffer_may_go);

  std::vector<std::optional<ExactState>> states_;
  std::vector<bool> dropped_;
  bool drop_on_limit_ = false;
  bool finishing_ = false;
};

// Sorts entries by (value, row) in the kind's order. Bytes entries point
// into `arena`. Uses a radix or prefix sort with scratch memory charged to
// `account` when granted, an in-place sort otherwise.
void sort_exact_entries(ExactValueKind kind, ExactEntries& entries, const std::uint8_t* arena,
                        const AccountChain& account);

// Sorts fixed-kind entries by value alone: equal values end up together,
// their rows in no particular order. Enough for counting, and cheaper when
// no scratch copy is granted. Same accounts as sort_exact_entries.
void sort_exact_entries_by_value(ExactValueKind kind, ExactEntries& entries, const AccountChain& account);

}  // namespace cw
