// The module's version: `__version__` of the Python module and the engine
// version that evidence documents and receipts record. One text, so the two
// can never disagree.
#pragma once

#include <string_view>

namespace cw {

inline constexpr std::string_view kModuleVersion = "0.7.1";

}  // namespace cw
