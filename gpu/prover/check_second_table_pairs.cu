// GPUProverCheckSecondTablePairs: one warp-sized block takes 32 candidate
// records at a time; every thread hashes one record and compares the digest
// with the bounds. Stores into the check word are plain: of several
// qualifying records, the index of one remains.

#include "gpu/prover/check_second_table_pairs.h"

#include <cstring>

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/check_table_pairs.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

template <uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_check_second_table_pairs(const ProverCheckSecondPairsParams p)
{
    check_table_pairs<Threads>(p, [&](uint32_t r, uint32_t pair[2]) {
        const SecondPairRecord record = p.records[r];
        // Pairs ordered by their larger x, then their smaller one.
        const uint32_t a_high = record.x[0] > record.x[1] ? record.x[0] : record.x[1];
        const uint32_t a_low = record.x[0] > record.x[1] ? record.x[1] : record.x[0];
        const uint32_t b_high = record.x[2] > record.x[3] ? record.x[2] : record.x[3];
        const uint32_t b_low = record.x[2] > record.x[3] ? record.x[3] : record.x[2];
        const bool a_lower = a_high < b_high || (a_high == b_high && a_low <= b_low);
        const bool take_a = (p.selector & 1) == 0 ? a_lower : !a_lower;
        pair[0] = take_a ? a_low : b_low;
        pair[1] = take_a ? a_high : b_high;
    });
}

ProverCheckSecondPairsParams prover_check_second_pairs_params(void* arena, uint32_t selector,
                                                              const uint8_t* challenge,
                                                              const uint8_t* check_hash_input,
                                                              const uint8_t* share_threshold,
                                                              const uint8_t* block_threshold, GPULayoutKey key)
{
    if (key.level() >= 11)
        throw EEE("B8239A3C");
    const ProverArenaLayout a = prover_arena_layout(key);
    char* base = static_cast<char*>(arena);

    ProverCheckSecondPairsParams p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base + second_check_work_counter_offset(key));
    p.records = reinterpret_cast<const SecondPairRecord*>(base + a.candidate_region);
    p.record_count = reinterpret_cast<const uint32_t*>(base + a.record_counters);
    p.passed_word = reinterpret_cast<uint32_t*>(base + a.check_word);
    p.found_word = reinterpret_cast<uint32_t*>(base + a.check_word) + 1;
    p.selector = selector;
    p.record_capacity = uint32_t(a.c);
    std::memcpy(p.challenge, challenge, 32);
    std::memcpy(p.check_hash_input, check_hash_input, 32);
    for (int i = 0; i < 8; ++i) {
        p.share_threshold[i] = share_threshold != nullptr ? load_be32(share_threshold, i) : 0;
        p.block_threshold[i] = block_threshold != nullptr ? load_be32(block_threshold, i) : 0;
    }
    return p;
}

cudaError_t launch_prover_check_second_pairs_kernel(cudaStream_t stream, const ProverCheckSecondPairsParams& params,
                                                    uint32_t blocks)
{
    return launch_kernel(cuda_check_second_table_pairs<check_second_pairs_threads>, dim3(blocks),
                         dim3(check_second_pairs_threads), 0, stream, params);
}

void launch_cuda_check_second_table_pairs(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                          uint32_t selector, const uint8_t* challenge,
                                          const uint8_t* check_hash_input, const uint8_t* share_threshold,
                                          const uint8_t* block_threshold, GPULayoutKey key)
{
    const ProverCheckSecondPairsParams params = prover_check_second_pairs_params(
        arena, selector, challenge, check_hash_input, share_threshold, block_threshold, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_check_second_pairs_kernel(stream, params, uint32_t(blocks));
}

}  // namespace gpu::prover
