// Canonical cell bytes, byte for byte, and the agreement of the per-field
// encoders and the column path with the one-cell encoder.
#include <gtest/gtest.h>

#include <cstring>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include "encoding/cell_writer.h"
#include "encoding/plan.h"
#include "lib/error.h"
#include "support/encoding_support.h"

namespace {

using arrow::field;

using cw::testing_support::bytes;
using cw::testing_support::json;
using cw::testing_support::u64;

// Runs the one-cell encoder on a cell that is expected to fail with the UnsupportedType code, and
// returns the error text so that tests can compare it whole.
std::string unsupported_message(const arrow::Array& a, std::int64_t row) {
  return cw::testing_support::failure([&] { cw::encode_cell_value(a, row); }, cw::ErrorCode::UnsupportedType);
}

// One cell, given as an array and a row, with the exact canonical bytes the encoders must produce
// for it.
struct Case {
  std::shared_ptr<arrow::Array> array;
  std::int64_t row;
  std::string expected;
};

// Cells and their bytes, written out by hand.
std::vector<Case> example_cases() {
  // Map entries show up in the expected bytes as struct cells with two fields, a key and a value,
  // so each map item below is a nested struct cell.
  const auto map_type = arrow::map(arrow::utf8(), arrow::int32());
  // A non-null cell starts with one tag byte for its type. Fixed-width values follow in
  // little-endian order: 513 becomes 0x01 0x02, and 86400000 = 0x05265C00 becomes 00 5C 26 05.
  // Strings are a u64 length and then the bytes. Lists, structs and maps give a u64 count, then
  // each item as the u64 size of its own cell followed by that cell. The entry ["a", 1] is a
  // struct cell of 1+8+8+10+8+5 = 40 bytes. With a null value it is 1+8+8+10+8+1 = 36 bytes.
  return {
      {json(arrow::int32(), "[5]"), 0, bytes({0x03, 5, 0, 0, 0})},
      {json(arrow::int8(), "[-2]"), 0, bytes({0x01, 0xFE})},
      {json(arrow::uint16(), "[513]"), 0, bytes({0x06, 1, 2})},
      {json(arrow::int64(), "[-1]"), 0, bytes({0x04, 255, 255, 255, 255, 255, 255, 255, 255})},
      {json(arrow::boolean(), "[true, false]"), 0, bytes({0x12, 0x01})},
      {json(arrow::boolean(), "[true, false]"), 1, bytes({0x12, 0x00})},
      {json(arrow::utf8(), "[\"ab\"]"), 0, "\x13" + u64(2) + "ab"},
      {json(arrow::utf8(), "[\"\"]"), 0, "\x13" + u64(0)},
      {json(arrow::large_utf8(), "[\"ab\"]"), 0, "\x14" + u64(2) + "ab"},
      {json(arrow::binary(), "[\"ab\"]"), 0, "\x15" + u64(2) + "ab"},
      {json(arrow::large_binary(), "[\"ab\"]"), 0, "\x16" + u64(2) + "ab"},
      {json(arrow::utf8_view(), "[\"ab\", \"a string longer than twelve\"]"), 0, "\x1c" + u64(2) + "ab"},
      {json(arrow::utf8_view(), "[\"ab\", \"a string longer than twelve\"]"), 1,
       "\x1c" + u64(27) + "a string longer than twelve"},
      {json(arrow::binary_view(), "[\"ab\"]"), 0, "\x1d" + u64(2) + "ab"},
      {json(arrow::float64(), "[-0.0]"), 0, bytes({0x0A, 0, 0, 0, 0, 0, 0, 0, 0x80})},
      {json(arrow::float32(), "[1.0]"), 0, bytes({0x09, 0, 0, 0x80, 0x3F})},
      {json(arrow::date32(), "[1]"), 0, bytes({0x0B, 1, 0, 0, 0})},
      {json(arrow::date64(), "[86400000]"), 0, bytes({0x0C, 0x00, 0x5C, 0x26, 0x05, 0, 0, 0, 0})},
      {json(arrow::timestamp(arrow::TimeUnit::SECOND), "[1]"), 0, "\x0d" + u64(1)},
      {json(arrow::timestamp(arrow::TimeUnit::MILLI), "[0]"), 0, "\x0e" + u64(0)},
      {json(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), "[0]"), 0, "\x0e" + u64(0)},
      {json(arrow::timestamp(arrow::TimeUnit::MICRO), "[2]"), 0, "\x0f" + u64(2)},
      {json(arrow::timestamp(arrow::TimeUnit::NANO, "Asia/Tokyo"), "[3]"), 0, "\x10" + u64(3)},
      // 1.23 at scale 2 and 123 at scale 0 hold the same unscaled value.
      {json(arrow::decimal128(10, 2), "[\"1.23\"]"), 0, "\x11" + u64(123) + u64(0)},
      {json(arrow::decimal128(5, 0), "[\"123\"]"), 0, "\x11" + u64(123) + u64(0)},
      {json(arrow::decimal128(5, 0), "[\"-1\"]"), 0, "\x11" + u64(~0ULL) + u64(~0ULL)},
      {json(arrow::list(arrow::int32()), "[[1, null]]"), 0,
       "\x17" + u64(2) + u64(5) + bytes({0x03, 1, 0, 0, 0}) + u64(1) + std::string(1, '\0')},
      {json(arrow::list(arrow::int32()), "[[]]"), 0, "\x17" + u64(0)},
      {json(arrow::large_list(arrow::int32()), "[[]]"), 0, "\x18" + u64(0)},
      {json(arrow::fixed_size_list(arrow::int8(), 2), "[[7, 8]]"), 0,
       "\x19" + u64(2) + u64(2) + bytes({0x01, 7}) + u64(2) + bytes({0x01, 8})},
      {json(arrow::fixed_size_list(arrow::int8(), 0), "[[]]"), 0, "\x19" + u64(0)},
      {json(arrow::struct_({field("a", arrow::int32())}), "[{\"a\": null}]"), 0,
       "\x1a" + u64(1) + u64(1) + std::string(1, '\0')},
      {json(arrow::struct_({}), "[{}]"), 0, "\x1a" + u64(0)},
      {json(map_type, "[[[\"a\", 1]]]"), 0,
       "\x1b" + u64(1) + u64(40) + "\x1a" + u64(2) + u64(10) + "\x13" + u64(1) + "a" + u64(5) +
           bytes({0x03, 1, 0, 0, 0})},
      {json(map_type, "[[[\"a\", null]]]"), 0,
       "\x1b" + u64(1) + u64(36) + "\x1a" + u64(2) + u64(10) + "\x13" + u64(1) + "a" + u64(1) + std::string(1, '\0')},
      {json(map_type, "[[]]"), 0, "\x1b" + u64(0)},
      {json(arrow::list(arrow::list(arrow::utf8())), "[[[\"x\"], null]]"), 0,
       "\x17" + u64(2) + u64(27) + "\x17" + u64(1) + u64(10) + "\x13" + u64(1) + "x" + u64(1) + std::string(1, '\0')},
      {json(arrow::list(arrow::utf8()), "[[\"ab\", null, \"\"]]"), 0,
       "\x17" + u64(3) + u64(11) + "\x13" + u64(2) + "ab" + u64(1) + std::string(1, '\0') + u64(9) + "\x13" + u64(0)},
      {json(arrow::int32(), "[null]"), 0, std::string(1, '\0')},
      {json(arrow::list(arrow::utf8()), "[null]"), 0, std::string(1, '\0')},
  };
}

// The array's text is printed with a failure because several cases share a type and differ only in
// value or row.
TEST(CellEncoding, ExampleBytes) {
  for (const auto& c : example_cases()) {
    EXPECT_EQ(cw::encode_cell_value(*c.array, c.row), c.expected) << c.array->ToString();
  }
}

// Every step of the writer gives the bytes of the table: the measure, the
// write into a buffer of exactly that size, the append, and the walk over
// any array that serves nested cells.
TEST(CellWriter, MeasureWriteAndAppendGiveTheExampleBytes) {
  // Each case goes through all four routes: the writer object, the free measure and write
  // functions, and the append. All of them must give the same bytes.
  for (const auto& c : example_cases()) {
    const cw::CellWriter writer(*c.array->data());
    const std::string where = c.array->ToString();
    // The measure must match the encoded size exactly, because the write below goes into a buffer
    // of that size and nothing checks for overrun.
    ASSERT_EQ(writer.measure_cell(c.row), c.expected.size()) << where;
    ASSERT_EQ(cw::measure_cell_value(*c.array->data(), c.row), c.expected.size()) << where;
    // The buffer is prefilled with 0xAA, so a byte the write skips shows up as a mismatch instead
    // of passing as a zero.
    std::string written(c.expected.size(), '\xAA');
    auto* start = reinterpret_cast<std::uint8_t*>(written.data());
    // write_cell returns the position just past its last byte, so the difference from start is the
    // number of bytes written.
    EXPECT_EQ(writer.write_cell(c.row, start) - start, static_cast<std::ptrdiff_t>(c.expected.size())) << where;
    EXPECT_EQ(written, c.expected) << where;
    // The buffer is refilled before the free write_cell_value, so bytes left by the writer cannot
    // hide a short second write.
    written.assign(c.expected.size(), '\xAA');
    EXPECT_EQ(cw::write_cell_value(*c.array->data(), c.row, start) - start,
              static_cast<std::ptrdiff_t>(c.expected.size()))
        << where;
    EXPECT_EQ(written, c.expected) << where;
    // Appending starts from "x", which shows that append_cell keeps the existing content and adds
    // the cell after it.
    std::string appended = "x";
    writer.append_cell(c.row, appended);
    EXPECT_EQ(appended, "x" + c.expected) << where;
  }
}

// cell_layout_of sorts a type into an access kind and a width. Flat fixed types carry their byte
// width, so Decimal128 is 16 even at scale 200, which cell_encoder_for_type refuses further down.
// Lists whose items are fixed-width carry the item width: 8 for Float64, and 1 for a zero-size
// Int8 list. Lists of Boolean or Float16, maps and structs fall back to Nested with width 0.
TEST(CellWriter, LayoutsOfTypes) {
  using A = cw::CellLayout::Access;
  // One expectation: the type, and the access kind and width its layout must report.
  struct LayoutCase {
    std::shared_ptr<arrow::DataType> type;
    A access;
    int width;
  };
  const std::vector<LayoutCase> cases = {
      {arrow::int16(), A::Fixed, 2},
      {arrow::decimal128(10, 200), A::Fixed, 16},
      {arrow::boolean(), A::Boolean, 0},
      {arrow::binary_view(), A::Bytes, 0},
      {arrow::list(arrow::float64()), A::FixedItemList, 8},
      {arrow::fixed_size_list(arrow::int8(), 0), A::FixedItemList, 1},
      {arrow::list(arrow::boolean()), A::Nested, 0},
      {arrow::list(arrow::float16()), A::Nested, 0},
      {arrow::map(arrow::utf8(), arrow::int32()), A::Nested, 0},
      {arrow::struct_({}), A::Nested, 0},
      {arrow::float16(), A::Unsupported, 0},
      {arrow::null(), A::Unsupported, 0},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), A::Unsupported, 0},
  };
  for (const auto& c : cases) {
    const cw::CellLayout layout = cw::cell_layout_of(*c.type);
    EXPECT_EQ(layout.access, c.access) << c.type->ToString();
    EXPECT_EQ(layout.width, c.width) << c.type->ToString();
  }
}

// Cells without an encoding fail on the measure, with the encoder's text;
// their null cells measure one byte.
TEST(CellWriter, UnsupportedCellsFailWhenMeasured) {
  // Row 0 is [null] and measures 18 = tag 1 + count 8 + item size 8 + one null byte, so no Float16
  // value is reached. Row 1 is a null cell of one byte. Row 2 holds a Float16 value, and measuring
  // it throws.
  const auto lists = json(arrow::list(arrow::float16()), "[[null], null, [1.0]]");
  const cw::CellWriter writer(*lists->data());
  EXPECT_EQ(writer.measure_cell(0), 18u);
  EXPECT_EQ(writer.measure_cell(1), 1u);
  EXPECT_EQ(cw::testing_support::failure([&] { writer.measure(2); }, cw::ErrorCode::UnsupportedType),
            "Unsupported Arrow type `Float16` for canonical fingerprinting");
  // The same holds for a flat Float16 array: its null row measures one byte, and its value row
  // throws the encoder's text.
  const auto halves = json(arrow::float16(), "[null, 1.0]");
  const cw::CellWriter flat(*halves->data());
  EXPECT_EQ(flat.measure_cell(0), 1u);
  EXPECT_EQ(cw::testing_support::failure([&] { flat.measure(1); }, cw::ErrorCode::UnsupportedType),
            "Unsupported Arrow type `Float16` for canonical fingerprinting");
}

// same_cell agrees with the equality of the cells' bytes, within a layout
// and across layouts.
TEST(CellWriter, SameCellIsEqualityOfTheBytes) {
  // Equal values are placed in arrays of different layouts. Int32 and Int64 carry different tags,
  // so 5 in one is not the same cell as 5 in the other. Null cells, being one zero byte, match
  // across every type.
  const std::vector<std::shared_ptr<arrow::Array>> arrays = {
      json(arrow::int32(), "[5, null, 6]"),
      json(arrow::int64(), "[5, null, 6]"),
      json(arrow::boolean(), "[true, null, false]"),
      json(arrow::utf8(), "[\"a\", null, \"\"]"),
      json(arrow::large_utf8(), "[\"a\", null, \"\"]"),
      json(arrow::utf8_view(), "[\"a\", null, \"a value that is not inline\"]"),
      json(arrow::list(arrow::int32()), "[[5], null, []]"),
      json(arrow::list(arrow::utf8()), "[[\"a\"], null, []]"),
  };
  // Scratch strings handed to same_cell, reused across every pair of rows.
  std::string sa, sb;
  for (const auto& a : arrays) {
    for (const auto& b : arrays) {
      const cw::CellWriter wa(*a->data()), wb(*b->data());
      for (std::int64_t ra = 0; ra < a->length(); ++ra) {
        for (std::int64_t rb = 0; rb < b->length(); ++rb) {
          // The expected answer is plain byte equality of the two encoded cells.
          const bool expected = cw::encode_cell_value(*a, ra) == cw::encode_cell_value(*b, rb);
          EXPECT_EQ(cw::CellWriter::same_cell(wa, ra, wb, rb, sa, sb), expected)
              << a->type()->ToString() << " row " << ra << " vs " << b->type()->ToString() << " row " << rb;
        }
      }
    }
  }
}

TEST(CellEncoding, NullCellsAreOneZeroByteWhateverTheType) {
  const std::vector<std::shared_ptr<arrow::Array>> arrays = {
      json(arrow::int32(), "[null]"),
      json(arrow::utf8(), "[null]"),
      json(arrow::utf8_view(), "[null]"),
      json(arrow::list(arrow::float16()), "[null]"),
      json(arrow::struct_({field("a", arrow::int32())}), "[null]"),
      json(arrow::map(arrow::utf8(), arrow::int32()), "[null]"),
      // Types without an encoding still encode their null cells.
      json(arrow::float16(), "[null]"),
      json(arrow::time32(arrow::TimeUnit::SECOND), "[null]"),
      json(arrow::dictionary(arrow::int32(), arrow::utf8()), "[null]"),
  };
  // A null cell is one zero byte, even for types that have no value encoding.
  for (const auto& a : arrays) EXPECT_EQ(cw::encode_cell_value(*a, 0), std::string(1, '\0')) << a->type()->ToString();
}

// Errors name the innermost type reached, Float16, not the list that holds it.
TEST(CellEncoding, UnsupportedCellsNameTheInnermostType) {
  EXPECT_EQ(unsupported_message(*json(arrow::float16(), "[1.5]"), 0),
            "Unsupported Arrow type `Float16` for canonical fingerprinting");
  // A List of Float16 encodes when no Float16 value is reached.
  const auto lists = json(arrow::list(arrow::float16()), "[[], [null, null], [1.0]]");
  // An empty list is its tag and a zero count, with no items, so no Float16 value is read.
  EXPECT_EQ(cw::encode_cell_value(*lists, 0), "\x17" + u64(0));
  // Two null items, each written as a size of 1 followed by the zero byte.
  EXPECT_EQ(cw::encode_cell_value(*lists, 1),
            "\x17" + u64(2) + u64(1) + std::string(1, '\0') + u64(1) + std::string(1, '\0'));
  // Row 2 reaches an actual Float16 value, which is what triggers the failure.
  EXPECT_EQ(unsupported_message(*lists, 2), "Unsupported Arrow type `Float16` for canonical fingerprinting");
  // A dictionary type is named whole, with both its index and value types.
  EXPECT_EQ(unsupported_message(*json(arrow::dictionary(arrow::int32(), arrow::utf8()), "[\"a\"]"), 0),
            "Unsupported Arrow type `Dictionary(Int32, Utf8)` for canonical fingerprinting");
}

TEST(CellEncoding, OnlyTheOwnValidityBitmapDecidesNull) {
  // A Null-typed array has no bitmap: its cells are not null here and fail.
  auto nulls = std::make_shared<arrow::NullArray>(2);
  // A Null array has no bitmap, so cell_is_null reports false and encoding goes on to fail on the
  // Null type itself.
  EXPECT_FALSE(cw::cell_is_null(*nulls, 0));
  EXPECT_EQ(unsupported_message(*nulls, 0), "Unsupported Arrow type `Null` for canonical fingerprinting");
  // A union slot whose child is null is not a null cell of the union.
  const auto union_type = arrow::sparse_union({field("a", arrow::int32())}, {0});
  const auto children = json(arrow::int32(), "[null]");
  const auto type_ids = json(arrow::int8(), "[0]");
  // The sparse union's only slot points at a null child.
  auto u = *arrow::SparseUnionArray::Make(*type_ids, {children}, {"a"}, {0});
  // Arrow's IsNull reports the slot null, but cell_is_null looks only at the union's own bitmap,
  // which is absent.
  EXPECT_TRUE(u->IsNull(0));
  EXPECT_FALSE(cw::cell_is_null(*u, 0));
  EXPECT_EQ(unsupported_message(*u, 0),
            "Unsupported Arrow type `Union(Sparse, 0: (\"a\": Int32))` for canonical fingerprinting");
  // Run-end-encoded: no bitmap either.
  auto ree = *arrow::RunEndEncodedArray::Make(2, json(arrow::int32(), "[2]"), json(arrow::utf8(), "[null]"));
  EXPECT_FALSE(cw::cell_is_null(*ree, 1));
  EXPECT_EQ(unsupported_message(*ree, 1),
            "Unsupported Arrow type `RunEndEncoded(\"run_ends\": non-null Int32, \"values\": Utf8)` for canonical "
            "fingerprinting");
}

// Every row of a slice must encode like the same row of a fresh copy. Offsets 1, 3 and 7 are not
// multiples of 8, so validity and boolean bits are read from inside a byte.
TEST(CellEncoding, SlicesEncodeTheirLogicalRows) {
  const std::vector<std::shared_ptr<arrow::Array>> arrays = {
      json(arrow::int16(), "[1, null, 3, 4, null, 6, 7, 8, 9, 10]"),
      json(arrow::boolean(), "[true, null, false, true, false, null, true, true, false, true]"),
      json(arrow::utf8(), "[\"a\", null, \"\", \"dd\", \"e\", \"f\", null, \"h\", \"i\", \"jj\"]"),
      json(arrow::binary_view(),
           "[\"a\", null, \"\", \"a value that is not inline\", \"e\", \"f\", null, \"h\", \"i\", \"j\"]"),
      json(arrow::list(arrow::int32()), "[[1], null, [], [2, null], [3], [4], [5], null, [6, 7], [8]]"),
      json(arrow::fixed_size_list(arrow::int32(), 2),
           "[[1, 2], null, [3, 4], [5, null], [7, 8], [9, 10], [11, 12], [13, 14], [15, 16], [17, 18]]"),
      json(arrow::struct_({field("a", arrow::int32()), field("b", arrow::list(arrow::utf8()))}),
           "[{\"a\": 1, \"b\": [\"x\"]}, null, {\"a\": null, \"b\": null}, {\"a\": 4, \"b\": []}, "
           "{\"a\": 5, \"b\": [\"y\", null]}, {\"a\": 6, \"b\": null}, null, {\"a\": 8, \"b\": []}, "
           "{\"a\": 9, \"b\": [\"z\"]}, {\"a\": 10, \"b\": []}]"),
      json(arrow::map(arrow::utf8(), arrow::int64()),
           "[[[\"a\", 1]], null, [], [[\"b\", null], [\"c\", 3]], [[\"d\", 4]], [], null, [[\"e\", 5]], [], []]"),
  };
  for (const auto& a : arrays) {
    for (std::int64_t offset : {0, 1, 3, 7}) {
      // The slice keeps every row from the offset to the end.
      const auto slice = a->Slice(offset);
      // The same values built fresh, without any offset.
      const auto copy = *arrow::Concatenate({slice});
      // The copy has offset 0 and the same logical rows, so any offset mistake in the encoder
      // shows up as a byte difference.
      for (std::int64_t r = 0; r < slice->length(); ++r) {
        EXPECT_EQ(cw::encode_cell_value(*slice, r), cw::encode_cell_value(*copy, r))
            << a->type()->ToString() << " offset " << offset << " row " << r;
      }
    }
  }
}

TEST(CellEncoding, EncodersAndWritersAgreeWithTheCellEncoder) {
  const std::vector<std::shared_ptr<arrow::Array>> arrays = {
      json(arrow::int64(), "[1, null, -3]"),
      json(arrow::float32(), "[1.5, null, -0.0]"),
      json(arrow::boolean(), "[true, null, false]"),
      json(arrow::decimal128(20, 4), "[\"1.0000\", null, \"-99.1234\"]"),
      json(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), "[1, null, 3]"),
      json(arrow::large_binary(), "[\"a\", null, \"\"]"),
      json(arrow::utf8_view(), "[\"short\", null, \"long enough to live in a data buffer\"]"),
      json(arrow::list(arrow::int32()), "[[1, null], null, []]"),
      json(arrow::large_list(arrow::float64()), "[[1.5], [], null]"),
      json(arrow::fixed_size_list(arrow::uint8(), 3), "[[1, 2, 3], null, [null, 5, 6]]"),
      json(arrow::list(arrow::utf8()), "[[\"a\", null], null, []]"),
      json(arrow::list(arrow::struct_({field("x", arrow::int8())})), "[[{\"x\": 1}, null], [], null]"),
      json(arrow::struct_({}), "[{}, null, {}]"),
      json(arrow::struct_({field("a", arrow::int32()), field("m", arrow::map(arrow::utf8(), arrow::boolean()))}),
           "[{\"a\": 1, \"m\": [[\"k\", true]]}, null, {\"a\": null, \"m\": null}]"),
  };
  for (const auto& full : arrays) {
    // Slicing from row 1 gives every array a non-zero offset, so each route below is also tested
    // away from row 0.
    const auto a = full->Slice(1);
    // The per-field encoder is built from the type alone. It is then applied to this array's data.
    const cw::CellEncoder enc = cw::cell_encoder_for_type(*a->type());
    // The writer of keys, rows and identities, measuring then writing in
    // place, and the one that fingerprints write nested cells with.
    const cw::CellWriter writer(*a->data());
    for (std::int64_t r = 0; r < a->length(); ++r) {
      const std::string where = a->type()->ToString() + " row " + std::to_string(r);
      const std::string expected = cw::encode_cell_value(*a, r);
      // The buffer is given content and then cleared, so the comparison expects exactly the cell's
      // bytes.
      std::string buf = "junk";
      buf.clear();
      cw::encode_nested_value_v2(enc, *a->data(), r, buf);
      EXPECT_EQ(buf, expected) << where;
      // The buffer is sized by measure_cell, and write_cell must end exactly at its end.
      std::string cell(writer.measure_cell(r), '\0');
      auto* const out = reinterpret_cast<std::uint8_t*>(cell.data());
      EXPECT_EQ(writer.write_cell(r, out), out + cell.size()) << where;
      EXPECT_EQ(cell, expected) << where;
      // The free measure and write functions must agree with the writer object and with the
      // one-cell encoder.
      EXPECT_EQ(cw::measure_cell_value(*a->data(), r), expected.size()) << where;
      std::string direct(expected.size(), '\0');
      auto* const at = reinterpret_cast<std::uint8_t*>(direct.data());
      EXPECT_EQ(cw::write_cell_value(*a->data(), r, at), at + direct.size()) << where;
      EXPECT_EQ(direct, expected) << where;
    }
  }
}

// `refused` returns the error text, which is the type name alone, or "accepted" when the encoder
// is built.
TEST(CellEncoders, RefusedTypesAndEqualEncoders) {
  auto refused = [](const std::shared_ptr<arrow::DataType>& t) -> std::string {
    try {
      cw::cell_encoder_for_type(*t);
    } catch (const cw::EngineError& e) {
      return e.text();
    }
    return "accepted";
  };
  // A refusal names the first unsupported type reached, even deep inside a list, struct or map.
  EXPECT_EQ(refused(arrow::dictionary(arrow::int32(), arrow::utf8())), "Dictionary(Int32, Utf8)");
  EXPECT_EQ(refused(arrow::list(arrow::float16())), "Float16");
  EXPECT_EQ(refused(arrow::struct_({field("a", arrow::int8()), field("b", arrow::time64(arrow::TimeUnit::NANO))})),
            "Time64(ns)");
  EXPECT_EQ(refused(arrow::map(arrow::utf8(), arrow::decimal256(40, 2))), "Decimal256(40, 2)");
  EXPECT_EQ(refused(arrow::null()), "Null");
  // Decimal128 at scale 200 is refused here, although cell_layout_of gives it a fixed width of 16.
  EXPECT_EQ(refused(arrow::decimal128(10, 200)), "Decimal128(10, 200)");
  EXPECT_EQ(refused(arrow::struct_({})), "accepted");

  // The timezone does not change the encoder kind, just as it leaves the cell bytes unchanged.
  const auto a = cw::cell_encoder_for_type(*arrow::timestamp(arrow::TimeUnit::MILLI));
  const auto b = cw::cell_encoder_for_type(*arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"));
  EXPECT_EQ(a.kind, b.kind);
  // Fixed-size lists of different sizes share a kind, and so do their children's encoders.
  const auto f3 = cw::cell_encoder_for_type(*arrow::fixed_size_list(arrow::int32(), 3));
  const auto f5 = cw::cell_encoder_for_type(*arrow::fixed_size_list(arrow::int32(), 5));
  EXPECT_EQ(f3.kind, f5.kind);
  EXPECT_EQ(f3.children[0].kind, f5.children[0].kind);
}

// An encoder applied to data of another type is an InternalFault, not an EngineError with a code.
TEST(CellEncoders, MismatchedArrayIsAnInternalFault) {
  const auto enc = cw::cell_encoder_for_type(*arrow::int64());
  const auto a = json(arrow::int32(), "[1]");
  std::string buf;
  EXPECT_THROW(cw::encode_nested_value_v2(enc, *a->data(), 0, buf), cw::InternalFault);
}

}  // namespace
