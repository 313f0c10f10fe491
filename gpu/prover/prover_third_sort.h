#pragma once

// The two sorts of the third table. Stage 1 (levels 11-14, only where a
// bucket's entry budget is 16 units or more) splits each bucket into at most 8
// sub-buckets by the high bits of the group and moves it u3 columns up; stage
// 2 orders every sub-bucket (or whole bucket) by group in shared memory and
// writes it back in ascending order, from position 0 of the bucket's column
// (or of its contiguous block at levels 9 and 10).

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"
#include "gpu/prover/prover_third_table.h"

struct GPUProverContext;

namespace gpu::prover {

struct ProverThirdSortStage1Params {
    uint32_t* work_counter;
    ProverThirdItem* items;
    const uint32_t* bucket_counts;   // from the pass's first bucket on
    uint32_t* sub_bucket_counts;     // 2^sub_shift words per bucket, same offset
    uint32_t* sub_bucket_starts;
    const void* unused;
    uint32_t work_items;             // u3
    uint32_t first_column;           // m * u3
    uint32_t sub_buckets;            // P3
    uint32_t row_stride;             // 160 * columns
    uint32_t key_shift;              // log2(G3 / P3)
    uint32_t unused_word;
    uint32_t last_slot;              // E3 - 1
    uint32_t sub_shift;              // log2 P3
};

struct ProverThirdSortStage2Params {
    uint32_t* work_counter;
    ProverThirdItem* items;
    const uint32_t* bucket_counts;       // without stage 1
    const uint32_t* sub_bucket_counts;   // after stage 1
    const uint32_t* sub_bucket_starts;
    uint32_t* overflow;                  // the run's overflow word
    uint32_t work_items;                 // u3 * P3
    uint32_t sub_shift;
    uint32_t output_column;              // m * u3
    uint32_t input_offset;               // u3
    uint32_t row_stride;                 // 160 * columns
    uint32_t bucket_capacity;            // E3 (contiguous blocks)
    uint32_t staged;
};

inline constexpr uint32_t third_sort_stage1_threads = 32;
inline constexpr uint32_t third_sort_max_sub_buckets = 8;
inline constexpr uint32_t third_sort_stage2_threads = 64;

// Throws EEE "55DE560E" at levels 9-10 or without a split, "790E6D6C" for more
// than 8 sub-buckets.
ProverThirdSortStage1Params prover_third_sort_stage1_params(void* arena, uint32_t pass, GPULayoutKey key);
ProverThirdSortStage2Params prover_third_sort_stage2_params(void* arena, uint32_t pass, GPULayoutKey key);

cudaError_t launch_prover_third_sort_stage1_kernel(cudaStream_t stream, const ProverThirdSortStage1Params& params,
                                                   uint32_t blocks);
// The instance for (K3, G3 / P3) of the key; throws the row's EEE code when none fits.
cudaError_t launch_prover_third_sort_stage2_kernel(cudaStream_t stream, const ProverThirdSortStage2Params& params,
                                                   GPULayoutKey key, uint32_t blocks);

void launch_cuda_prover_sort_third_table_stage_1(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                                 uint32_t pass, GPULayoutKey key);
void launch_cuda_sort_third_table_stage_2(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                          uint32_t pass, GPULayoutKey key);

}  // namespace gpu::prover
