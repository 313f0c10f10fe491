#pragma once

// The first-table kernel: ChaCha8 keystream blocks turned into table-1 items
// {PackedY, x} appended to the slots of their buckets. Step s covers the
// blocks whose counter bits 15..21 equal s, so the 128 steps produce every x
// exactly once.

#include <cstdint>

#include "gpu/plotter/table_entries.h"

namespace gpu::plotter {

// Work items of one step and blocks per thread and work item: counter
// c = i · 2^22 + step · 2^15 + w · 32 + thread for i below the iterations.
inline constexpr uint32_t first_table_work_items = 1024;
inline constexpr uint32_t first_table_iterations = 64;

struct FirstTableParams {
    uint32_t* work_counter;
    uint32_t* fine_counts;
    uint8_t* sort_blocks;
    // The first round's column quarter-rounds 1..3 (words 1-3, 5-7, 9-11,
    // 13-15 after them), which do not involve the counter word, and the
    // words the counter column starts from.
    uint32_t column_words[12];
    uint32_t initial[16];
    uint32_t step;
    uint32_t slots_per_bucket;  // J
    uint32_t slot_shift;
    uint32_t row_capacity;
    uint64_t pitch;
    uint32_t* capacity_flag;  // or-ed with capacity_flag_rows when a row is full
    uint32_t work_items;  // 1,024 (tests take fewer)
    uint32_t iterations;  // 64 (tests take fewer)
};

// The parameters of a step for the 32-byte key (8 little-endian key words).
FirstTableParams first_table_params(void* arena, const uint8_t key[32], unsigned step, GPULayoutKey layout);

cudaError_t run_first_table(cudaStream_t stream, const GPUPlotterContext* ctx, const FirstTableParams& p);

cudaError_t launch_cuda_plotter_generate_first_table(cudaStream_t stream, const GPUPlotterContext* ctx,
                                                     const uint8_t key[32], unsigned step, void* arena,
                                                     GPULayoutKey layout);

}  // namespace gpu::plotter
