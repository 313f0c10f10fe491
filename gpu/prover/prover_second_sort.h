#pragma once

// The two sorts of the second table. Stage 1 (only where a bucket's entry
// budget is 64 units or more) splits each bucket into P2 sub-buckets by the
// high bits of the group and moves it u2 columns up; stage 2 orders every
// sub-bucket (or whole bucket) by group in shared memory and writes it back
// into the bucket's own column from the last index down.
//
// ProverSecondItem (16 bytes): packed y (group within the bucket << 16 |
// y mod 15113), x of the left first-table entry, x of the right one, spare 0.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"

struct GPUProverContext;

namespace gpu::prover {

struct ProverSecondSortStage1Params {
    uint32_t* work_counter;
    uint4* items;
    const uint32_t* bucket_counts;   // from the pass's first bucket on
    uint32_t* sub_bucket_counts;     // 2^sub_shift words per bucket, same offset
    uint32_t* sub_bucket_starts;
    const void* unused;
    uint32_t work_items;             // u2
    uint32_t first_column;           // m * u2
    uint32_t sub_buckets;            // P2
    uint32_t row_stride;             // 240 * columns
    uint32_t key_shift;              // 16 + log2(G2 / P2)
    uint32_t last_slot;              // bucket capacity - 1
    uint32_t sub_shift;              // log2 P2
};

struct ProverSecondSortStage2Params {
    uint32_t* work_counter;
    uint4* items;
    const uint32_t* bucket_counts;       // without stage 1
    const uint32_t* sub_bucket_counts;   // after stage 1
    const uint32_t* sub_bucket_starts;
    uint32_t* overflow;                  // the run's overflow word
    uint32_t work_items;                 // u2 * P2
    uint32_t sub_shift;
    uint32_t output_column;              // m * u2
    uint32_t input_offset;               // u2
    uint32_t row_stride;
    uint32_t last_index;                 // last 16-byte item of a column
    uint32_t staged;
    uint32_t bucket_capacity;            // of an unsplit bucket
};

inline constexpr uint32_t second_sort_stage1_threads = 512;
inline constexpr uint32_t second_sort_max_sub_buckets = 32;

// Throws EEE "9468C057" when the buckets are too small to split.
ProverSecondSortStage1Params prover_second_sort_stage1_params(void* arena, uint32_t pass, GPULayoutKey key);
ProverSecondSortStage2Params prover_second_sort_stage2_params(void* arena, uint32_t pass, GPULayoutKey key);

cudaError_t launch_prover_second_sort_stage1_kernel(cudaStream_t stream, const ProverSecondSortStage1Params& params,
                                                    uint32_t blocks);
// The instance for (K, G) of the key; throws the empty cell's EEE code.
cudaError_t launch_prover_second_sort_stage2_kernel(cudaStream_t stream, const ProverSecondSortStage2Params& params,
                                                    GPULayoutKey key, uint32_t blocks);

void launch_cuda_prover_sort_second_table_stage_1(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                                  uint32_t pass, GPULayoutKey key);
void launch_cuda_sort_second_table_stage_2(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                           uint32_t pass, GPULayoutKey key);

}  // namespace gpu::prover
