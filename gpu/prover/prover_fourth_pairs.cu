// The fourth-table pair finder: 32 threads slide a window of 160 entries
// over a bucket and on into the next one; each match writes both entries'
// metadata and x values.

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_fourth_table.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_pair_window.h"
#include "gpu/prover/prover_bucket_loop.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

template <uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_find_pairs_in_fourth_table(const ProverFourthPairsParams p)
{
    __shared__ PairWindow<5 * Threads, 12> w;  // payload: four metadata words, eight x
    for_each_taken_bucket(p.work_counter, p.buckets, p.bucket_counts, fourth_bucket_capacity, [&](uint32_t i, uint32_t n) {
        const uint32_t next = i + 1 < p.buckets ? within(p.bucket_counts[i + 1], fourth_bucket_capacity) : 0;
        auto load = [&](uint32_t s, uint32_t j) {
            uint32_t bucket = i, position = j;
            if (j >= n) {
                bucket = i + 1;
                position = j - n;
                if (position >= next) {
                    w.set_empty(s);
                    return;
                }
            }
            const ProverFourthItem& item = p.items[uint64_t(bucket) * fourth_bucket_capacity + position];
            w.set(s, item.group + (bucket << p.group_shift), item.offset);
            for (uint32_t k = 0; k < 4; ++k)
                w.payload[k][s] = item.meta[k];
            for (uint32_t k = 0; k < 8; ++k)
                w.payload[4 + k][s] = item.x[k];
        };
        auto emit = [&](uint32_t left, uint32_t right) {
            uint32_t r;
            if (!take_slot(p.record_counter, p.last_slot + 1, p.overflow, overflow_results, r))
                return;
            FourthPairRecord& out = p.records[r];
            out.group = w.group[left];
            out.offset = w.offset[left];
            for (uint32_t k = 0; k < 4; ++k) {
                out.meta_left[k] = w.payload[k][left];
                out.meta_right[k] = w.payload[k][right];
            }
            for (uint32_t k = 0; k < 8; ++k) {
                out.x_left[k] = w.payload[4 + k][left];
                out.x_right[k] = w.payload[4 + k][right];
            }
        };
        find_window_pairs<Threads>(w, 0, n, p.overflow, overflow_fourth_window, load, emit);
    });
}

ProverFourthPairsParams prover_fourth_pairs_params(void* arena, GPULayoutKey key)
{
    if (key.level() < 11 || !prover_level_supported(key.level()))
        throw EEE("016E8D51");
    const ProverArenaLayout a = prover_arena_layout(key);
    const FourthTableShape s = fourth_table_shape(a.level);
    char* base = static_cast<char*>(arena);

    ProverFourthPairsParams p{};
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.fourth_counters);
    p.record_counter = reinterpret_cast<uint32_t*>(base + fourth_pairs_record_counter_offset(key));
    p.work_counter = reinterpret_cast<uint32_t*>(base + fourth_table_work_counter_offset(key, 2));
    p.items = reinterpret_cast<const ProverFourthItem*>(base + a.bucket_storage);
    p.records = reinterpret_cast<FourthPairRecord*>(base + a.result_region);
    p.buckets = s.buckets;
    p.group_shift = s.group_shift;
    p.last_slot = fourth_last_record;
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    return p;
}

cudaError_t launch_prover_fourth_pairs_kernel(cudaStream_t stream, const ProverFourthPairsParams& params,
                                              uint32_t blocks)
{
    return launch_kernel(cuda_find_pairs_in_fourth_table<fourth_pairs_threads>, dim3(blocks),
                         dim3(fourth_pairs_threads), 0, stream, params);
}

void launch_cuda_find_pairs_in_fourth_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                            GPULayoutKey key)
{
    const ProverFourthPairsParams params = prover_fourth_pairs_params(arena, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_fourth_pairs_kernel(stream, params, uint32_t(blocks));
}

}  // namespace gpu::prover
