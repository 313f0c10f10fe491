#pragma once

#include <cstdint>

namespace pool {

// Iterations a quality needs at a difficulty: floor(floor(v * d / 2^189) /
// 139586437120), with v the 32-byte big-endian value; at least 1. A result
// beyond 64 bits saturates.
uint64_t required_iterations(const uint8_t* value, uint64_t difficulty);

}  // namespace pool
