// The key text rule as the personal-data scan reads its stable key: strict
// URL-safe base64 without padding, the one decoder of key texts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace cw {

// Decodes a key text into `out` (replaced). False when the text breaks the
// key text rule (a symbol outside the URL-safe alphabet, padding, a length
// of 4n+1, non-zero unused bits in the last symbol); `out` is then empty.
// Any decoded length is accepted here; the caller checks it.
bool decode_key_text(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace cw
