// Array geometry that pyarrow cannot build: an offset plus length past the
// 64-bit range, and a negative length, refused before any buffer is read.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include <arrow/api.h>

#include "encoding/array_access.h"
#include "support/encoding_support.h"

namespace {

using cw::testing_support::failure;
using cw::testing_support::json;

std::shared_ptr<arrow::ArrayData> with_geometry(std::int64_t offset, std::int64_t length) {
  auto data = json(arrow::int64(), "[1, 2, 3]")->data()->Copy();
  data->offset = offset;
  data->length = length;
  data->null_count = 0;
  return data;
}

TEST(ArrayGeometry, RefusesOffsetsAndLengthsOutOfRangeAtEveryLevel) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (auto [offset, length] : {std::pair<std::int64_t, std::int64_t>{max - 1, 3}, {-1, 3}, {0, -1}}) {
    auto bad = with_geometry(offset, length);
    EXPECT_NE(failure([&] { cw::check_array_geometry(*bad); }, cw::ErrorCode::Arrow).find("out of range"),
              std::string::npos);
    auto parent = json(arrow::list(arrow::int64()), "[[1]]")->data()->Copy();
    parent->child_data[0] = bad;
    EXPECT_NE(failure([&] { cw::check_array_geometry(*parent); }, cw::ErrorCode::Arrow).find("out of range"),
              std::string::npos);
  }
  EXPECT_NO_THROW(cw::check_array_geometry(*with_geometry(1, 2)));
}

// A view array as Arrow's C import gives it: views sized for `length` rows
// from row 0, whatever the offset.
std::shared_ptr<arrow::ArrayData> imported_views(std::int64_t offset, std::int64_t length) {
  std::shared_ptr<arrow::Buffer> views = std::make_shared<arrow::Buffer>(nullptr, 0);
  if (length > 0) views = *arrow::AllocateBuffer(16 * length);
  if (length > 0) std::memset(views->mutable_data(), 0, 16 * length);
  return arrow::ArrayData::Make(arrow::utf8_view(), length, {nullptr, views}, 0, offset);
}

std::shared_ptr<arrow::RecordBatch> batch_of(const std::shared_ptr<arrow::ArrayData>& column) {
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("c", column->type)}), column->length, {column});
}

TEST(ArrayStructure, AZeroLengthViewArrayNeedsNoViewsAtItsOffset) {
  const auto empty = batch_of(imported_views(2, 0));
  EXPECT_NO_THROW(cw::check_batch_structure(*empty));
  EXPECT_EQ(empty->column_data(0)->offset, 2);  // checked as it came, not changed
  // One empty list whose child is such an array.
  std::shared_ptr<arrow::Buffer> offsets = *arrow::AllocateBuffer(8);
  std::memset(offsets->mutable_data(), 0, 8);
  const auto list =
      arrow::ArrayData::Make(arrow::list(arrow::utf8_view()), 1, {nullptr, offsets}, {imported_views(2, 0)}, 0, 0);
  EXPECT_NO_THROW(cw::check_batch_structure(*batch_of(list)));
  // A view array with rows still needs its views up to its offset.
  const std::string message =
      failure([] { cw::check_batch_structure(*batch_of(imported_views(2, 1))); }, cw::ErrorCode::Arrow);
  EXPECT_NE(message.find("Buffer #1 too small in array of type string_view and length 1"), std::string::npos)
      << message;
}

}  // namespace
