#include "analysis/key_text.h"

namespace cw {

// Until the receipt keys' decoder is part of this tree, no key text is
// accepted, so stable mode refuses every key with its 32-byte message.
bool decode_key_text(std::string_view, std::vector<std::uint8_t>& out) {
  out.clear();
  return false;
}

}  // namespace cw
