// Whether 32 bytes decode as a point of the Ed25519 curve.
//
// This is the decoding of RFC 8032 section 5.1.3 without any further
// judgement: the bytes decode when (y^2 - 1) / (d y^2 + 1) has a square
// root x, except that x = 0 with the sign bit set fails. The one departure
// from the RFC: y is taken modulo p, so an unreduced y is not refused here
// (the RFC refuses y >= p). Points of small order and points outside the
// prime-order subgroup decode; strict verification refuses them later.
// (libsodium's crypto_core_ed25519_is_valid_point also refuses those, so it
// cannot serve.)
#pragma once

#include <cstdint>

namespace cw {

bool ed25519_point_decodes(const std::uint8_t bytes[32]);

}  // namespace cw
