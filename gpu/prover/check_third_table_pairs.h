#pragma once

// The quality check of the candidates of levels 11 to 14 (the third-table
// pair records, eight x values each): the challenge's two low bits pick one
// of the record's four x pairs in canonical order (bit 1 the half, bit 0 the
// pair in it); that pair is hashed with the challenge and then with the
// signage-point value, and the digest is compared with the share and block
// thresholds. The check word's high half receives 0x80000000 | index of a
// record that makes a share, its low half 1 when a record makes a block.

#include <cstdint>

#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"
#include "gpu/prover/prover_third_pairs.h"

struct GPUProverContext;

namespace gpu::prover {

struct ProverCheckThirdPairsParams {
    uint32_t* work_counter;
    const ThirdPairRecord* records;
    const uint32_t* record_count;    // the third-table pair finder's record counter
    uint32_t* passed_word;           // low half of the check word
    uint32_t* found_word;            // high half
    uint32_t selector;               // bits 0 and 1
    uint8_t challenge[32];
    uint8_t check_hash_input[32];
    uint32_t share_threshold[8];     // big-endian words, most significant first; zero when absent
    uint32_t block_threshold[8];
    uint32_t record_capacity;        // records the pair finder has room for
};

inline constexpr uint32_t check_third_pairs_threads = 32;

// The pair the selector picks from a record's eight x values: {smaller, larger}.
__host__ __device__ inline void third_record_pair(const uint32_t x[8], uint32_t selector, uint32_t out[2])
{
    // Each x pair as (larger, smaller); inside each half the lower pair first.
    uint32_t hi[4], lo[4];
    for (int i = 0; i < 4; ++i) {
        hi[i] = x[2 * i] > x[2 * i + 1] ? x[2 * i] : x[2 * i + 1];
        lo[i] = x[2 * i] > x[2 * i + 1] ? x[2 * i + 1] : x[2 * i];
    }
    auto below = [&](int a, int b) { return hi[a] < hi[b] || (hi[a] == hi[b] && lo[a] < lo[b]); };
    // Pair indices in canonical order: lower and higher pair of each half.
    int left_low = 0, left_high = 1, right_low = 2, right_high = 3;
    if (below(1, 0))
        left_low = 1, left_high = 0;
    if (below(3, 2))
        right_low = 3, right_high = 2;
    // The right half comes first only when strictly lower: its higher pair
    // decides, then its lower pair.
    const bool right_first = below(right_high, left_high) ||
                             (hi[right_high] == hi[left_high] && lo[right_high] == lo[left_high] &&
                              below(right_low, left_low));
    const int order[4] = {right_first ? right_low : left_low, right_first ? right_high : left_high,
                          right_first ? left_low : right_low, right_first ? left_high : right_high};
    const int chosen = order[selector & 3];
    out[0] = lo[chosen];
    out[1] = hi[chosen];
}

// Throws EEE "DC1C6265" at levels 9 and 10 (their candidates are second-table pairs).
ProverCheckThirdPairsParams prover_check_third_pairs_params(void* arena, uint32_t selector, const uint8_t* challenge,
                                                            const uint8_t* check_hash_input,
                                                            const uint8_t* share_threshold,
                                                            const uint8_t* block_threshold, GPULayoutKey key);

cudaError_t launch_prover_check_third_pairs_kernel(cudaStream_t stream, const ProverCheckThirdPairsParams& params,
                                                   uint32_t blocks);

void launch_cuda_check_third_table_pairs(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                         uint32_t selector, const uint8_t* challenge, const uint8_t* check_hash_input,
                                         const uint8_t* share_threshold, const uint8_t* block_threshold,
                                         GPULayoutKey key);

}  // namespace gpu::prover
