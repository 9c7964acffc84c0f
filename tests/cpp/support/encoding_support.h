// Shared helpers of the encoding tests: arrays from JSON text and the
// message of an expected failure (and the byte helpers, for their bytes).
#pragma once

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/json/from_string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bytes_support.h"
#include "lib/error.h"

namespace cw::testing_support {

inline std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  auto r = arrow::json::ArrayFromJSONString(type, text);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return *r;
}

// The display text of the EngineError that `f` throws, which must carry
// `code`; "no error" when it throws none.
inline std::string failure(const std::function<void()>& f, cw::ErrorCode code) {
  try {
    f();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), code) << e.display();
    return e.display();
  }
  return "no error";
}

}  // namespace cw::testing_support
