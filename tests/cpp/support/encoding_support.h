// Shared helpers of the encoding tests: arrays from JSON text and
// little-endian integer bytes.
#pragma once

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/json/from_string.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace cw::testing_support {

inline std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  auto r = arrow::json::ArrayFromJSONString(type, text);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return *r;
}

inline std::string u64(std::uint64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

}  // namespace cw::testing_support
