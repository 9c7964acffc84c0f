// Type display texts: they name types in error messages and are hashed in
// version 1 fingerprint headers, so every byte matters.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/extension/json.h>
#include <arrow/util/key_value_metadata.h>

#include "encoding/type_display.h"
#include "json/read.h"
#include "lib/text.h"

namespace {

using arrow::field;

// Pairs a type with the exact text type_display must give for it.
struct Case {
  std::shared_ptr<arrow::DataType> type;
  std::string text;
};

// Calls cw::text::quoted directly, so name quoting is checked on its own as well as inside a
// type's text.
std::string quote_text(std::string_view s) { return cw::text::quoted(s); }

TEST(TypeDisplay, TextOfEveryType) {
  // The keys are given as b then a, yet the expected text lists a first, and the quote inside the
  // value is escaped with a backslash.
  const auto md = arrow::key_value_metadata({"b", "a"}, {"2", "x\"y"});
  // Struct field names, time zones and metadata appear in double quotes. Non-nullable children
  // carry a "non-null" prefix. Maps show their entries struct and whether keys are sorted. Unions
  // list each type code with its field, such as code 5 for the dense union. Negative decimal
  // scales print as given.
  const std::vector<Case> cases = {
      {arrow::boolean(), "Boolean"},
      {arrow::int8(), "Int8"},
      {arrow::int16(), "Int16"},
      {arrow::int32(), "Int32"},
      {arrow::int64(), "Int64"},
      {arrow::uint8(), "UInt8"},
      {arrow::uint16(), "UInt16"},
      {arrow::uint32(), "UInt32"},
      {arrow::uint64(), "UInt64"},
      {arrow::float32(), "Float32"},
      {arrow::float64(), "Float64"},
      {arrow::date32(), "Date32"},
      {arrow::date64(), "Date64"},
      {arrow::utf8(), "Utf8"},
      {arrow::large_utf8(), "LargeUtf8"},
      {arrow::utf8_view(), "Utf8View"},
      {arrow::binary(), "Binary"},
      {arrow::large_binary(), "LargeBinary"},
      {arrow::binary_view(), "BinaryView"},
      {arrow::timestamp(arrow::TimeUnit::SECOND), "Timestamp(s)"},
      {arrow::timestamp(arrow::TimeUnit::MILLI), "Timestamp(ms)"},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "Timestamp(\xC2\xB5s, \"UTC\")"},
      {arrow::timestamp(arrow::TimeUnit::NANO, "Europe/Paris"), "Timestamp(ns, \"Europe/Paris\")"},
      {arrow::decimal128(10, 2), "Decimal128(10, 2)"},
      {arrow::decimal128(5, -3), "Decimal128(5, -3)"},
      {arrow::list(arrow::int64()), "List(Int64)"},
      {arrow::list(field("element", arrow::int64(), false)), "List(non-null Int64, field: 'element')"},
      {arrow::large_list(arrow::utf8()), "LargeList(Utf8)"},
      {arrow::fixed_size_list(arrow::int32(), 3), "FixedSizeList(3 x Int32)"},
      {arrow::list(field("item", arrow::int32(), true, md)),
       "List(Int32, metadata: {\"a\": \"x\\\"y\", \"b\": \"2\"})"},
      {arrow::struct_({field("a", arrow::int32()), field("b", arrow::utf8(), false)}),
       "Struct(\"a\": Int32, \"b\": non-null Utf8)"},
      {arrow::struct_({}), "Struct()"},
      {arrow::struct_({field("s", arrow::struct_({field("x", arrow::list(arrow::float64()))}))}),
       "Struct(\"s\": Struct(\"x\": List(Float64)))"},
      {arrow::map(arrow::utf8(), arrow::int32()),
       "Map(\"entries\": non-null Struct(\"key\": non-null Utf8, \"value\": Int32), unsorted)"},
      {arrow::map(arrow::int8(), arrow::boolean(), /*keys_sorted=*/true),
       "Map(\"entries\": non-null Struct(\"key\": non-null Int8, \"value\": Boolean), sorted)"},
      // Types without canonical encoding, named in UnsupportedType errors.
      {arrow::null(), "Null"},
      {arrow::float16(), "Float16"},
      {arrow::time32(arrow::TimeUnit::SECOND), "Time32(s)"},
      {arrow::time64(arrow::TimeUnit::MICRO), "Time64(\xC2\xB5s)"},
      {arrow::duration(arrow::TimeUnit::NANO), "Duration(ns)"},
      {arrow::month_interval(), "Interval(YearMonth)"},
      {arrow::day_time_interval(), "Interval(DayTime)"},
      {arrow::month_day_nano_interval(), "Interval(MonthDayNano)"},
      {arrow::fixed_size_binary(16), "FixedSizeBinary(16)"},
      {arrow::list_view(arrow::int32()), "ListView(Int32)"},
      {arrow::large_list_view(field("v", arrow::int32(), false)), "LargeListView(non-null Int32, field: 'v')"},
      {arrow::decimal32(5, 2), "Decimal32(5, 2)"},
      {arrow::decimal64(12, 0), "Decimal64(12, 0)"},
      {arrow::decimal256(40, 5), "Decimal256(40, 5)"},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), "Dictionary(Int32, Utf8)"},
      {arrow::run_end_encoded(arrow::int32(), arrow::utf8()),
       "RunEndEncoded(\"run_ends\": non-null Int32, \"values\": Utf8)"},
      {arrow::sparse_union({field("a", arrow::int32()), field("b", arrow::utf8())}, {0, 1}),
       "Union(Sparse, 0: (\"a\": Int32), 1: (\"b\": Utf8))"},
      {arrow::dense_union({field("a", arrow::int32(), false)}, {5}), "Union(Dense, 5: (\"a\": non-null Int32))"},
      {arrow::list(arrow::float16()), "List(Float16)"},
  };
  // A mismatch also prints Arrow's own ToString of the type, to tell the cases apart.
  for (const auto& c : cases) {
    EXPECT_EQ(cw::type_display(*c.type), c.text) << c.type->ToString();
  }
}

// Each name is checked both as a struct field in type_display and through quote_text, so the two
// must quote it the same way.
TEST(TypeDisplay, FieldNamesAreQuotedAndEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name", "\"plain name\""},
      {"it's", "\"it's\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                            // é stays
      {"e\xCC\x81", "\"e\\u{301}\""},                                // combining acute
      {"\xE0\xAE\xA4\xE0\xAE\xBE", "\"\xE0\xAE\xA4\\u{bbe}\""},      // Tamil ta + vowel sign aa (a spacing mark)
      {"\xEF\xBE\x9E", "\"\\u{ff9e}\""},                             // halfwidth voiced sound mark
      {"\xE0\xA4\x95\xE0\xA4\xBE", "\"\xE0\xA4\x95\xE0\xA4\xBE\""},  // Devanagari aa: spacing, not extending
      {"a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},                             // no-break space
      {"zw\xE2\x80\x8B", "\"zw\\u{200b}\""},         // zero width space
      {"\xEE\x80\x80", "\"\\u{e000}\""},             // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
  };
  // Expected texts include the surrounding double quotes.
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(cw::type_display(*arrow::struct_({field(name, arrow::int8())})), "Struct(" + text + ": Int8)");
    EXPECT_EQ(quote_text(name), text);
  }
}

// The same escapes apply wherever quoted text appears: field names, time zones, and metadata keys
// and values.
TEST(TypeDisplay, EscapesApplyToNamesTimeZonesAndMetadata) {
  EXPECT_EQ(cw::type_display(*arrow::struct_({field("a\"b", arrow::int8())})), "Struct(\"a\\\"b\": Int8)");
  // A newline in the time zone is written as \n inside the quotes.
  EXPECT_EQ(cw::type_display(*arrow::timestamp(arrow::TimeUnit::SECOND, "X\n")), "Timestamp(s, \"X\\n\")");
  const auto md = arrow::key_value_metadata({"k\t"}, {"v\\"});
  EXPECT_EQ(cw::type_display(*arrow::large_list(field("item", arrow::int8(), true, md))),
            "LargeList(Int8, metadata: {\"k\\t\": \"v\\\\\"})");
  // The list child's own name is written between single quotes, unescaped.
  EXPECT_EQ(cw::type_display(*arrow::list(field("it's", arrow::int8()))), "List(Int8, field: 'it's')");
}

// An extension type displays as its storage type. Once it sits in a field, that field shows the
// extension's name and metadata as ordinary metadata entries.
TEST(TypeDisplay, ExtensionTypesShowTheirStorageAndExportedMetadata) {
  const auto json = arrow::extension::json(arrow::utf8());
  // The JSON extension over Utf8 displays as plain Utf8, without its name.
  EXPECT_EQ(cw::type_display(*json), "Utf8");
  // The two extension entries come out with the metadata key before the name key, the same sorted
  // order as the keys at the top of TextOfEveryType.
  EXPECT_EQ(cw::type_display(*arrow::list(field("item", json))),
            "List(Utf8, metadata: {\"ARROW:extension:metadata\": \"\", \"ARROW:extension:name\": \"arrow.json\"})");
}

}  // namespace
