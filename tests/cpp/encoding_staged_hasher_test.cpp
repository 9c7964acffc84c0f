// The bounds that cut a fingerprint's staging into tasks and windows hold
// every byte the cells stage, the exact measure of a long cell is its
// length (nothing of what its null slots span), and a fingerprint made for
// a call's accounts charges what it holds beyond its fixed footprint to
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "encoding/cell_writer.h"
#include "encoding/fingerprint.h"
#include "encoding/staged_hasher.h"
#include "encoding/v2.h"
#include "lib/error.h"
#include "lib/resource.h"
#include "support/encoding_support.h"

namespace {

using arrow::field;
using cw::testing_support::json;

std::vector<std::shared_ptr<arrow::Array>> arrays() {
  const std::string long_text(70, 'q');  // past a view's inline bytes
  return {
      json(arrow::int8(), "[1, null, 3, 4, null, 6]"),
      json(arrow::int64(), "[10, 20, null, 40, 50, 60]"),
      json(arrow::boolean(), "[true, null, false, true, true, null]"),
      json(arrow::decimal128(7, 2), R"(["1.25", null, "-3.50", "0.00", "99.99", "1.00"])"),
      json(arrow::utf8(), R"(["a", null, "", "bcd", ")" + long_text + R"(", "e"])"),
      json(arrow::large_utf8(), R"(["a", "bb", null, "", "cc", "d"])"),
      json(arrow::binary(), R"(["", "x", "yy", null, "zzz", ""])"),
      json(arrow::utf8_view(), R"(["short", null, ")" + long_text + R"(", "", ")" + long_text + R"(x", "y"])"),
      json(arrow::list(arrow::int32()), "[[1, null], null, [], [4, 5, 6], [null], [7]]"),
      json(arrow::large_list(arrow::utf8()),
           R"([["a", null], [], null, ["", "bcd"], ["e"], [")" + long_text + R"("]])"),
      json(arrow::fixed_size_list(arrow::int16(), 2), "[[1, 2], null, [null, 4], [5, 6], [7, null], [8, 9]]"),
      json(arrow::struct_({field("a", arrow::int32()), field("b", arrow::utf8())}),
           R"([{"a": 1, "b": "x"}, null, {"a": null, "b": ""}, {"a": 4, "b": null}, {"a": 5, "b": "yy"},
               {"a": 6, "b": "zzz"}])"),
      json(arrow::map(arrow::utf8(), arrow::int64()),
           R"([[["a", 1]], null, [], [["b", null], ["c", 3]], [["", 0]], [["d", 4]]])"),
      json(arrow::list(arrow::struct_({field("x", arrow::utf8_view())})),
           R"([[{"x": "a"}, null], null, [{"x": null}], [{"x": ")" + long_text + R"("}], [], [{"x": "b"}]])"),
  };
}

// `array` with the rows that `valid` marks false made null, their slots
// left as they were: null list, map and struct rows over child values.
std::shared_ptr<arrow::Array> nulled(const std::shared_ptr<arrow::Array>& array, const std::vector<bool>& valid) {
  auto data = array->data()->Copy();
  auto bits = arrow::AllocateBitmap(data->length).ValueOrDie();
  for (std::int64_t i = 0; i < data->length; ++i) {
    arrow::bit_util::SetBitTo(bits->mutable_data(), i, valid[static_cast<std::size_t>(i)]);
  }
  data->buffers[0] = std::move(bits);
  data->null_count = arrow::kUnknownNullCount;
  return arrow::MakeArray(data);
}

// Null slots whose child ranges are not empty, at the top and inside a
// present list.
std::vector<std::shared_ptr<arrow::Array>> hidden_arrays() {
  const std::string long_text(70, 'h');
  const std::vector<bool> valid = {false, true, false, true, true, false};
  const auto items = nulled(json(arrow::struct_({field("s", arrow::utf8())}),
                                 R"([{"s": ")" + long_text + R"("}, {"s": "a"}, {"s": "bb"}, {"s": ")" + long_text +
                                     R"("}, {"s": ""}, {"s": "c"}, {"s": "dd"}])"),
                            {false, true, true, false, true, false, true});
  const auto offsets = json(arrow::int32(), "[0, 2, 2, 4, 5, 6, 7]");
  return {
      nulled(json(arrow::list(arrow::utf8()),
                  R"([[")" + long_text + R"(", "x"], ["a"], ["b", "c"], [], ["d"], [")" + long_text + R"("]])"),
             valid),
      nulled(json(arrow::large_list(arrow::int64()), "[[1, 2, 3], [4], [5, 6], [7], [], [8, 9]]"), valid),
      nulled(json(arrow::fixed_size_list(arrow::utf8(), 2),
                  R"([[")" + long_text + R"(", "a"], ["b", "c"], ["d", "e"], ["f", "g"], ["h", "i"], ["j", "k"]])"),
             valid),
      nulled(json(arrow::struct_({field("a", arrow::int32()), field("b", arrow::utf8())}),
                  R"([{"a": 1, "b": ")" + long_text + R"("}, {"a": 2, "b": "x"}, {"a": 3, "b": "yy"},
                      {"a": null, "b": "z"}, {"a": 5, "b": null}, {"a": 6, "b": ")" +
                      long_text + R"("}])"),
             valid),
      nulled(json(arrow::map(arrow::utf8(), arrow::utf8()),
                  R"([[["k", ")" + long_text + R"("]], [["a", "b"]], [], [["c", null]], [["d", "e"]], [["f", "g"]]])"),
             valid),
      arrow::ListArray::FromArrays(*offsets, *items).ValueOrDie(),
  };
}

TEST(StagedBounds, HoldEveryByteTheCellsStage) {
  auto all = arrays();
  for (const auto& a : hidden_arrays()) {
    // What the null slots span is in the bound, not in the cells.
    const arrow::ArrayData& d = *a->data();
    EXPECT_LT(cw::detail::cell_bytes_exact(d, 0, d.length), cw::detail::cell_bytes_bound(d, 0, d.length))
        << a->type()->ToString();
    all.push_back(a);
  }
  for (const auto& whole : all) {
    for (const auto& array : {whole, whole->Slice(1), whole->Slice(2, 3)}) {
      const arrow::ArrayData& d = *array->data();
      for (std::int64_t b = 0; b < d.length; ++b) {
        for (std::int64_t e = b + 1; e <= d.length; ++e) {
          std::uint64_t cells = 0;
          for (std::int64_t r = b; r < e; ++r) cells += cw::measure_cell_value(d, r);
          const std::string where = array->type()->ToString() + " rows " + std::to_string(b) + ".." +
                                    std::to_string(e) + " of a slice at " + std::to_string(d.offset);
          EXPECT_LE(cells, cw::detail::cell_bytes_bound(d, b, e)) << where;
          EXPECT_EQ(cells, cw::detail::cell_bytes_exact(d, b, e)) << where;
          std::uint64_t staged = 0, present = 0;
          if (cw::detail::exact_v2_bytes(d, b, e, staged, present)) {
            EXPECT_LE(staged, cw::detail::staged_bytes_bound(d, b, e)) << where;
          }
        }
      }
    }
  }
}

std::shared_ptr<arrow::RecordBatch> list_batch(std::size_t long_items) {
  auto type = arrow::list(arrow::utf8());
  arrow::ListBuilder lb(arrow::default_memory_pool(), std::make_shared<arrow::StringBuilder>());
  auto* sb = static_cast<arrow::StringBuilder*>(lb.value_builder());
  for (int r = 0; r < 20000; ++r) {
    EXPECT_TRUE(lb.Append().ok());
    EXPECT_TRUE(sb->Append("v" + std::to_string(r)).ok());
    if (r == 10000) {
      for (std::size_t k = 0; k < long_items; ++k) EXPECT_TRUE(sb->Append(std::string(65536, 'x')).ok());
    }
  }
  std::shared_ptr<arrow::Array> l;
  EXPECT_TRUE(lb.Finish(&l).ok());
  return arrow::RecordBatch::Make(arrow::schema({field("l", type)}), l->length(), {l});
}

std::string fingerprint_under(const std::shared_ptr<arrow::RecordBatch>& batch, const cw::AccountChain* chain) {
  cw::FingerprintOptions options;
  options.version = cw::kFingerprintV2;
  options.charge_to = chain;
  auto state = cw::new_fingerprint_v2_state(batch->schema(), options);
  cw::update_fingerprint_v2(state, *batch->Slice(0, 7000));
  cw::update_fingerprint_v2(state, *batch->Slice(7000));
  return cw::format_fingerprint_text(cw::finish_fingerprint_v2(std::move(state)));
}

cw::AccountChain budget(std::uint64_t memory) {
  cw::ResourceLimits limits;
  limits.max_memory_bytes = memory;
  limits.max_temp_bytes = 0;
  return cw::new_root_account(limits);
}

TEST(StagedBounds, AChargedFingerprintChargesWhatItHoldsBeyondItsFootprint) {
  // Short values stay within the fixed footprint: a budget of nothing
  // fits them, and nothing is charged.
  const auto short_values = list_batch(0);
  const auto none = budget(0);
  EXPECT_EQ(fingerprint_under(short_values, &none), fingerprint_under(short_values, nullptr));
  EXPECT_EQ(none.leaf().memory_peak(), 0u);

  // One list cell of 2 MiB is held whole while it is hashed: charged, and
  // refused where it does not fit.
  const auto long_value = list_batch(32);
  const auto small = budget(1 << 20);
  EXPECT_THROW(
      {
        try {
          fingerprint_under(long_value, &small);
        } catch (const cw::EngineError& e) {
          EXPECT_EQ(e.kind(), cw::ErrorKind::ResourceLimit) << e.display();
          throw;
        }
      },
      cw::EngineError);
  // At 16 MiB the window is its least, 256 KiB: the footprint not charged
  // is that and a quarter more, with 256 KiB of kept scratch.
  const auto large = budget(16 << 20);
  EXPECT_EQ(fingerprint_under(long_value, &large), fingerprint_under(long_value, nullptr));
  EXPECT_GE(large.leaf().memory_peak(), (2u << 20) - (320u << 10) - (256u << 10));
  EXPECT_EQ(large.leaf().memory_used(), 0u);
}

}  // namespace

namespace {

TEST(StageArena, AWindowBlockIsNeverFreedForALargerOne) {
  // Drain buffers of up to 256 KiB, windows of up to 5 MiB: past the drain
  // sizes the block takes the 5 MiB at once, and the larger windows after
  // it stage into the same block.
  constexpr std::size_t kDrain = 256 << 10, kWindows = 5 << 20;
  cw::detail::StageArena arena;
  arena.shape(kDrain, kWindows);
  arena.prepare(64 << 10, kWindows);
  EXPECT_EQ(arena.capacity(), 64u << 10);
  arena.prepare(4126848, kWindows);
  EXPECT_EQ(arena.capacity(), kWindows);
  std::uint8_t* const block = arena.data();
  for (const std::size_t bytes : {std::size_t{4128768}, std::size_t{4754560}, kWindows, std::size_t{300 << 10}}) {
    arena.prepare(bytes, kWindows);
    EXPECT_EQ(arena.data(), block) << bytes;
    EXPECT_EQ(arena.capacity(), kWindows) << bytes;
  }
  // A long value's block beyond them, given back after its window.
  arena.prepare(12 << 20, 0);
  EXPECT_GE(arena.capacity(), 12u << 20);
  std::memset(arena.data(), 1, 12 << 20);
  arena.prepare(16 << 20, 0);
  EXPECT_GE(arena.capacity(), 16u << 20);
  std::memset(arena.data(), 2, 16 << 20);
  arena.trim(kWindows);
  EXPECT_EQ(arena.capacity(), 0u);
  arena.prepare(kDrain, kWindows);
  EXPECT_EQ(arena.capacity(), kDrain);
}

}  // namespace
