// Rows encoded ahead of the step that takes them, a round at a time, inside
// a charged window.
//
// Several steps encode many rows on the pool (the canonical cells of a
// column, the keys of a rule) and then hand the encodings in row order to
// an exact state on the calling thread. The encodings are as long as the
// values, so a round bounded by rows alone would hold whatever the values
// weigh, outside every account. Here a round is bounded by bytes as well:
// its ranges of rows are measured first (on the pool), and the round takes
// whole ranges while their encodings, with 9 bytes a row for the end
// offset and flag, fit half the window, at least one range; a range that
// alone is over it is cut to the rows that fit, at least one. The round's
// buffers (one block of encodings, one of ends, one of flags) are charged
// by capacity to the accounts the rows go to before they are allocated, so
// a round that does not fit is refused with the resource error; they grow
// by doubling within the window, and what one long row made them hold
// beyond it is given back as soon as a round needs less.
//
// The window is a sixteenth of the room the accounts have when the rows
// come, at most kRowRoundWindowBytes: ordinary rows fill whole rounds under
// an ordinary budget, and a small budget gives most of its room to the
// exact states. Ranges are aligned to multiples of the shape's range rows
// from the first row, so that the ranges of ordinary rows are taken whole
// whatever the window; only a range over it is taken in pieces.
//
// An encoder has
//   std::uint64_t measure(std::int64_t i) const;   // bytes of row i; may throw
//   std::uint8_t* write(std::int64_t i, std::uint8_t* out, std::uint8_t& flag) const;
// where write puts exactly measure(i) bytes at `out`, returns their end and
// sets the row's flag (what the caller makes of it: a null, an incomplete
// key). Both are called from any thread; write is called only for rows
// that measured without error. A row whose measure throws has its error
// rethrown once every row before it was taken, as a plain loop over the
// rows would throw it.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <type_traits>

#include "lib/resource.h"

namespace cw {

// Encodings of consecutive rows first .. first + count - 1: row first + j
// has bytes [ends[j - 1], ends[j]) (from 0 for j = 0) and flag flags[j].
struct EncodedRows {
  std::int64_t first = 0;
  std::size_t count = 0;
  const std::uint8_t* bytes = nullptr;
  const std::uint64_t* ends = nullptr;
  const std::uint8_t* flags = nullptr;

  std::string_view row(std::size_t j) const {
    const std::uint64_t from = j == 0 ? 0 : ends[j - 1];
    return {reinterpret_cast<const char*>(bytes) + from, static_cast<std::size_t>(ends[j] - from)};
  }
};

struct RowRoundShape {
  std::int64_t range_rows = 1024;  // rows of a range, encoded by one task and taken at once
  std::int64_t round_ranges = 64;  // ranges a round holds at most
  std::int64_t parallel_rows = 0;  // fewer rows than this are encoded on the calling thread
};

// The most the buffers of a round hold, unless a single row is longer.
inline constexpr std::uint64_t kRowRoundWindowBytes = std::uint64_t{2} << 20;

// Bytes a round holds per row besides its encoding: its end offset and flag.
inline constexpr std::uint64_t kRowRoundRowBytes = 9;

namespace row_rounds_detail {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct RangeOps {
  const void* encoder = nullptr;
  // Measures rows [begin, end) in order while the bytes so far plus the
  // next row's (each with `per_row`) stay within `limit`, the first row
  // always: returns the rows measured and adds their bytes (without
  // per_row) to `bytes`. Stops at a row whose measure throws, its error
  // in `error`.
  std::int64_t (*measure)(const void* encoder, std::int64_t begin, std::int64_t end, std::uint64_t limit,
                          std::uint64_t per_row, std::uint64_t& bytes, std::exception_ptr& error);
  // Writes rows [begin, end) back to back at `out`, their ends (from
  // `out`) and flags.
  void (*write)(const void* encoder, std::int64_t begin, std::int64_t end, std::uint8_t* out, std::uint64_t* ends,
                std::uint8_t* flags);
};

struct TakeFn {
  void* context = nullptr;
  void (*call)(void* context, const EncodedRows& rows);
};

template <class Encoder>
std::int64_t measure_range(const void* encoder, std::int64_t begin, std::int64_t end, std::uint64_t limit,
                           std::uint64_t per_row, std::uint64_t& bytes, std::exception_ptr& error) {
  const Encoder& e = *static_cast<const Encoder*>(encoder);
  std::uint64_t total = 0, used = 0;
  std::int64_t i = begin;
  try {
    if (limit == kNoLimit) {
      for (; i < end; ++i) total += e.measure(i);
    } else {
      for (; i < end; ++i) {
        const std::uint64_t n = e.measure(i);
        if (i > begin && (n + per_row > limit - used)) break;
        total += n;
        used += n + per_row;
        if (used > limit) used = limit;
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  bytes += total;
  return i - begin;
}

template <class Encoder>
void write_range(const void* encoder, std::int64_t begin, std::int64_t end, std::uint8_t* out, std::uint64_t* ends,
                 std::uint8_t* flags) {
  const Encoder& e = *static_cast<const Encoder*>(encoder);
  std::uint8_t* q = out;
  for (std::int64_t i = begin; i < end; ++i) {
    const auto j = static_cast<std::size_t>(i - begin);
    q = e.write(i, q, flags[j]);
    ends[j] = static_cast<std::uint64_t>(q - out);
  }
}

void run(std::int64_t count, const RowRoundShape& shape, const AccountChain& chain, const RangeOps& ops, TakeFn take);

}  // namespace row_rounds_detail

// Encodes rows 0 .. count - 1 with `encoder` and hands them to
// take(const EncodedRows&) in row order on the calling thread, a round at a
// time, the round's buffers charged as memory to `chain` (refused with
// EngineError::ResourceLimit, before anything of the round is taken, when
// they do not fit). Throws an encoding error after every row before it
// was taken, and whatever take throws.
template <class Encoder, class Take>
void encode_rows_in_rounds(std::int64_t count, const RowRoundShape& shape, const AccountChain& chain,
                           const Encoder& encoder, Take&& take) {
  using T = std::remove_reference_t<Take>;
  const row_rounds_detail::RangeOps ops{&encoder, &row_rounds_detail::measure_range<Encoder>,
                                        &row_rounds_detail::write_range<Encoder>};
  const row_rounds_detail::TakeFn fn{const_cast<void*>(static_cast<const void*>(&take)),
                                     [](void* c, const EncodedRows& rows) { (*static_cast<T*>(c))(rows); }};
  row_rounds_detail::run(count, shape, chain, ops, fn);
}

}  // namespace cw
