#pragma once

// The kernels that build table t + 1 from the sorted bucket of table t.
//
// cuda_plotter_find_pairs_and_generate_next_table (tables that are not stored:
// t = 1, 2, 3 and 4 at levels 11..14) finds the pairs of every adjacent group
// pair itself and appends one new item per pair. cuda_plotter_generate_next_table
// (t = 4 at levels 9 and 10, 5 and 6) takes the pairs the marking kernel saved
// and refers to the parents by their position among the stored items.
// Both append to the slots of the new table's buckets like the first table,
// and walk the group pairs in G passes (see PassWalk).

#include <cstdint>

#include "gpu/plotter/table_entries.h"

namespace gpu::plotter {

struct NextTableParams {
    uint32_t* work_counter;
    ParentRows parents;
    uint32_t* fine_counts;
    uint8_t* sort_blocks;  // output rows (the same region as the parents)
    uint32_t slots_per_bucket;
    uint32_t slot_shift;
    uint32_t row_capacity;
    uint64_t pitch;
    uint32_t level;
    uint32_t step;  // the input bucket
    uint32_t pass;
    uint32_t walk_shift, walk_pass_bits, walk_mask;
    uint32_t group_pairs;  // 142,207 in a bucket (tests take fewer)
    uint32_t parent_row_count;   // sorted rows holding the parents
    uint32_t parent_item_bytes;  // bytes of one parent item
    uint32_t* capacity_flag;     // or-ed with capacity_flag_rows when a row is full

    // Stored form only.
    const uint32_t* match_buffers;
    const uint32_t* pair_counts;
    const uint32_t* left_marks;
    const uint32_t* right_marks;
    const uint32_t* positions;  // per group: its first stored item of the step
    uint32_t offset;            // stored items of the earlier steps
};

// The parameters of table t's step at the key (both forms).
NextTableParams next_table_params(void* arena, unsigned t, unsigned step, unsigned pass, GPULayoutKey key);

// Run one pass with prepared parameters (tests shrink group_pairs).
cudaError_t run_find_pairs_and_generate_next_table(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned t,
                                                   const NextTableParams& p);
cudaError_t run_generate_next_table(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned t,
                                    const NextTableParams& p);

cudaError_t launch_cuda_plotter_find_pairs_and_generate_next_table(cudaStream_t stream, const GPUPlotterContext* ctx,
                                                                   void* arena, unsigned t, unsigned step,
                                                                   unsigned pass, GPULayoutKey key);
cudaError_t launch_cuda_plotter_generate_next_table(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                                    unsigned t, unsigned step, unsigned pass, int offset,
                                                    GPULayoutKey key);

}  // namespace gpu::plotter
