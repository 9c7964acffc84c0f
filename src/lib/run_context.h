// What every state, scan and analysis of one call is made with. A call
// builds it once, at its start, and hands it down: the account chain its
// memory and temporary storage are charged to, the call's cancel flag, the
// caller's row-count hint and whether its states may spill. Each state
// still creates its own spill directory when it needs one; the context only
// says whether it may.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/cancel.h"
#include "lib/resource.h"

namespace cw {

struct RunContext {
  AccountChain chain;  // a call's root, or a partition worker's child
  CancelFlag cancel;
  // The rows the caller expects; the exact states of the call size their
  // buffers by it together (share_hinted_buffers).
  std::optional<std::uint64_t> row_count_hint;
  bool spill_disabled = false;

  const ResourceLimits& limits() const { return chain.limits; }

  // A new child account below the chain, limited to the call's memory and
  // temporary storage: one per store, side or partition, so that each of
  // them alone stays within the call's limits and all of them together
  // within the root's.
  AccountChain child_account() const {
    return new_child_account(chain, chain.limits.max_memory_bytes, chain.limits.max_temp_bytes);
  }
};

}  // namespace cw
