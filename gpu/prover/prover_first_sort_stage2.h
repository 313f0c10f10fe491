#pragma once

// The second stage of the first-table sort: every work item (a bucket, or one
// stage-1 sub-bucket of it) is ordered by kBC group in shared memory and
// written back from the column's last index downward, group 0 first; one
// descriptor per group (count << 16 | start) tells the first-table pair finder
// where the group's entries are.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"

struct GPUProverContext;

namespace gpu::prover {

struct ProverFirstSortStage2Params {
    uint32_t* work_counter;              // the pass's own counter
    uint2* items;                        // the table area (ProverFirstItem)
    const uint32_t* bucket_counts;       // per work item when stage 1 did not run
    const uint32_t* sub_bucket_counts;   // from stage 1
    const uint32_t* sub_bucket_starts;   // from stage 1
    uint32_t* descriptors;               // D per work item
    const void* unused;
    uint32_t work_items;
    uint32_t groups;                     // D: groups and descriptors per work item
    uint32_t sub_shift;                  // log2 P1
    uint32_t sub_mask;                   // P1 - 1
    uint32_t input_column;
    uint32_t output_column;
    uint32_t sub_capacity;               // F: spacing of stage 1's sub-buckets
    uint32_t descriptor_shift;           // log2 D
    uint32_t last_index;                 // last item of a column
    uint32_t row_stride;
    uint32_t staged;                     // stage 1 ran
};

// The record of pass `pass`. Throws EEE "C9EF0FFE" when every bucket is one
// group (nothing to sort) or the level is outside 9..14.
ProverFirstSortStage2Params prover_first_sort_stage2_params(void* arena, uint32_t pass, GPULayoutKey key);

// S = N1 / B1 / P1, the entry budget of a work item that picks the instance.
uint32_t prover_first_sort_stage2_ratio(GPULayoutKey key);

// Launches the instance for `ratio` with `blocks` blocks; an unknown ratio
// launches nothing and gives cudaErrorInvalidConfiguration.
cudaError_t launch_prover_first_sort_stage2_kernel(cudaStream_t stream, const ProverFirstSortStage2Params& params,
                                                   uint32_t ratio, uint32_t blocks);

void launch_cuda_prover_sort_first_table_stage_2(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                                 uint32_t pass, GPULayoutKey key);

}  // namespace gpu::prover
