#pragma once

// The device pair finder shared by the plotter's pair kernels and the prover:
// every kBC pair between a group L (parity p) and the group after it, R.
//
// An offset (y mod 15113, 0..15112) splits into b = offset / 127 (0..118) and
// c = offset % 127. Left entry i pairs with right entry j when, for some
// m in 0..63, b_R ≡ b_L + m (mod 119) and c_R ≡ c_L + (2m + p)² (mod 127).
//
// The right group goes into a hash map of 2^hash_bits slots keyed by the low
// bits of its offsets, each slot holding the offset's high bits and the entry's
// index; the 64 targets of every left entry are then one lookup each. Right
// entries that lost their slot to another one (equal low bits) are matched
// arithmetically from a short list of duplicates: with d = 2 b_R + p, the
// distance k = (d − 2 b_L) mod 238 equals 2m + p, so the rule becomes k ≤ 127
// and k² + c_L − c_R ≡ 0 (mod 127). Should more than 64 entries collide, the
// duplicates are found by testing every right entry against the map instead,
// so no pair is lost.
//
// All threads of the block call it together; the caller fills `left` and
// `right` with the offsets (low 14 bits) first. Pairs are right index × 65,536
// + left index, in no particular order; at most max_pairs are kept.

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu {

inline constexpr uint32_t pair_finder_duplicate_capacity = 64;

template <unsigned hash_bits, unsigned capacity, unsigned max_pairs>
struct PairFinderShared {
    uint16_t left[capacity];
    uint16_t right[capacity];
    uint16_t map[1u << hash_bits];
    uint32_t duplicates[pair_finder_duplicate_capacity];  // index | (2b + p) << 16 | (127 − c) << 24
    uint32_t pairs[max_pairs];
    uint32_t pair_count;       // may pass max_pairs; pairs kept = the smaller
    uint32_t duplicate_count;  // may pass the list's capacity
};

template <unsigned threads, unsigned hash_bits, unsigned capacity, unsigned max_pairs>
__device__ void cuda_find_pairs(PairFinderShared<hash_bits, capacity, max_pairs>& s, uint32_t left_count,
                                uint32_t right_count, uint32_t parity, const uint32_t* targets)
{
    static_assert(capacity <= (1u << hash_bits), "an entry index must fit under the slot bits");
    static_assert((1u << hash_bits) < 16384, "the slot bits must leave high offset bits");
    constexpr uint32_t slots = 1u << hash_bits;
    constexpr uint32_t mask = slots - 1;
    const uint32_t tid = threadIdx.x;

    for (uint32_t i = tid; i < slots; i += threads)
        s.map[i] = 0xFFFF;
    if (tid == 0) {
        s.pair_count = 0;
        s.duplicate_count = 0;
    }
    __syncthreads();

    for (uint32_t j = tid; j < right_count; j += threads) {
        const uint32_t offset = s.right[j];
        s.map[offset & mask] = uint16_t((offset & ~mask) | j);
    }
    __syncthreads();

    for (uint32_t j = tid; j < right_count; j += threads) {
        const uint32_t offset = s.right[j];
        if (s.map[offset & mask] != ((offset & ~mask) | j)) {
            const uint32_t d = atomicAdd(&s.duplicate_count, 1u);
            if (d < pair_finder_duplicate_capacity)
                s.duplicates[d] = j | ((2 * (offset / 127) + parity) << 16) | ((127 - offset % 127) << 24);
        }
    }
    __syncthreads();

    auto append = [&](uint32_t pair) {
        const uint32_t at = atomicAdd(&s.pair_count, 1u);
        if (at < max_pairs)
            s.pairs[at] = pair;
    };

    const uint32_t* square = targets + 64 * parity;
    for (uint32_t t = tid; t < left_count * 64; t += threads) {
        const uint32_t i = t >> 6, m = t & 63;
        const uint32_t offset = s.left[i];
        uint32_t b = offset / 127 + m;
        b = b >= 119 ? b - 119 : b;
        uint32_t c = offset % 127 + square[m];
        c = c >= 127 ? c - 127 : c;
        const uint32_t target = 127 * b + c;
        const uint32_t v = s.map[target & mask];
        if ((v ^ target) <= mask)
            append(((v & mask) << 16) | i);
    }

    const uint32_t duplicates = s.duplicate_count;
    auto test = [&](uint32_t i, uint32_t j, uint32_t doubled_b, uint32_t c_complement) {
        const uint32_t offset = s.left[i];
        const uint32_t k = (doubled_b + 238 - 2 * (offset / 127)) % 238;
        if (k <= 127 && (k * k + offset % 127 + c_complement) % 127 == 0)
            append((j << 16) | i);
    };
    if (duplicates <= pair_finder_duplicate_capacity) {
        for (uint32_t t = tid; t < left_count * duplicates; t += threads) {
            const uint32_t d = s.duplicates[t % duplicates];
            test(t / duplicates, d & 0xFFFF, (d >> 16) & 0xFF, d >> 24);
        }
    } else {
        for (uint32_t t = tid; t < left_count * right_count; t += threads) {
            const uint32_t j = t % right_count;
            const uint32_t offset = s.right[j];
            if (s.map[offset & mask] != ((offset & ~mask) | j))
                test(t / right_count, j, 2 * (offset / 127) + parity, 127 - offset % 127);
        }
    }
    __syncthreads();
}

// Pairs kept by the last call.
template <unsigned hash_bits, unsigned capacity, unsigned max_pairs>
__device__ __forceinline__ uint32_t found_pairs(const PairFinderShared<hash_bits, capacity, max_pairs>& s)
{
    return s.pair_count < max_pairs ? s.pair_count : max_pairs;
}

}  // namespace gpu
