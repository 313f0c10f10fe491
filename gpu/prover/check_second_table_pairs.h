#pragma once

// The quality check of the candidates of levels 9 and 10 (the second-table
// pair records): each record's x pair that the challenge selects is hashed
// with the challenge and then with the signage-point value, and the digest is
// compared with the share and block thresholds. The check word's high half
// receives 0x80000000 | index of a record that makes a share, its low half 1
// when a record makes a block.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"
#include "gpu/prover/prover_second_pairs.h"

struct GPUProverContext;

namespace gpu::prover {

struct ProverCheckSecondPairsParams {
    uint32_t* work_counter;
    const SecondPairRecord* records;
    const uint32_t* record_count;    // the pair finder's record counter
    uint32_t* passed_word;           // low half of the check word
    uint32_t* found_word;            // high half
    uint32_t selector;               // bit 0: the lower (0) or higher (1) x pair
    uint8_t challenge[32];
    uint8_t check_hash_input[32];
    uint32_t share_threshold[8];     // big-endian words, most significant first; zero when absent
    uint32_t block_threshold[8];
    uint32_t record_capacity;        // records the pair finder has room for
};

inline constexpr uint32_t check_second_pairs_threads = 32;

// Throws EEE "B8239A3C" at levels 11 to 14 (their candidates are third-table pairs).
ProverCheckSecondPairsParams prover_check_second_pairs_params(void* arena, uint32_t selector,
                                                              const uint8_t* challenge,
                                                              const uint8_t* check_hash_input,
                                                              const uint8_t* share_threshold,
                                                              const uint8_t* block_threshold, GPULayoutKey key);

cudaError_t launch_prover_check_second_pairs_kernel(cudaStream_t stream, const ProverCheckSecondPairsParams& params,
                                                    uint32_t blocks);

void launch_cuda_check_second_table_pairs(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                          uint32_t selector, const uint8_t* challenge,
                                          const uint8_t* check_hash_input, const uint8_t* share_threshold,
                                          const uint8_t* block_threshold, GPULayoutKey key);

}  // namespace gpu::prover
