// The third-table pair finder: 64 threads slide a window of 192 entries over
// a bucket and on into the next one.

#include "gpu/prover/prover_third_pairs.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_pair_window.h"
#include "gpu/prover/prover_bucket_loop.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

template <bool Strip, uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_find_pairs_in_third_table(const ProverThirdPairsParams p)
{
    __shared__ PairWindow<3 * Threads, 4> w;
    for_each_taken_bucket(p.work_counter, p.buckets, p.bucket_counts, p.bucket_capacity, [&](uint32_t i, uint32_t n) {
        const uint32_t next = i + 1 < p.buckets ? within(p.bucket_counts[i + 1], p.bucket_capacity) : 0;
        auto load = [&](uint32_t s, uint32_t j) {
            uint32_t column = i, position = j;
            if (j >= n) {
                column = i + 1;
                position = j - n;
                if (position >= next) {
                    w.set_empty(s);
                    return;
                }
            }
            const ProverThirdItem item = Strip ? p.items[strip160_index(position, column, p.item_row_stride)]
                                               : p.items[uint64_t(column) * p.bucket_capacity + position];
            w.set(s, item.group + (column << p.group_shift), item.offset);
            for (uint32_t k = 0; k < 4; ++k)
                w.payload[k][s] = item.x[k];
        };
        auto emit = [&](uint32_t left, uint32_t right) {
            uint32_t r;
            if (!take_slot(p.record_counter, p.last_slot + 1, p.overflow, overflow_third_records, r))
                return;
            ThirdPairRecord& out = p.records[r];
            out.offset = w.offset[left];
            out.group = w.group[left];
            for (uint32_t k = 0; k < 4; ++k) {
                out.x[k] = w.payload[k][left];
                out.x[4 + k] = w.payload[k][right];
            }
        };
        find_window_pairs<Threads>(w, 0, n, p.overflow, overflow_third_window, load, emit);
    });
}

ProverThirdPairsParams prover_third_pairs_params(void* arena, GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    const ThirdTableShape s = third_table_shape(key);
    char* base = static_cast<char*>(arena);

    ProverThirdPairsParams p{};
    p.items = reinterpret_cast<const ProverThirdItem*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.third_counters);
    p.records = reinterpret_cast<ThirdPairRecord*>(base + (s.strip ? a.candidate_region : a.result_region));
    p.record_counter = reinterpret_cast<uint32_t*>(base + third_pairs_record_counter_offset(key));
    p.work_counter = reinterpret_cast<uint32_t*>(base + third_pairs_work_counter_offset(key));
    p.buckets = s.buckets;
    p.group_shift = exact_log2(s.groups_per_bucket);
    p.last_slot = third_pairs_last_record(a.level);
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    p.item_row_stride = uint32_t(record_row_items * a.column_count);
    p.bucket_capacity = s.capacity;
    return p;
}

cudaError_t launch_prover_third_pairs_kernel(cudaStream_t stream, const ProverThirdPairsParams& params, bool strip,
                                             uint32_t blocks)
{
    if (strip)
        return launch_kernel(cuda_find_pairs_in_third_table<true, third_pairs_threads>, dim3(blocks),
                             dim3(third_pairs_threads), 0, stream, params);
    return launch_kernel(cuda_find_pairs_in_third_table<false, third_pairs_threads>, dim3(blocks),
                         dim3(third_pairs_threads), 0, stream, params);
}

void launch_cuda_find_pairs_in_third_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                           GPULayoutKey key)
{
    const ProverThirdPairsParams params = prover_third_pairs_params(arena, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_third_pairs_kernel(stream, params, key.level() >= 11, uint32_t(blocks));
}

}  // namespace gpu::prover
