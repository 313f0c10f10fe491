/*
 * Gives the pool code random values: a random order of 0 to n-1 drawn from a caller's generator,
 * and a 64-bit value from the calling thread's engine.
 */
#include "pool/pool_random.h"

#include <algorithm>
#include <numeric>

#include "runtime/random_engine.h"

namespace pool {

std::vector<int32_t> shuffled_indices(std::mt19937& generator, size_t n)
{
    std::vector<int32_t> indices(n);
    // For n = 0 the result is empty.
    std::iota(indices.begin(), indices.end(), 0);
    std::shuffle(indices.begin(), indices.end(), generator);
    return indices;
}

uint64_t random_u64()
{
    return thread_random_engine()();
}

}  // namespace pool
