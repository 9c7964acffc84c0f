/*
 * Reads one environment variable into an EnvironmentSetting, keeping the text as set for messages
 * and a copy with the surrounding ASCII white space removed as the value, and formats the warning
 * for a value that was not understood.
 */
#include "lib/environment.h"

#include <cstdlib>

#include "lib/text.h"

namespace cw {

EnvironmentSetting read_environment(const char* name) {
  EnvironmentSetting setting;
  setting.name = name;
  if (const char* text = std::getenv(name)) setting.text = text;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::string_view value = setting.text;
  const std::size_t first = value.find_first_not_of(kSpace);
  value = first == std::string_view::npos ? std::string_view() : value.substr(first);
  // On an empty view find_last_not_of gives npos, and npos + 1 wraps to 0, so a blank value stays
  // empty; for "  8 " the value becomes "8".
  value = value.substr(0, value.find_last_not_of(kSpace) + 1);
  setting.value = std::string(value);
  return setting;
}

std::string environment_problem(const EnvironmentSetting& setting, std::string_view expected,
                                std::string_view fallback) {
  return std::string(setting.name) + "=" + text::quoted(setting.text) + " is not " + std::string(expected) +
         "; using " + std::string(fallback);
}

}  // namespace cw
