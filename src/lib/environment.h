// The two tuning variables of the environment (CORBELWICK_SIMD,
// CORBELWICK_THREADS), each read once per process. A value is read with
// the white space around it removed; a value that is set but not understood
// is not an error (the engine falls back to a stated choice), but it is
// described, so that the module can warn about it when it is loaded.
#pragma once

#include <string>
#include <string_view>

namespace cw {

// One variable as read: its text as set (for messages) and that text
// without the ASCII white space around it (what is read). Unset, empty and
// blank are alike: not given.
struct EnvironmentSetting {
  const char* name = nullptr;
  std::string text;
  std::string value;
  bool given() const { return !value.empty(); }
};

EnvironmentSetting read_environment(const char* name);

// The description of a value that was not understood:
// `NAME="text" is not <expected>; using <fallback>`, the text quoted as
// messages quote texts.
std::string environment_problem(const EnvironmentSetting& setting, std::string_view expected,
                                std::string_view fallback);

}  // namespace cw
