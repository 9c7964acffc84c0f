// Whether 32 bytes decode as a point of the Ed25519 curve.
//
// This is the decoding of RFC 8032 section 5.1.3 without any further
// judgement: the sign bit is set aside, y is taken modulo p (an unreduced y
// is not refused), and the bytes decode when (y^2 - 1) / (d y^2 + 1) has a
// square root. Points of small order and points outside the prime-order
// subgroup decode; strict verification refuses them later. (libsodium's
// crypto_core_ed25519_is_valid_point also refuses those, so it cannot serve.)
#pragma once

#include <cstdint>

namespace cw {

bool ed25519_point_decodes(const std::uint8_t bytes[32]);

}  // namespace cw
