#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace pool {

// The numbers 0 to n - 1 in a uniformly random order, shuffled with the
// generator (Fisher-Yates through std::shuffle).
std::vector<int32_t> shuffled_indices(std::mt19937& generator, size_t n);

// One draw from the calling thread's 64-bit Mersenne twister, which is seeded
// from the system on the thread's first draw.
uint64_t random_u64();

}  // namespace pool
