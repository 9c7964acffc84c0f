// Bytes from the operating system's cryptographic randomness source.
#pragma once

#include <cstddef>
#include <string>

namespace cw {

// Fills `out` with n random bytes (getrandom, retried when interrupted and
// continued after a short read; /dev/urandom where the call is missing).
// Returns the failure's text ("OS Error: {errno}"), or an empty text when
// all n bytes were filled.
std::string fill_os_random(void* out, std::size_t n);

}  // namespace cw
