// Shared helpers of the distinct tests: a private TMPDIR per test and an
// independent duplicate oracle built on std::map.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "distinct/exact.h"

namespace cw::testing_support {

// Runs f and returns the EngineError it throws (a test failure if none).
template <typename F>
EngineError expect_error(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no EngineError thrown";
  return EngineError::cancelled();
}

// Points TMPDIR at a fresh folder for the test and restores it afterwards.
class TmpdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    std::string tmpl = (std::filesystem::temp_directory_path() / "cw-distinct-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }
  std::filesystem::path root_;
  std::optional<std::string> old_tmpdir_;
};

// Oracle over values that sort like the state's order for the kind.
template <typename V>
struct DuplicateOracle {
  std::map<V, std::vector<std::uint64_t>> rows;
  void add(const V& v, std::uint64_t row) { rows[v].push_back(row); }
  ExactSummary expect(std::uint64_t max_samples) const {
    ExactSummary s;
    for (const auto& [v, list] : rows) {
      std::vector<std::uint64_t> sorted = list;
      std::sort(sorted.begin(), sorted.end());
      s.distinct_count += 1;
      s.duplicate_rows += sorted.size() - 1;
      for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (s.samples.size() < max_samples) s.samples.push_back(ExactSample{sorted[0], sorted[i]});
      }
    }
    return s;
  }
};

// A limit no test reaches.
inline constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

inline ResourceLimits limits(std::uint64_t memory, std::uint64_t temp, std::uint64_t samples = 100) {
  return ResourceLimits{memory, temp, 100000, samples};
}

}  // namespace cw::testing_support
