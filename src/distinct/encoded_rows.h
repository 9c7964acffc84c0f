// Rows encoded on the pool straight into the buffer of an exact state.
//
// Several steps insert one Bytes value per row that they must first encode
// (the canonical cells of a profiled column, the keys of a rule). The rows
// are cut into ranges of a fixed number of rows; the ranges of a round are
// measured on the pool, each once (the bytes of its rows, not the bytes
// themselves). Then, in row order on the calling thread, as many ranges as
// the state's buffer has room for, or can grow to hold without a spill,
// are reserved there at once (ExactState::reserve_bytes_block) and written
// into it on the pool, each row encoded where the state keeps its values.
// A range that does not fit goes in row by row: each row is measured again
// and written into the room the state makes for it as any insert does
// (ExactState::insert_bytes_slot: a growth, a spill, or the refusal of a
// value longer than a state takes, before anything is charged for it).
//
// Nothing is held beside the state's buffer but the measures of one round,
// so the encodings cost what the state charges for its values, whatever
// they weigh, and a tight budget makes the state spill, never the rounds
// crawl.
//
// An encoder has
//   std::uint64_t measure(std::int64_t i, std::uint8_t& flag) const;
//   std::uint8_t flag(std::int64_t i) const;
//   std::uint8_t* write(std::int64_t i, std::uint8_t* out) const;
// measure gives the bytes of row i and sets its flag, 0 or 1 (what it means
// is the caller's: a null cell, an incomplete key); it may throw. flag
// gives the same flag again, for a row measured without error. write puts
// exactly measure(i) bytes at `out` and returns their end; it is called
// only for rows measured without error whose flag says they go in. All
// three are called from any thread. RowFates says what each flag does
// with its row. A row whose measure throws has its error rethrown once
// every row before it went in or was reported, as a plain loop over the
// rows would throw it.
#pragma once

#include <cstdint>
#include <exception>
#include <type_traits>

#include "distinct/exact.h"

namespace cw {

// What a row does, by its flag.
enum class RowFate : std::uint8_t {
  Insert,  // its bytes go into the state
  Skip,    // left out
  Report,  // left out, and handed to report() in row order
};

struct RowFates {
  RowFate flag0 = RowFate::Insert;
  RowFate flag1 = RowFate::Skip;
  RowFate of(std::uint8_t flag) const { return flag == 0 ? flag0 : flag1; }
};

struct EncodedRowShape {
  std::int64_t range_rows = 1024;  // rows measured by one task and reserved at once
  std::int64_t round_ranges = 64;  // ranges measured in one round
  std::int64_t parallel_rows = 0;  // fewer rows than this are encoded on the calling thread
};

namespace encoded_rows_detail {

// What measuring a range found: the rows that go in (count, bytes, the
// longest) and the rows reported, up to the first row whose measure threw.
struct Range {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int64_t measured_end = 0;  // the failing row where `error` is set
  std::uint64_t kept = 0;
  std::uint64_t bytes = 0;
  std::uint64_t longest = 0;
  std::uint64_t reports = 0;
  std::exception_ptr error;
};

struct Ops {
  const void* context = nullptr;
  void (*measure)(const void* context, Range& range);
  // Writes the rows of [begin, end) that go in: entries from `entries`,
  // bytes from the arena's offset `offset` (`arena` is the arena's start).
  void (*write)(const void* context, std::int64_t begin, std::int64_t end, ExactEntry* entries, std::uint8_t* arena,
                std::uint64_t offset);
  // Inserts or reports the rows of [begin, end) one by one, in order.
  void (*one_by_one)(const void* context, ExactState& state, std::int64_t begin, std::int64_t end);
};

template <class Encoder, class RowOf, class Report>
struct Context {
  const Encoder& encoder;
  RowFates fates;
  const RowOf& row_of;
  Report& report;
};

template <class C>
void measure(const void* context, Range& r) {
  const C& c = *static_cast<const C*>(context);
  std::int64_t i = r.begin;
  try {
    for (; i < r.end; ++i) {
      std::uint8_t flag = 0;
      const std::uint64_t n = c.encoder.measure(i, flag);
      switch (c.fates.of(flag)) {
        case RowFate::Insert:
          r.kept += 1;
          r.bytes += n;
          r.longest = n > r.longest ? n : r.longest;
          break;
        case RowFate::Report: r.reports += 1; break;
        case RowFate::Skip: break;
      }
    }
  } catch (...) {
    r.error = std::current_exception();
  }
  r.measured_end = i;
}

template <class C>
void write(const void* context, std::int64_t begin, std::int64_t end, ExactEntry* entries, std::uint8_t* arena,
           std::uint64_t offset) {
  const C& c = *static_cast<const C*>(context);
  for (std::int64_t i = begin; i < end; ++i) {
    if (c.fates.of(c.encoder.flag(i)) != RowFate::Insert) continue;
    std::uint8_t* const at = arena + offset;
    const auto n = static_cast<std::uint64_t>(c.encoder.write(i, at) - at);
    *entries++ = ExactEntry{offset | (n << 32), c.row_of(i)};
    offset += n;
  }
}

template <class C>
void one_by_one(const void* context, ExactState& state, std::int64_t begin, std::int64_t end) {
  const C& c = *static_cast<const C*>(context);
  for (std::int64_t i = begin; i < end; ++i) {
    std::uint8_t flag = 0;
    const std::uint64_t n = c.encoder.measure(i, flag);
    switch (c.fates.of(flag)) {
      case RowFate::Insert: c.encoder.write(i, state.insert_bytes_slot(n, c.row_of(i))); break;
      case RowFate::Report: c.report(i); break;
      case RowFate::Skip: break;
    }
  }
}

void run(ExactState& state, std::int64_t count, const EncodedRowShape& shape, const Ops& ops);

}  // namespace encoded_rows_detail

// Inserts into `state` (of kind Bytes) the rows 0 .. count - 1 of `encoder`
// whose flag says they go in, row i at row_of(i), and hands the rows whose
// flag says they are reported to report(i), in row order on the calling
// thread. Throws a row's encoding error after every row before it went in
// or was reported, and whatever the state or report throws. row_of must be
// safe to call from any thread.
template <class Encoder, class RowOf, class Report>
void insert_encoded_rows(ExactState& state, std::int64_t count, const EncodedRowShape& shape, const Encoder& encoder,
                         RowFates fates, const RowOf& row_of, Report&& report) {
  using C = encoded_rows_detail::Context<Encoder, RowOf, std::remove_reference_t<Report>>;
  const C context{encoder, fates, row_of, report};
  const encoded_rows_detail::Ops ops{&context, &encoded_rows_detail::measure<C>, &encoded_rows_detail::write<C>,
                                     &encoded_rows_detail::one_by_one<C>};
  encoded_rows_detail::run(state, count, shape, ops);
}

}  // namespace cw
