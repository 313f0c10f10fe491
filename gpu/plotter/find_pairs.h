#pragma once

// The pair-marking kernel of the stored tables: for every adjacent group pair
// of the sorted bucket it records the pairs in the pair's match buffer, their
// number in the pair counts, and which entries of either group take part in
// the left and right marks.

#include <cstdint>

#include "gpu/plotter/plotter_items.h"

namespace gpu::plotter {

// Entries per group the finder reads, pairs it keeps per group pair.
inline constexpr uint32_t find_pairs_group_capacity = 425;
inline constexpr uint32_t find_pairs_max_pairs = 1024;
static_assert(find_pairs_max_pairs * 4 == plotter_pair_list_bytes);
static_assert(find_pairs_group_capacity <= plotter_mark_words * 32);

struct FindPairsParams {
    uint32_t* work_counter;
    const uint8_t* sort_blocks;
    const uint32_t* row_counts;     // one row per group mode
    const uint32_t* group_records;  // group records mode
    uint32_t* match_buffers;        // 1,024 pair words per group pair
    uint32_t* pair_counts;
    uint32_t* left_marks;   // 14 words per group pair
    uint32_t* right_marks;  // 14 words per group pair
    uint32_t row_end;       // items per row: a row's items count back from here
    uint64_t pitch;
    uint32_t group_shift;   // row of group g = g >> group_shift
    uint32_t one_row_per_group;
    uint32_t group_pairs;   // 142,207 in a bucket
    uint32_t* capacity_flag;  // or-ed with capacity_flag_pairs past either capacity
};

// The parameters for table t's bucket at the key (only 32-byte items).
FindPairsParams find_pairs_params(void* arena, unsigned t, GPULayoutKey key);

cudaError_t run_find_pairs(cudaStream_t stream, const GPUPlotterContext* ctx, const FindPairsParams& p);

cudaError_t launch_cuda_plotter_find_pairs(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena, unsigned t,
                                           unsigned step, GPULayoutKey key);

}  // namespace gpu::plotter
