#pragma once

// Orders the entries of one bucket by group inside a thread block: a counting
// sort by a key of at most 512 values in shared memory (the caller passes at
// most the capacity, so the counters never pass it) and, where the key is only the top
// bits of the group, an insertion sort of each key's range by the full group.
// Used by the second sort stage of the second and third tables and by the
// fourth table's sort.

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu::prover {

// log2 of a power of two, for template arguments.
__host__ __device__ constexpr uint32_t group_sort_log2(uint32_t v) { return v <= 1 ? 0 : 1 + group_sort_log2(v >> 1); }

// Word 0 of every entry is the group it is ordered by.
template <uint32_t Counters, uint32_t Capacity, uint32_t Words>
struct GroupSortShared {
    uint32_t words[Words][Capacity];
    uint32_t counters[Counters];
    uint32_t partial[32];
};

// Sorts n (at most Capacity) entries: read(k, words) reads entry k,
// key_of(words) gives its counter. Afterwards slot p of s.words holds the
// p-th entry in order. Every thread of the block calls this together.
template <uint32_t Threads, bool Refine, uint32_t Counters, uint32_t Capacity, uint32_t Words, class Read, class Key>
__device__ __forceinline__ void sort_by_group(GroupSortShared<Counters, Capacity, Words>& s, uint32_t n, Read&& read,
                                              Key&& key_of)
{
    static_assert(Counters % 32 == 0 && Threads >= 32, "32 threads sum the counters");
    constexpr uint32_t per_thread = Counters / 32;
    const uint32_t t = threadIdx.x;
    for (uint32_t j = t; j < Counters; j += Threads)
        s.counters[j] = 0;
    __syncthreads();
    uint32_t entry[Words];
    for (uint32_t k = t; k < n; k += Threads) {
        read(k, entry);
        atomicAdd(&s.counters[key_of(entry)], 1u);
    }
    __syncthreads();
    // Exclusive prefix sums in two levels: 32 partial sums, then each range.
    if (t < 32) {
        uint32_t sum = 0;
        for (uint32_t j = t * per_thread; j < (t + 1) * per_thread; ++j)
            sum += s.counters[j];
        s.partial[t] = sum;
    }
    __syncthreads();
    if (t == 0) {
        uint32_t running = 0;
        for (uint32_t j = 0; j < 32; ++j) {
            const uint32_t c = s.partial[j];
            s.partial[j] = running;
            running += c;
        }
    }
    __syncthreads();
    if (t < 32) {
        uint32_t running = s.partial[t];
        for (uint32_t j = t * per_thread; j < (t + 1) * per_thread; ++j) {
            const uint32_t c = s.counters[j];
            s.counters[j] = running;
            running += c;
        }
    }
    __syncthreads();
    for (uint32_t k = t; k < n; k += Threads) {
        read(k, entry);
        const uint32_t slot = atomicAdd(&s.counters[key_of(entry)], 1u);
        for (uint32_t w = 0; w < Words; ++w)
            s.words[w][slot] = entry[w];
    }
    __syncthreads();
    if constexpr (Refine) {
        // Counter j now ends key j's range; entries of one key are ordered by
        // group, an entry moving left past every entry of a group not below its own.
        for (uint32_t j = t; j < Counters; j += Threads) {
            const uint32_t begin = j == 0 ? 0 : s.counters[j - 1];
            const uint32_t end = s.counters[j] < n ? s.counters[j] : n;
            for (uint32_t p = begin + 1; p < end; ++p) {
                for (uint32_t w = 0; w < Words; ++w)
                    entry[w] = s.words[w][p];
                uint32_t q = p;
                for (; q > begin && s.words[0][q - 1] >= entry[0]; --q)
                    for (uint32_t w = 0; w < Words; ++w)
                        s.words[w][q] = s.words[w][q - 1];
                for (uint32_t w = 0; w < Words; ++w)
                    s.words[w][q] = entry[w];
            }
        }
        __syncthreads();
    }
}

}  // namespace gpu::prover
