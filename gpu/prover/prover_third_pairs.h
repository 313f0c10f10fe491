#pragma once

// The pairs of the sorted third table: every kBC match between entries of
// adjacent groups becomes one ThirdPairRecord with the left entry's y and the
// eight x values of both entries. At levels 9 and 10 the records are the
// results of the run (at most 60, in the result region); at levels 11 to 14
// they are the candidates of the check and the fourth table's inputs, one
// after another in the candidate region.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"
#include "gpu/prover/prover_third_table.h"

struct GPUProverContext;

namespace gpu::prover {

struct ThirdPairRecord {
    uint32_t offset;  // y mod 15113 of the left entry
    uint32_t group;   // global kBC group of the left entry
    uint32_t x[8];    // the left entry's four x values, then the right entry's
};
static_assert(sizeof(ThirdPairRecord) == 40);

struct ProverThirdPairsParams {
    const ProverThirdItem* items;    // the table area, sorted third table
    const uint32_t* bucket_counts;   // the third-table bucket counters
    ThirdPairRecord* records;
    uint32_t* record_counter;        // kept across both passes
    uint32_t* work_counter;
    uint32_t* overflow;              // the run's overflow word
    uint32_t buckets;                // B3
    uint32_t group_shift;            // log2 G3
    uint32_t last_slot;
    uint32_t item_row_stride;        // 160 * columns (strip instance)
    uint32_t bucket_capacity;        // E3 (contiguous instance)
};

inline constexpr uint32_t third_pairs_threads = 64;

// The last record slot: 59 at levels 9-10 (the result records), the
// candidate capacity less one at levels 11-14.
constexpr uint32_t third_pairs_last_record(uint32_t level)
{
    return level <= 10 ? 59 : prover_level_constants(level).candidate_capacity - 1;
}

ProverThirdPairsParams prover_third_pairs_params(void* arena, GPULayoutKey key);

// The strip instance (levels 11-14) or the contiguous one (levels 9-10).
cudaError_t launch_prover_third_pairs_kernel(cudaStream_t stream, const ProverThirdPairsParams& params, bool strip,
                                             uint32_t blocks);

void launch_cuda_find_pairs_in_third_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                           GPULayoutKey key);

}  // namespace gpu::prover
