#include "encoding/row_rounds.h"

#include <algorithm>
#include <new>
#include <vector>

#include "lib/growable_buffer.h"
#include "lib/worker_pool.h"

namespace cw::row_rounds_detail {

namespace {

// The buffers of the rounds of one call: one block of encodings, one of
// end offsets and one of flags, shared by the round's ranges, and the
// reservation of their capacities.
class RoundBuffers {
 public:
  RoundBuffers(const AccountList& accounts, std::uint64_t window) : accounts_(accounts), window_(window) {}

  // Room for `bytes` of encodings and `rows` rows. Grows by doubling while
  // everything held stays within the window (so that rounds of ordinary
  // rows reuse their blocks), and frees what a longer round left beyond
  // it; a round over the window holds exactly what it needs.
  void prepare(std::uint64_t bytes, std::uint64_t rows) {
    const std::uint64_t limit = std::max(window_, held(bytes, rows));
    const std::uint64_t have_bytes = bytes_.capacity(), have_rows = ends_.capacity();
    // Doubled where short; else grown just to the need; else (what a
    // longer round left) exactly the need.
    std::uint64_t want_bytes = have_bytes >= bytes ? have_bytes : std::max(bytes, 2 * have_bytes);
    std::uint64_t want_rows = have_rows >= rows ? have_rows : std::max(rows, 2 * have_rows);
    if (held(want_bytes, want_rows) > limit) {
      want_bytes = std::max(have_bytes, bytes);
      want_rows = std::max(have_rows, rows);
    }
    if (held(want_bytes, want_rows) > limit) {
      want_bytes = bytes;
      want_rows = rows;
    }
    // What is given back first, then what grows, charged before it is
    // allocated.
    if (want_bytes < bytes_.capacity()) Bytes().swap(bytes_);
    if (want_rows < ends_.capacity()) {
      GrowableBuffer<std::uint64_t>().swap(ends_);
      GrowableBuffer<std::uint8_t>().swap(flags_);
    }
    charge_.shrink_to(held(bytes_.capacity(), ends_.capacity()));
    const std::uint64_t total = held(want_bytes, want_rows);
    if (total > charge_.amount()) {
      charge_.absorb(reserve_resource(accounts_, total - charge_.amount(), ResourceKind::Memory));
    }
    try {
      // The contents need not survive: each block is freed before its
      // larger one is made, so nothing is copied.
      if (want_bytes > bytes_.capacity()) {
        Bytes().swap(bytes_);
        bytes_.reserve(static_cast<std::size_t>(want_bytes));
      }
      if (want_rows > ends_.capacity()) {
        GrowableBuffer<std::uint64_t>().swap(ends_);
        GrowableBuffer<std::uint8_t>().swap(flags_);
        ends_.reserve(static_cast<std::size_t>(want_rows));
        flags_.reserve(static_cast<std::size_t>(want_rows));
      }
    } catch (const std::bad_alloc&) {
      charge_.shrink_to(held(bytes_.capacity(), ends_.capacity()));
      throw;
    }
  }

  std::uint8_t* bytes() { return bytes_.data(); }
  std::uint64_t* ends() { return ends_.data(); }
  std::uint8_t* flags() { return flags_.data(); }

 private:
  using Bytes = GrowableBuffer<std::uint8_t>;

  static std::uint64_t held(std::uint64_t bytes, std::uint64_t rows) { return bytes + kRowRoundRowBytes * rows; }

  AccountList accounts_;
  std::uint64_t window_;
  Bytes bytes_;
  GrowableBuffer<std::uint64_t> ends_;
  GrowableBuffer<std::uint8_t> flags_;
  ResourceReservation charge_;
};

struct Range {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int64_t rows = 0;  // measured without error
  std::uint64_t bytes = 0;
  std::exception_ptr error;  // of row begin + rows
};

struct Piece {
  std::int64_t begin = 0;
  std::int64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t at = 0;      // of its encodings in the round's block
  std::uint64_t row_at = 0;  // of its ends and flags
};

}  // namespace

std::uint64_t round_window(const AccountChain& chain) {
  return std::min(kRowRoundWindowBytes, memory_room(chain) / 16);
}

void run(std::int64_t count, const RowRoundShape& shape, const AccountChain& chain, const RangeOps& ops, TakeFn take) {
  if (count <= 0) return;
  const std::uint64_t window = round_window(chain);
  const bool parallel = count >= shape.parallel_rows;
  const std::int64_t range_rows = std::max<std::int64_t>(shape.range_rows, 1);
  const auto round_ranges = static_cast<std::size_t>(std::max<std::int64_t>(shape.round_ranges, 1));
  RoundBuffers buffers(chain.accounts, window);
  std::vector<Range> ranges;
  std::vector<Piece> pieces;
  ranges.reserve(round_ranges);
  pieces.reserve(round_ranges);
  auto each = [&](std::size_t n, auto&& task) {
    if (parallel) {
      parallel_for(n, task);
    } else {
      for (std::size_t k = 0; k < n; ++k) task(k);
    }
  };

  for (std::int64_t pos = 0; pos < count;) {
    ranges.clear();
    for (std::int64_t b = pos; ranges.size() < round_ranges && b < count;) {
      const std::int64_t e = std::min(count, (b / range_rows + 1) * range_rows);
      ranges.push_back(Range{b, e, 0, 0, nullptr});
      b = e;
    }
    each(ranges.size(), [&](std::size_t k) {
      Range& r = ranges[k];
      r.rows = ops.measure(ops.encoder, r.begin, r.end, kNoLimit, 0, r.bytes, r.error);
    });

    // Whole ranges while they fit half the window (the buffers may grow to
    // twice what they hold, so that they are reused from round to round);
    // the first alone cut to what fits.
    pieces.clear();
    std::exception_ptr error;
    std::uint64_t room = window / 2, bytes = 0, rows = 0;
    for (const Range& r : ranges) {
      Piece p{r.begin, r.rows, r.bytes, bytes, rows};
      bool cut = false;
      if (r.bytes + kRowRoundRowBytes * static_cast<std::uint64_t>(r.rows) > room) {
        if (!pieces.empty()) break;
        p.bytes = 0;
        std::exception_ptr unused;
        p.rows = ops.measure(ops.encoder, r.begin, r.begin + r.rows, room, kRowRoundRowBytes, p.bytes, unused);
        cut = p.rows < r.rows;
      }
      if (p.rows > 0) {
        pieces.push_back(p);
        const std::uint64_t used = p.bytes + kRowRoundRowBytes * static_cast<std::uint64_t>(p.rows);
        room -= std::min(room, used);
        bytes += p.bytes;
        rows += static_cast<std::uint64_t>(p.rows);
      }
      if (cut) break;
      if (r.error) {
        error = r.error;
        break;
      }
    }

    if (!pieces.empty()) {
      buffers.prepare(bytes, rows);
      std::uint8_t* const block = buffers.bytes();
      std::uint64_t* const ends = buffers.ends();
      std::uint8_t* const flags = buffers.flags();
      each(pieces.size(), [&](std::size_t k) {
        const Piece& p = pieces[k];
        ops.write(ops.encoder, p.begin, p.begin + p.rows, block + p.at, ends + p.row_at, flags + p.row_at);
      });
      for (const Piece& p : pieces) {
        take.call(take.context, EncodedRows{p.begin, static_cast<std::size_t>(p.rows), block + p.at, ends + p.row_at,
                                            flags + p.row_at});
      }
      pos = pieces.back().begin + pieces.back().rows;
    }
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace cw::row_rounds_detail
