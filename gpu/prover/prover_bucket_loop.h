#pragma once

// The work loop of the prover kernels that take whole buckets: thread 0 takes
// the next bucket from the work counter, the block stops once every bucket is
// taken and skips the empty ones. A count past the buckets' capacity (the
// writer has set the overflow word) is taken as the capacity.

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu::prover {

// body(i, n) handles bucket i of n entries. Every thread of the block calls
// this together.
template <class Body>
__device__ __forceinline__ void for_each_taken_bucket(uint32_t* work_counter, uint32_t buckets,
                                                      const uint32_t* bucket_counts, uint32_t capacity, Body&& body)
{
    __shared__ uint32_t taken[2];  // alternate slots: one barrier a bucket
    for (uint32_t slot = 0;; slot ^= 1) {
        if (threadIdx.x == 0)
            taken[slot] = atomicAdd(work_counter, 1u);
        __syncthreads();
        const uint32_t i = taken[slot];
        if (i >= buckets)
            break;
        const uint32_t n = bucket_counts[i] < capacity ? bucket_counts[i] : capacity;
        if (n == 0)
            continue;
        body(i, n);
    }
}

}  // namespace gpu::prover
