// The fourth table's generator and sort: blocks of 256 threads hash the
// third-table pair records with f4 in chunks of 256; blocks of 32 threads then
// order each bucket by the top 9 bits of the group and insertion-sort the
// short runs that leaves.

#include "gpu/prover/prover_fourth_table.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/device_blake3.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_bucket_loop.h"
#include "gpu/prover/prover_group_sort.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_third_pairs.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

template <uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_generate_fourth_table(const ProverFourthTableParams p)
{
    __shared__ uint32_t taken[2];  // alternate slots: one barrier a chunk
    const uint32_t t = threadIdx.x;
    const uint32_t count = within(*p.record_count, p.record_capacity);
    for (uint32_t slot = 0;; slot ^= 1) {
        if (t == 0)
            taken[slot] = atomicAdd(p.work_counter, Threads);
        __syncthreads();
        const uint32_t base = taken[slot];
        if (base >= count)
            break;
        const uint32_t r = base + t;
        if (r >= count)
            continue;
        const ThirdPairRecord record = p.records[r];
        const uint64_t y3 = uint64_t(record.group) * kbc_width + record.offset;
        const FxResult f4 = compute_fx<4>(y3, &record.x[0], &record.x[4]);
        const uint32_t group = uint32_t(f4.y / kbc_width);
        const uint32_t offset = uint32_t(f4.y - uint64_t(group) * kbc_width);
        const uint32_t bucket = group >> p.bucket_shift;
        uint32_t at;
        if (!take_slot(&p.bucket_counters[bucket], fourth_bucket_capacity, p.overflow, overflow_fourth_bucket, at))
            continue;
        ProverFourthItem& item = p.items[uint64_t(bucket) * fourth_bucket_capacity + at];
        item.group = group & p.group_mask;
        item.offset = offset;
        for (int i = 0; i < 4; ++i)
            item.meta[i] = f4.meta[i];
        for (int i = 0; i < 8; ++i)
            item.x[i] = bswap32(record.x[i]);
    }
}

template <uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_sort_fourth_table(const ProverFourthSortParams p)
{
    __shared__ GroupSortShared<512, fourth_bucket_capacity, 14> s;
    const uint32_t t = threadIdx.x;
    for_each_taken_bucket(p.work_counter, p.buckets, p.bucket_counts, fourth_bucket_capacity, [&](uint32_t i, uint32_t n) {
        ProverFourthItem* bucket = p.items + uint64_t(i) * fourth_bucket_capacity;
        sort_by_group<Threads, true>(
            s, n,
            [&](uint32_t k, uint32_t* words) {
                const uint32_t* item = reinterpret_cast<const uint32_t*>(&bucket[k]);
                for (int w = 0; w < 14; ++w)
                    words[w] = item[w];
            },
            [&](const uint32_t* words) { return (words[0] & p.group_mask) >> p.coarse_shift; });
        for (uint32_t q = t; q < n; q += Threads) {
            uint32_t* item = reinterpret_cast<uint32_t*>(&bucket[q]);
            for (int w = 0; w < 14; ++w)
                item[w] = s.words[w][q];
        }
    });
}

ProverFourthTableParams prover_fourth_table_params(void* arena, GPULayoutKey key)
{
    if (key.level() < 11 || !prover_level_supported(key.level()))
        throw EEE("2C906828");
    const ProverArenaLayout a = prover_arena_layout(key);
    const FourthTableShape s = fourth_table_shape(a.level);
    char* base = static_cast<char*>(arena);

    ProverFourthTableParams p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base + fourth_table_work_counter_offset(key, 0));
    p.records = reinterpret_cast<const ThirdPairRecord*>(base + a.candidate_region);
    p.items = reinterpret_cast<ProverFourthItem*>(base + a.bucket_storage);
    p.bucket_counters = reinterpret_cast<uint32_t*>(base + a.fourth_counters);
    p.record_count = reinterpret_cast<const uint32_t*>(base + third_pairs_record_counter_offset(key));
    p.bucket_shift = s.group_shift;
    p.group_mask = (1u << s.group_shift) - 1;
    p.record_capacity = third_pairs_last_record(a.level) + 1;
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    return p;
}

ProverFourthSortParams prover_fourth_sort_params(void* arena, GPULayoutKey key)
{
    if (key.level() < 11 || !prover_level_supported(key.level()))
        throw EEE("4402CEDA");
    const ProverArenaLayout a = prover_arena_layout(key);
    const FourthTableShape s = fourth_table_shape(a.level);
    char* base = static_cast<char*>(arena);

    ProverFourthSortParams p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base + fourth_table_work_counter_offset(key, 1));
    p.items = reinterpret_cast<ProverFourthItem*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.fourth_counters);
    p.buckets = s.buckets;
    p.group_mask = (1u << s.group_shift) - 1;
    p.coarse_shift = s.group_shift - 9;
    return p;
}

cudaError_t launch_prover_fourth_table_kernel(cudaStream_t stream, const ProverFourthTableParams& params,
                                              uint32_t blocks)
{
    return launch_kernel(cuda_generate_fourth_table<fourth_table_threads>, dim3(blocks), dim3(fourth_table_threads), 0,
                         stream, params);
}

cudaError_t launch_prover_fourth_sort_kernel(cudaStream_t stream, const ProverFourthSortParams& params, uint32_t blocks)
{
    return launch_kernel(cuda_sort_fourth_table<fourth_sort_threads>, dim3(blocks), dim3(fourth_sort_threads), 0,
                         stream, params);
}

void launch_cuda_generate_fourth_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                       GPULayoutKey key)
{
    const ProverFourthTableParams params = prover_fourth_table_params(arena, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_fourth_table_kernel(stream, params, uint32_t(blocks));
}

void launch_cuda_sort_fourth_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                   GPULayoutKey key)
{
    const ProverFourthSortParams params = prover_fourth_sort_params(arena, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_fourth_sort_kernel(stream, params, uint32_t(blocks));
}

}  // namespace gpu::prover
