// Array geometry that pyarrow cannot build: an offset plus length past the
// 64-bit range, and a negative length, refused before any buffer is read.
#include <gtest/gtest.h>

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

}  // namespace
