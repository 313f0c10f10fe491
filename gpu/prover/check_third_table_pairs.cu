// GPUProverCheckThirdTablePairs: one warp-sized block takes 32 candidate
// records at a time; every thread picks its record's x pair, hashes it and
// compares the digest with the bounds. Stores into the check word are plain:
// of several qualifying records, the index of one remains.

#include "gpu/prover/check_third_table_pairs.h"

#include <cstring>

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/check_table_pairs.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

template <uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_check_third_table_pairs(const ProverCheckThirdPairsParams p)
{
    check_table_pairs<Threads>(p, [&](uint32_t r, uint32_t pair[2]) {
        third_record_pair(p.records[r].x, p.selector, pair);
    });
}

ProverCheckThirdPairsParams prover_check_third_pairs_params(void* arena, uint32_t selector, const uint8_t* challenge,
                                                            const uint8_t* check_hash_input,
                                                            const uint8_t* share_threshold,
                                                            const uint8_t* block_threshold, GPULayoutKey key)
{
    if (key.level() < 11)
        throw EEE("DC1C6265");
    const ProverArenaLayout a = prover_arena_layout(key);
    char* base = static_cast<char*>(arena);

    ProverCheckThirdPairsParams p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base + third_check_work_counter_offset(key));
    p.records = reinterpret_cast<const ThirdPairRecord*>(base + a.candidate_region);
    p.record_count = reinterpret_cast<const uint32_t*>(base + third_pairs_record_counter_offset(key));
    p.passed_word = reinterpret_cast<uint32_t*>(base + a.check_word);
    p.found_word = reinterpret_cast<uint32_t*>(base + a.check_word) + 1;
    p.selector = selector;
    p.record_capacity = third_pairs_last_record(a.level) + 1;
    std::memcpy(p.challenge, challenge, 32);
    std::memcpy(p.check_hash_input, check_hash_input, 32);
    for (int i = 0; i < 8; ++i) {
        p.share_threshold[i] = share_threshold != nullptr ? load_be32(share_threshold, i) : 0;
        p.block_threshold[i] = block_threshold != nullptr ? load_be32(block_threshold, i) : 0;
    }
    return p;
}

cudaError_t launch_prover_check_third_pairs_kernel(cudaStream_t stream, const ProverCheckThirdPairsParams& params,
                                                   uint32_t blocks)
{
    return launch_kernel(cuda_check_third_table_pairs<check_third_pairs_threads>, dim3(blocks),
                         dim3(check_third_pairs_threads), 0, stream, params);
}

void launch_cuda_check_third_table_pairs(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                         uint32_t selector, const uint8_t* challenge, const uint8_t* check_hash_input,
                                         const uint8_t* share_threshold, const uint8_t* block_threshold,
                                         GPULayoutKey key)
{
    const ProverCheckThirdPairsParams params = prover_check_third_pairs_params(
        arena, selector, challenge, check_hash_input, share_threshold, block_threshold, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_check_third_pairs_kernel(stream, params, uint32_t(blocks));
}

}  // namespace gpu::prover
