#pragma once

// The kBC pair search of the later prover tables over one sorted bucket: a
// window of entries in shared memory slides over the bucket (and on into the
// next one); every thread takes the left entry at its own slot, scans forward
// to the next group and tests each of that group's entries. The callers say
// how an entry is read into a slot and what a match writes.

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu::prover {

inline constexpr uint32_t window_empty_group = 0xFFFFFFFFu;

// One window: the group, the offset (y mod 15113), the match key and the
// caller's words of every slot.
template <uint32_t Slots, uint32_t Payload>
struct PairWindow {
    uint32_t group[Slots];
    uint32_t offset[Slots];
    uint32_t key[Slots];
    uint32_t payload[Payload][Slots];

    // Fills slot s; an entry outside the buckets is an empty slot.
    __device__ __forceinline__ void set(uint32_t s, uint32_t g, uint32_t o)
    {
        group[s] = g;
        offset[s] = o;
        key[s] = ((2 * (o / 127) + ((g & 1) == 0 ? 1 : 0)) << 16) | (127 - o % 127);
    }
    __device__ __forceinline__ void set_empty(uint32_t s) { group[s] = window_empty_group; }
};

// The kBC rule for a left offset and the match key of an entry of the next
// group: b_R - b_L = m (mod 119) with m < 64 and c_R - c_L = (2m + parity)^2
// (mod 127).
__host__ __device__ __forceinline__ bool window_match(uint32_t left_offset, uint32_t right_key)
{
    const uint32_t b_left = left_offset / 127, c_left = left_offset % 127;
    uint32_t d = (right_key >> 16) - 2 * b_left;
    d = d < d + 238 ? d : d + 238;
    return d <= 127 && (c_left + (right_key & 0xFFFF) + d * d) % 127 == 0;
}

// Searches the left entries of window indices [start, end). load(slot, j)
// fills a slot from window index j (any index, empty past the data);
// emit(left_slot, right_slot) records one match. A left entry whose next
// group may reach past the window (the rest of its own group and the next one
// hold more than Slots - Threads entries) sets `bit` in the overflow word.
// Every thread of the block calls this together.
template <uint32_t Threads, uint32_t Slots, uint32_t Payload, class Load, class Emit>
__device__ __forceinline__ void find_window_pairs(PairWindow<Slots, Payload>& w, uint32_t start, uint32_t end,
                                                  uint32_t* overflow, uint32_t bit, Load&& load, Emit&& emit)
{
    static_assert(Slots % Threads == 0 && Slots >= 2 * Threads, "the window moves by one block width");
    constexpr uint32_t kept = Slots / Threads - 1;
    const uint32_t t = threadIdx.x;
    for (uint32_t slot = t; slot < Slots; slot += Threads)
        load(slot, start + slot);
    __syncthreads();
    for (uint32_t base = start; base < end; base += Threads) {
        if (base + t < end) {
            const uint32_t next_group = w.group[t] + 1;
            const uint32_t left_offset = w.offset[t];
            uint32_t u = t + 1;
            for (; u < Slots; ++u) {
                const uint32_t g = w.group[u];
                if (g != next_group) {
                    if (g > next_group)
                        break;
                    continue;
                }
                if (window_match(left_offset, w.key[u]))
                    emit(t, u);
            }
            if (u == Slots)
                atomicOr(overflow, bit);
        }
        __syncthreads();
        // Slide by one block width: the later slots move down, the last ones load.
        uint32_t group[kept], offset[kept], key[kept], payload[kept][Payload];
        for (uint32_t i = 0; i < kept; ++i) {
            const uint32_t from = t + (i + 1) * Threads;
            group[i] = w.group[from];
            offset[i] = w.offset[from];
            key[i] = w.key[from];
            for (uint32_t k = 0; k < Payload; ++k)
                payload[i][k] = w.payload[k][from];
        }
        __syncthreads();
        for (uint32_t i = 0; i < kept; ++i) {
            const uint32_t to = t + i * Threads;
            w.group[to] = group[i];
            w.offset[to] = offset[i];
            w.key[to] = key[i];
            for (uint32_t k = 0; k < Payload; ++k)
                w.payload[k][to] = payload[i][k];
        }
        load(t + kept * Threads, base + Threads + t + kept * Threads);
        __syncthreads();
    }
}

}  // namespace gpu::prover
