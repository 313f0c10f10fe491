#pragma once

// The pairs of the regenerated first table and the second table they make: for
// every adjacent pair of kBC groups inside a requested range the shared device
// pair finder lists the matches, and each match becomes a second-table entry
// {group within its bucket << 16 | y mod 15113, x_L, x_R, 0} with y = f2,
// appended to the second-table bucket of its group (positions 0, 1, 2, ... of
// the bucket's column, 16-byte items), while the sorted first table is still
// read from the columns' tops.
//
// The first table's combined group index puts range k at k * (C / ranges), as
// the generator stores it: h + 1 groups per range (the range's own h and the
// group after it, the right partner of its last group). Left groups 0..h-1 of
// every range are matched; pass p of F1 takes slice p of every bucket's groups.

#include <cstdint>

#include "gpu/context_open_constants.h"
#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"
#include "gpu/prover/prover_first_table.h"

struct GPUProverContext;

namespace gpu::prover {

struct ProverSecondTableParams {
    uint32_t* work_counter;           // the pass's own counter
    const uint2* first_items;         // the table area, sorted first table
    const uint32_t* group_records;    // count << 16 | start per combined group (when grouped)
    const uint32_t* first_counts;     // per first-table bucket (one group each when not grouped)
    uint4* second_items;              // the table area as 16-byte items
    uint32_t* second_counts;          // one fill count per second-table bucket
    uint32_t range_start[first_table_max_ranges];  // global group of each range's first group
    uint32_t ranges;
    uint32_t range_stride;            // C / ranges
    uint32_t range_groups;            // h: left groups matched per range
    uint32_t total_groups;            // C
    uint32_t group_shift;             // combined group >> shift = first-table column
    uint32_t grouped;                 // group records exist (more than one group a bucket)
    uint32_t last_index;              // last 8-byte item of a column
    uint32_t first_row_stride;        // 480 * columns
    uint32_t second_row_stride;       // 240 * columns
    uint32_t row_shift;               // log2 G2: group >> row_shift = second-table bucket
    uint32_t row_mask;                // G2 - 1
    uint32_t last_slot;               // capacity of a second-table bucket - 1
    uint32_t pass;
    uint32_t work_shift;              // log2 of the groups of one slice
    uint32_t pass_shift;              // log2 F1
    uint32_t work_mask;
    uint32_t* overflow;               // the run's overflow word
};

// The record of pass `pass` for the half's range indices. Throws EEE
// "2EA54C87" when the range count is not the level's (2 or 4).
ProverSecondTableParams prover_second_table_params(const uint16_t* range_indices, uint32_t range_count, void* arena,
                                                   uint32_t pass, GPULayoutKey key);

// Launches the level's instance with `blocks` blocks.
cudaError_t launch_prover_second_table_kernel(cudaStream_t stream, const ProverSecondTableParams& params,
                                              uint32_t level, uint32_t blocks);

void launch_cuda_prover_find_pairs_in_first_table_and_generate_second_table(
    cudaStream_t stream, const GPUProverContext* context, const uint16_t* range_indices, uint32_t range_count,
    void* arena, uint32_t pass, GPULayoutKey key);

}  // namespace gpu::prover
