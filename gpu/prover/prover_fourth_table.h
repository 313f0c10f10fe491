#pragma once

// The fourth table of levels 11 to 14, built in the second pass from the
// third-table pair records of both passes: f4 of every record, filed as a
// ProverFourthItem into a contiguous block of 164 items of its bucket; each
// bucket ordered by group; and the kBC pairs of the sorted table, at most 84
// FourthPairRecords in the result region, which the run reads back.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"
#include "gpu/prover/prover_third_pairs.h"

struct GPUProverContext;

namespace gpu::prover {

struct ProverFourthItem {
    uint32_t group;    // kBC group within the bucket
    uint32_t offset;   // y4 mod 15113
    uint32_t meta[4];  // f4 digest bits 70..101, 38..69, 134..165, 102..133
    uint32_t x[8];     // the record's x values, byte-swapped (big-endian)
};
static_assert(sizeof(ProverFourthItem) == 56);

struct FourthPairRecord {
    uint32_t group;     // global kBC group of the left entry
    uint32_t offset;    // y mod 15113 of the left entry
    uint32_t meta_left[4];
    uint32_t meta_right[4];
    uint32_t x_left[8];
    uint32_t x_right[8];
};
static_assert(sizeof(FourthPairRecord) == 104);

inline constexpr uint32_t fourth_bucket_capacity = 164;
inline constexpr uint32_t fourth_last_record = 83;

// The fourth table of a level: buckets of 2^shift groups.
struct FourthTableShape {
    uint32_t buckets;      // 1, 9, 139, 2222
    uint32_t group_shift;  // 25, 21, 17, 13
};
constexpr FourthTableShape fourth_table_shape(uint32_t level)
{
    switch (level) {
    case 11: return {1, 25};
    case 12: return {9, 21};
    case 13: return {139, 17};
    default: return {2222, 13};
    }
}

struct ProverFourthTableParams {
    uint32_t* work_counter;
    const ThirdPairRecord* records;
    ProverFourthItem* items;           // the table area
    uint32_t* bucket_counters;
    const uint32_t* record_count;      // the third-table pair finder's counter
    uint32_t* overflow;                // the run's overflow word
    uint32_t bucket_shift;
    uint32_t group_mask;
    uint32_t record_capacity;          // of the third-table pair records
};

struct ProverFourthSortParams {
    uint32_t* work_counter;
    ProverFourthItem* items;
    const uint32_t* bucket_counts;
    const void* unused;
    uint32_t buckets;
    uint32_t group_mask;
    uint32_t coarse_shift;             // bucket shift - 9: the top 9 bits of a group
};

struct ProverFourthPairsParams {
    const uint32_t* bucket_counts;
    uint32_t* record_counter;
    uint32_t* work_counter;
    const ProverFourthItem* items;
    FourthPairRecord* records;         // the result region
    uint32_t* overflow;                // the run's overflow word
    uint32_t buckets;
    uint32_t group_shift;
    uint32_t last_slot;                // 83
};

inline constexpr uint32_t fourth_table_threads = 256;
inline constexpr uint32_t fourth_sort_threads = 32;
inline constexpr uint32_t fourth_pairs_threads = 32;

// Each throws its EEE code below level 11: "2C906828", "4402CEDA", "016E8D51".
ProverFourthTableParams prover_fourth_table_params(void* arena, GPULayoutKey key);
ProverFourthSortParams prover_fourth_sort_params(void* arena, GPULayoutKey key);
ProverFourthPairsParams prover_fourth_pairs_params(void* arena, GPULayoutKey key);

cudaError_t launch_prover_fourth_table_kernel(cudaStream_t stream, const ProverFourthTableParams& params,
                                              uint32_t blocks);
cudaError_t launch_prover_fourth_sort_kernel(cudaStream_t stream, const ProverFourthSortParams& params,
                                             uint32_t blocks);
cudaError_t launch_prover_fourth_pairs_kernel(cudaStream_t stream, const ProverFourthPairsParams& params,
                                              uint32_t blocks);

void launch_cuda_generate_fourth_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                       GPULayoutKey key);
void launch_cuda_sort_fourth_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                   GPULayoutKey key);
void launch_cuda_find_pairs_in_fourth_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                            GPULayoutKey key);

}  // namespace gpu::prover
