#pragma once

// The check kernels of the second- and third-table pairs share one loop: one
// warp-sized block takes Threads candidate records at a time; every thread
// picks its record's x pair, hashes it and compares the digest with the
// bounds. Stores into the check word are plain: of several qualifying
// records, the index of one remains.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/prover/prover_sha256.h"

namespace gpu {

// The SHA-256 round constants, one copy in every unit that includes this
// (device code is not relocatable, so each unit keeps its own).
static __device__ const uint32_t K[64] = GPU_PROVER_SHA256_ROUND_CONSTANTS;

}  // namespace gpu

namespace gpu::prover {

// pick(r, pair) writes record r's x pair {smaller, larger}. Every thread of
// the block calls this together.
template <uint32_t Threads, class Params, class Pick>
__device__ __forceinline__ void check_table_pairs(const Params& p, Pick&& pick)
{
    __shared__ uint32_t taken[2];  // alternate slots: one barrier a batch
    const uint32_t t = threadIdx.x;
    const uint32_t count = *p.record_count < p.record_capacity ? *p.record_count : p.record_capacity;
    for (uint32_t slot = 0;; slot ^= 1) {
        if (t == 0)
            taken[slot] = atomicAdd(p.work_counter, Threads);
        __syncthreads();
        const uint32_t base = taken[slot];
        if (base >= count)
            break;
        const uint32_t r = base + t;
        if (r >= count)
            continue;
        uint32_t pair[2];
        pick(r, pair);
        uint32_t digest[8];
        prover_check_digest(p.challenge, p.check_hash_input, pair, 2, gpu::K, digest);
        if (at_most_256(digest, p.share_threshold))
            *p.found_word = r | 0x80000000u;
        if (at_most_256(digest, p.block_threshold))
            *p.passed_word = 1;
    }
}

}  // namespace gpu::prover
