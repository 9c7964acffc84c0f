// What a check entry hands to the engine, borrowed for the whole call.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/cancel.h"
#include "lib/resource.h"

namespace cw {

struct ExecutionOptions {
  std::optional<std::uint64_t> row_count_hint;
  CancelFlag cancel;
  ResourceLimits limits;
  std::optional<std::uint64_t> threads;  // read only by the partition runner
  bool spill_disabled = false;
};

}  // namespace cw
