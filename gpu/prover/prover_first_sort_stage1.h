#pragma once

// The first of the two sorts of the first-table buckets: every bucket is split
// into d sub-buckets by the high bits of its items' group within the bucket
// (one most-significant-digit pass) and moved r columns up, where the second
// stage finds it. Runs in passes of r buckets, from the last pass down, so a
// pass only overwrites columns that earlier passes have already read.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"

struct GPUProverContext;

namespace gpu::prover {

inline constexpr uint32_t first_sort_stage1_threads = 512;
inline constexpr uint32_t first_sort_max_sub_buckets = 16;

struct ProverFirstSortStage1Params {
    uint32_t* work_counter;           // the pass's own counter
    uint2* items;                     // the table area
    const uint32_t* bucket_counts;    // from bucket first_bucket on
    uint32_t* sub_bucket_counts;      // (bucket, sub-bucket), from first_bucket * d on
    uint32_t* sub_bucket_starts;      // exclusive prefix sums, same indexing
    uint32_t buckets;                 // r: buckets of the pass, also the column shift
    uint32_t sub_buckets;             // d
    uint32_t sub_bucket_shift;        // log2 of the groups per sub-bucket
    uint32_t last_slot;               // A - 1
    uint32_t item_mask;               // group within the sub-bucket and offset
    uint32_t sub_bucket_capacity;     // A
    uint32_t sub_bucket_bits;         // log2(d)
    uint32_t row_stride;
    uint32_t first_bucket;
    uint32_t bucket_capacity;         // of a generated bucket
    uint32_t* overflow;               // the run's overflow word
};

// The record of pass `pass` for the key. Throws EEE "C9EF0FFE" for a level
// outside 9..14 or fewer than 2 sub-buckets, "A0B3662C" for more than 16.
ProverFirstSortStage1Params prover_first_sort_stage1_params(void* arena, uint32_t pass, GPULayoutKey key);

// Launches the kernel with `blocks` blocks of 512 threads; the launch's error.
cudaError_t launch_prover_first_sort_stage1_kernel(cudaStream_t stream, const ProverFirstSortStage1Params& params,
                                                   uint32_t blocks);

void launch_cuda_prover_sort_first_table_stage_1(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                                 uint32_t pass, GPULayoutKey key);

}  // namespace gpu::prover
