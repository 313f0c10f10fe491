#pragma once

// The pairs of the sorted second table: every kBC match between entries of
// adjacent groups becomes one SecondPairRecord (the left entry's y and the
// four x values of both entries). At levels 9 and 10 the records are the
// candidates of the quality check, one after another in the candidate region;
// at levels 11 to 14 they go to the table area behind the second table's
// buckets, 160 records a row, for the third table's generator.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"

struct GPUProverContext;

namespace gpu::prover {

struct SecondPairRecord {
    uint32_t offset;  // y mod 15113 of the left entry
    uint32_t group;   // global kBC group of the left entry
    uint32_t x[4];    // left entry's x_L, x_R, then the right entry's
};
static_assert(sizeof(SecondPairRecord) == 24);

struct ProverSecondPairsParams {
    const uint4* items;                  // the table area, sorted second table
    const uint32_t* bucket_counts;
    const uint32_t* sub_bucket_starts;
    const uint32_t* sub_bucket_counts;
    SecondPairRecord* records;
    uint32_t* record_counter;            // the sub-bucket's own
    uint32_t* work_counter;
    uint32_t* overflow;                  // the run's overflow word
    uint32_t buckets;                    // B2, also the first record column
    uint32_t sub_shift;                  // log2 P2
    uint32_t group_shift;                // log2 G2
    uint32_t last_slot;                  // records of the sub-bucket - 1
    uint32_t last_index;                 // last 16-byte item of a column
    uint32_t item_row_stride;            // 240 * columns
    uint32_t record_column_shift;        // R
    uint32_t record_row_stride;          // 160 * columns
    uint32_t sub_bucket;                 // m
    uint32_t staged;
    uint32_t bucket_capacity;            // entries of a bucket column
};

inline constexpr uint32_t second_pairs_threads = 64;
inline constexpr uint32_t second_pairs_window = 192;

ProverSecondPairsParams prover_second_pairs_params(void* arena, uint32_t sub_bucket, GPULayoutKey key);

// Launches the plain-records instance (levels 9-10) or the strip one (11-14).
cudaError_t launch_prover_second_pairs_kernel(cudaStream_t stream, const ProverSecondPairsParams& params,
                                              bool strip_records, uint32_t blocks);

void launch_cuda_find_pairs_in_second_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                            uint32_t sub_bucket, GPULayoutKey key);

}  // namespace gpu::prover
