#pragma once

// Device arithmetic of the table kernels: splitting a 38-bit y into bucket,
// group and offset, the slot a new entry is appended to and the bounded append
// itself. The f-functions of tables 2 to 7 (gpu/device_blake3.h) come along.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/device_blake3.h"

namespace gpu::plotter {

inline constexpr uint32_t kbc_width = 15113;
inline constexpr uint32_t bucket_groups = 142096;
// floor(2^77 / 15113) + 1: y / 15113 = mulhi(y, m) >> 13 for every y below 2^49.
inline constexpr uint64_t kbc_reciprocal = 0x8AC3C819E20492D4ull;

struct SplitY {
    uint32_t bucket;  // 0..127
    uint32_t group;   // within the bucket
    uint32_t offset;  // y mod 15113
};

__host__ __device__ __forceinline__ uint64_t mul_high64(uint64_t a, uint64_t b)
{
#if defined(__CUDA_ARCH__)
    return __umul64hi(a, b);
#else
    return uint64_t((static_cast<unsigned __int128>(a) * b) >> 64);
#endif
}

__host__ __device__ __forceinline__ SplitY split_y(uint64_t y)
{
    const uint32_t q = uint32_t(mul_high64(y, kbc_reciprocal) >> 13);
    SplitY s;
    s.offset = uint32_t(y - uint64_t(q) * kbc_width);
    s.bucket = q / bucket_groups;
    s.group = q - s.bucket * bucket_groups;
    return s;
}

// The fine-count slot of a new entry of tables 1..6: J slots per bucket, each
// a run of 66-group blocks (tier 6 shares tier 5's slots).
__host__ __device__ __forceinline__ uint32_t entry_slot(uint32_t bucket, uint32_t group, uint32_t slots_per_bucket,
                                                         uint32_t slot_shift)
{
    return bucket * slots_per_bucket + ((group / 66) >> slot_shift);
}

// Takes the next place of a row whose count is *counter; returns the capacity
// when the row is full (the count is then left as it was).
__device__ __forceinline__ uint32_t bounded_append(uint32_t* counter, uint32_t capacity)
{
    const uint32_t at = atomicAdd(counter, 1u);
    if (at >= capacity) {
        atomicSub(counter, 1u);
        return capacity;
    }
    return at;
}

}  // namespace gpu::plotter
