/*
 * Tests encode_rows_in_rounds, which measures and writes rows in pieces, hands each piece to a
 * callback, and charges what it holds to an account chain. SizedRows supplies rows of known size,
 * bytes and flag. run records the order rows arrive in and checks their contents, and notes any
 * moment the leaf account holds more than the window allows. The tests check that rows arrive
 * complete and in order and that memory stays within a window set by the budget. They also check
 * that a row that fails to measure stops the run only after every earlier row was handed over,
 * that an oversized row is refused with ResourceLimit, and that no charge is left afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encoding/row_rounds.h"
#include "lib/error.h"

namespace cw {
namespace {

// One mebibyte, 2^20 bytes.
constexpr std::uint64_t kMiB = 1048576;

// Row i is sizes[i] bytes of (i % 251), flag i % 2; measuring row `fail`
// throws.
struct SizedRows {
  std::vector<std::uint64_t> sizes;
  std::int64_t fail = -1;
  std::uint64_t measure(std::int64_t i) const {
    // The message carries "row N", which AnEncodingErrorComesAfterEveryRowBeforeIt looks for in
    // what().
    if (i == fail) throw EngineError::unsupported_type("row " + std::to_string(i));
    return sizes[static_cast<std::size_t>(i)];
  }
  std::uint8_t* write(std::int64_t i, std::uint8_t* out, std::uint8_t& flag) const {
    const std::uint64_t n = sizes[static_cast<std::size_t>(i)];
    // Fill byte is the row number mod 251; for example, row 300 is all bytes of value 49, and run
    // checks every byte against this.
    std::memset(out, static_cast<int>(i % 251), n);
    flag = static_cast<std::uint8_t>(i % 2);
    // The encoder gets back the write position advanced by exactly the row's size.
    return out + n;
  }
};

// What a run handed over: each row's bytes and flag in the order taken,
// and the most the accounts held while a piece was taken, beside the
// longest row of that piece.
struct Taken {
  std::vector<std::int64_t> rows;
  std::uint64_t over_window = 0;  // pieces held above the window and their longest row
  // Cleared by any row whose length, flag or bytes differ; the &= below keeps it false once
  // cleared.
  bool bytes_ok = true;
};

Taken run(const SizedRows& rows, const AccountChain& chain, const RowRoundShape& shape, std::uint64_t window) {
  Taken t;
  encode_rows_in_rounds(static_cast<std::int64_t>(rows.sizes.size()), shape, chain, rows, [&](const EncodedRows& p) {
    std::uint64_t longest = 0;
    for (std::size_t j = 0; j < p.count; ++j) {
      const std::int64_t i = p.first + static_cast<std::int64_t>(j);
      t.rows.push_back(i);
      const std::string_view b = p.row(j);
      longest = std::max<std::uint64_t>(longest, b.size());
      t.bytes_ok &= b.size() == rows.sizes[static_cast<std::size_t>(i)] && p.flags[j] == i % 2 &&
                    std::all_of(b.begin(), b.end(), [&](char c) { return static_cast<std::uint8_t>(c) == i % 251; });
    }
    // Read inside the callback, so the piece being handed over is still charged.
    const std::uint64_t held = chain.leaf().memory_used();
    // The allowance is the larger of the window and the piece's longest row plus
    // kRowRoundRowBytes, so a lone row bigger than the window, like the 5 MiB one, is not counted
    // as over.
    if (held > std::max(window, longest + kRowRoundRowBytes)) t.over_window = std::max(t.over_window, held);
  });
  return t;
}

// Rows 0 to n-1 in order; n of 0 gives an empty list, as when the first row fails.
std::vector<std::int64_t> iota_rows(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

TEST(RowRounds, EveryRowInOrderWithinTheWindowAndNothingHeldAfter) {
  // Short rows, then a stretch of long ones (the longest alone over the
  // window), then short again: the buffers grown by the long rows are
  // given back.
  SizedRows rows;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t n = 5 + static_cast<std::uint64_t>(i % 17);
    // Rows 70000 to 70049 grow from 590000 bytes by 7 bytes a row.
    if (i >= 70000 && i < 70050) n = 100000 + static_cast<std::uint64_t>(i) * 7;
    if (i == 70020) n = 5 * kMiB;
    rows.sizes.push_back(n);
  }
  for (const bool parallel : {true, false}) {
    const AccountChain chain = new_root_account(ResourceLimits{1024 * kMiB, 0, 0, 0});
    // The two passes differ only in the third shape value, 16384 or 1 << 30.
    const RowRoundShape shape{1024, 64, parallel ? 16384 : 1 << 30};
    const Taken t = run(rows, chain, shape, kRowRoundWindowBytes);
    EXPECT_EQ(t.rows, iota_rows(200000));
    EXPECT_TRUE(t.bytes_ok);
    EXPECT_EQ(t.over_window, 0u);
    // After the run every charge has been given back, including the buffers grown for the long
    // rows.
    EXPECT_EQ(chain.leaf().memory_used(), 0u);
    // The peak of at least 5 MiB shows the 5 MiB row was charged while it was held.
    EXPECT_GE(chain.leaf().memory_peak(), 5 * kMiB);
  }
}

TEST(RowRounds, SmallRoomMakesASmallWindow) {
  SizedRows rows;
  rows.sizes.assign(50000, 40);
  const AccountChain chain = new_root_account(ResourceLimits{256 * 1024, 0, 0, 0});
  // The window passed is a sixteenth of the 256 KiB limit, 16384 bytes; the peak check below holds
  // the encoder to it.
  const Taken t = run(rows, chain, RowRoundShape{2048, 32, 8192}, 256 * 1024 / 16);
  EXPECT_EQ(t.rows, iota_rows(50000));
  EXPECT_TRUE(t.bytes_ok);
  EXPECT_EQ(t.over_window, 0u);
  EXPECT_LE(chain.leaf().memory_peak(), 256u * 1024 / 16);
}

TEST(RowRounds, AnEncodingErrorComesAfterEveryRowBeforeIt) {
  // The failing row sits at the first row, the second row, either side of 1024 (the shape's first
  // value), mid-run and the last row.
  for (const std::int64_t fail : {0, 1, 1023, 1024, 70000, 199999}) {
    SizedRows rows;
    rows.sizes.assign(200000, 12);
    rows.fail = fail;
    const AccountChain chain = new_root_account(ResourceLimits{1024 * kMiB, 0, 0, 0});
    std::vector<std::int64_t> taken;
    try {
      encode_rows_in_rounds(200000, RowRoundShape{1024, 64, 16384}, chain, rows, [&](const EncodedRows& p) {
        for (std::size_t j = 0; j < p.count; ++j) taken.push_back(p.first + static_cast<std::int64_t>(j));
      });
      ADD_FAILURE() << "no error at row " << fail;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::UnsupportedType);
      EXPECT_NE(std::string(e.what()).find("row " + std::to_string(fail)), std::string::npos) << e.what();
    }
    // Only rows before the failing one were delivered, so no piece containing it or later rows
    // reached the callback.
    EXPECT_EQ(taken, iota_rows(fail));
    // The error path releases every charge.
    EXPECT_EQ(chain.leaf().memory_used(), 0u);
  }
}

TEST(RowRounds, ARowOverTheBudgetIsRefusedBeforeItIsHeld) {
  SizedRows rows;
  rows.sizes.assign(3000, 10);
  // A 4 MiB row against a 1 MiB limit, after 2500 short ones.
  rows.sizes[2500] = 4 * kMiB;
  const AccountChain chain = new_root_account(ResourceLimits{kMiB, 0, 0, 0});
  std::vector<std::int64_t> taken;
  try {
    encode_rows_in_rounds(3000, RowRoundShape{1024, 64, 16384}, chain, rows, [&](const EncodedRows& p) {
      for (std::size_t j = 0; j < p.count; ++j) taken.push_back(p.first + static_cast<std::int64_t>(j));
    });
    ADD_FAILURE() << "not refused";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  }
  EXPECT_EQ(taken, iota_rows(2500));
  // The peak stays under the limit, so the long row's bytes were never charged before the refusal.
  EXPECT_LT(chain.leaf().memory_peak(), kMiB);
  EXPECT_EQ(chain.leaf().memory_used(), 0u);
}

}  // namespace
}  // namespace cw
