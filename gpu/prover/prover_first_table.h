#pragma once

// The first kernel of every proving pass: it regenerates the part of table 1
// that one half of a tuple code names (every x whose f1 output falls in the
// kBC groups of the half's values) and scatters the survivors into the
// first-table buckets of the prover arena, one column of the table area per
// bucket, in no particular order inside a bucket.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"
#include "gpu/prover/prover_chacha8.h"

struct GPUProverContext;

namespace gpu::prover {

inline constexpr uint32_t first_table_max_ranges = 4;
// Items of 8 bytes in one 3,840-byte row of the table area.
inline constexpr uint32_t first_table_row_items = 480;

// kBC groups that one value of a tuple word stands for, by level (9..14):
// 18,188,176 groups over the values a word can take, rounded up at level 14.
constexpr uint32_t groups_per_value(uint32_t level)
{
    switch (level) {
    case 9: return 71048;
    case 10: return 17762;
    case 11: return 35524;
    case 12: return 71048;
    case 13: return 142096;
    case 14: return 284191;
    default: return 0;
    }
}

// log2 of a power of two.
constexpr uint32_t exact_log2(uint32_t v)
{
    uint32_t s = 0;
    while ((1u << s) < v)
        ++s;
    return s;
}

// The one parameter record of the kernel, by value.
struct ProverFirstTableParams {
    uint32_t* work_counter;    // arena word 0
    uint32_t* bucket_counts;   // one fill count per bucket
    uint2* items;              // the table area (ProverFirstItem: packed y, x)
    ChaCha8Prepared chacha;
    uint32_t x_base[4];        // block-counter bases chosen by the work item
    uint32_t first_group[first_table_max_ranges];
    uint32_t range_offset[first_table_max_ranges];
    uint32_t y_start[first_table_max_ranges];  // first and last y >> 6 of each range
    uint32_t y_end[first_table_max_ranges];
    uint32_t group_limit;      // largest relative group stored
    uint32_t bucket_shift;
    uint32_t bucket_mask;
    uint32_t last_slot;        // bucket capacity - 1
    uint32_t top_index;        // last item of a column
    uint32_t count_down;       // fill columns from the top
    uint32_t row_stride;       // items from one row of the table area to the next
    uint32_t work_items;
    uint32_t work_shift;
    uint32_t work_mask;
    uint32_t* overflow;        // the run's overflow word
};

// Row of item k inside a column: k / 480 without a division, exact for every
// k below 150,208 (a column holds at most 129,120 items).
__host__ __device__ __forceinline__ uint32_t strip_row(uint32_t k) { return ((k >> 5) * 4370u) >> 16; }

// Index of item k of column `column` in the table area.
__host__ __device__ __forceinline__ uint64_t strip_item_index(uint32_t k, uint32_t column, uint32_t row_stride)
{
    const uint32_t row = strip_row(k);
    return uint64_t(row) * row_stride + uint64_t(column) * first_table_row_items + (k - row * first_table_row_items);
}

// The parameter record of one pass over the halves given (byte_half bytes and
// word_half words of the tuple code). Throws EEE "A4675985" when the half
// sizes are not the level's, "1640353E" for a level outside 9..14.
ProverFirstTableParams prover_first_table_params(const uint8_t chacha_key[32], const uint8_t* byte_half,
                                                 uint32_t byte_half_size, void* arena, const uint16_t* word_half,
                                                 uint32_t word_half_size, GPULayoutKey key);

// Launches the kernel instance for `ranges` (2 or 4) with `blocks` blocks of
// 32 threads on stream; the launch's own error, without waiting.
cudaError_t launch_prover_first_table_kernel(cudaStream_t stream, const ProverFirstTableParams& params,
                                             uint32_t ranges, uint32_t blocks);

// The launcher of a proving pass: the record for the key and the given
// halves, one persistent block of 32 threads per warp the device can hold.
void launch_cuda_prover_generate_first_table(cudaStream_t stream, const GPUProverContext* context,
                                             const uint8_t chacha_key[32], const uint8_t* byte_half,
                                             uint32_t byte_half_size, void* arena, const uint16_t* word_half,
                                             uint32_t word_half_size, GPULayoutKey key);

}  // namespace gpu::prover
