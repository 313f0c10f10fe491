// The third table's sorts: a 32-thread split into at most 8 sub-buckets, then
// a counting sort by group per sub-bucket (with an insertion sort of each
// counter's range where the groups outnumber the 512 counters).

#include "gpu/prover/prover_third_sort.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_group_sort.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

template <uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_prover_sort_third_table_stage_1(const ProverThirdSortStage1Params p)
{
    __shared__ uint32_t counters[third_sort_max_sub_buckets];
    __shared__ uint32_t counts[third_sort_max_sub_buckets];
    __shared__ uint32_t taken[2];  // alternate slots: one barrier a work item

    const uint32_t t = threadIdx.x;
    const uint32_t sub_buckets = p.sub_buckets < third_sort_max_sub_buckets ? p.sub_buckets : third_sort_max_sub_buckets;
    for (uint32_t slot = 0;; slot ^= 1) {
        if (t == 0)
            taken[slot] = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t i = taken[slot];
        if (i >= p.work_items)
            break;
        const uint32_t n = within(p.bucket_counts[i], p.last_slot + 1);
        if (n == 0) {
            if (t < sub_buckets)
                p.sub_bucket_counts[(i << p.sub_shift) + t] = p.sub_bucket_starts[(i << p.sub_shift) + t] = 0;
            continue;
        }
        const uint32_t source = i + p.first_column;
        const uint32_t target = source + p.work_items;
        if (t < sub_buckets)
            counters[t] = 0;
        __syncthreads();
        for (uint32_t k = t; k < n; k += Threads) {
            const uint32_t group = p.items[strip160_index(k, source, p.row_stride)].group;
            atomicAdd(&counters[(group >> p.key_shift) & (sub_buckets - 1)], 1u);
        }
        __syncthreads();
        if (t < sub_buckets)
            counts[t] = counters[t];
        __syncthreads();
        if (t == 0) {
            uint32_t running = 0;
            for (uint32_t s = 0; s < sub_buckets; ++s) {
                counters[s] = running;
                running += counts[s];
            }
        }
        __syncthreads();
        for (uint32_t k = t; k < n; k += Threads) {
            const ProverThirdItem item = p.items[strip160_index(k, source, p.row_stride)];
            const uint32_t position = atomicAdd(&counters[(item.group >> p.key_shift) & (sub_buckets - 1)], 1u);
            p.items[strip160_index(position, target, p.row_stride)] = item;
        }
        __syncthreads();
        if (t < sub_buckets) {
            const uint32_t word = (i << p.sub_shift) + t;
            p.sub_bucket_counts[word] = counts[t];
            p.sub_bucket_starts[word] = counters[t] - counts[t];
        }
    }
}

template <bool Strip, uint32_t G, uint32_t C, uint32_t B>
__global__ void __launch_bounds__(B) cuda_sort_third_table_stage_2(const ProverThirdSortStage2Params p)
{
    constexpr uint32_t counters = G <= 512 ? G : 512;
    constexpr uint32_t coarse_shift = G <= 512 ? 0 : group_sort_log2(G) - 9;
    __shared__ GroupSortShared<counters, C, 6> s;
    __shared__ uint32_t taken[2];  // alternate slots: one barrier a work item

    const uint32_t t = threadIdx.x;
    for (uint32_t slot = 0;; slot ^= 1) {
        if (t == 0)
            taken[slot] = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t w = taken[slot];
        if (w >= p.work_items)
            break;
        uint32_t column, input, n, start;
        if (p.staged) {
            column = (w >> p.sub_shift) + p.output_column;
            n = p.sub_bucket_counts[w];
            start = p.sub_bucket_starts[w];
            input = column + p.input_offset;
        } else {
            column = w + p.output_column;
            n = within(p.bucket_counts[w], p.bucket_capacity);
            start = 0;
            input = column;
        }
        if (n > C) {
            // More entries than the block's shared memory orders.
            if (t == 0)
                atomicOr(p.overflow, overflow_third_sort);
            n = C;
        }
        if (n == 0)
            continue;
        auto at = [&](uint32_t c, uint32_t k) -> ProverThirdItem& {
            return Strip ? p.items[strip160_index(start + k, c, p.row_stride)]
                         : p.items[uint64_t(c) * p.bucket_capacity + start + k];
        };
        sort_by_group<B, (G > 512)>(
            s, n,
            [&](uint32_t k, uint32_t* words) {
                const ProverThirdItem& item = at(input, k);
                words[0] = item.group;
                words[1] = item.offset;
                for (int i = 0; i < 4; ++i)
                    words[2 + i] = item.x[i];
            },
            [](const uint32_t* words) { return (words[0] & (G - 1)) >> coarse_shift; });
        for (uint32_t q = t; q < n; q += B)
            at(column, q) = ProverThirdItem{s.words[0][q], s.words[1][q],
                                            {s.words[2][q], s.words[3][q], s.words[4][q], s.words[5][q]}};
    }
}

ProverThirdSortStage1Params prover_third_sort_stage1_params(void* arena, uint32_t pass, GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    if (a.level <= 10 || key.level() != a.level || prover_level_constants(a.level).third_size / a.G < 16)
        throw EEE("55DE560E");
    const ThirdTableShape s = third_table_shape(key);
    if (s.sub_buckets > third_sort_max_sub_buckets)
        throw EEE("790E6D6C");
    const uint64_t first = uint64_t(pass) * s.per_pass;
    char* base = static_cast<char*>(arena);

    ProverThirdSortStage1Params p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base) + a.counters_third_sort1 + pass;
    p.items = reinterpret_cast<ProverThirdItem*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.third_counters) + first;
    p.sub_bucket_counts = reinterpret_cast<uint32_t*>(base + a.sub_bucket_counts) + first * s.sub_buckets;
    p.sub_bucket_starts = reinterpret_cast<uint32_t*>(base + a.sub_bucket_starts) + first * s.sub_buckets;
    p.work_items = s.per_pass;
    p.first_column = uint32_t(first);
    p.sub_buckets = s.sub_buckets;
    p.row_stride = uint32_t(record_row_items * a.column_count);
    p.key_shift = exact_log2(s.sub_groups);
    p.last_slot = s.capacity - 1;
    p.sub_shift = exact_log2(s.sub_buckets);
    return p;
}

ProverThirdSortStage2Params prover_third_sort_stage2_params(void* arena, uint32_t pass, GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    const ThirdTableShape s = third_table_shape(key);
    const uint64_t first = uint64_t(pass) * s.per_pass;
    char* base = static_cast<char*>(arena);

    ProverThirdSortStage2Params p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base) + a.counters_last + pass;
    p.items = reinterpret_cast<ProverThirdItem*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.third_counters) + first;
    p.sub_bucket_counts = reinterpret_cast<const uint32_t*>(base + a.sub_bucket_counts) + first * s.sub_buckets;
    p.sub_bucket_starts = reinterpret_cast<const uint32_t*>(base + a.sub_bucket_starts) + first * s.sub_buckets;
    p.work_items = s.per_pass * s.sub_buckets;
    p.sub_shift = exact_log2(s.sub_buckets);
    p.output_column = uint32_t(first);
    p.input_offset = s.per_pass;
    p.row_stride = uint32_t(record_row_items * a.column_count);
    p.bucket_capacity = s.capacity;
    p.staged = s.sub_buckets > 1 ? 1 : 0;
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    return p;
}

cudaError_t launch_prover_third_sort_stage1_kernel(cudaStream_t stream, const ProverThirdSortStage1Params& params,
                                                   uint32_t blocks)
{
    return launch_kernel(cuda_prover_sort_third_table_stage_1<third_sort_stage1_threads>, dim3(blocks),
                         dim3(third_sort_stage1_threads), 0, stream, params);
}

namespace {

template <bool Strip, uint32_t G, uint32_t C>
cudaError_t launch_stage2(cudaStream_t stream, const ProverThirdSortStage2Params& params, uint32_t blocks)
{
    return launch_kernel(cuda_sort_third_table_stage_2<Strip, G, C, third_sort_stage2_threads>, dim3(blocks),
                         dim3(third_sort_stage2_threads), 0, stream, params);
}

}  // namespace

cudaError_t launch_prover_third_sort_stage2_kernel(cudaStream_t stream, const ProverThirdSortStage2Params& params,
                                                   GPULayoutKey key, uint32_t blocks)
{
    const ThirdTableShape s = third_table_shape(key);
    const uint32_t g = s.sub_groups;
    switch (s.ratio) {
    case 0:
    case 1:
        if (g == 64) return launch_stage2<true, 64, 164>(stream, params, blocks);
        if (g == 256) return launch_stage2<true, 256, 164>(stream, params, blocks);
        if (g == 1024) return launch_stage2<true, 1024, 164>(stream, params, blocks);
        if (g == 4096) return launch_stage2<true, 4096, 164>(stream, params, blocks);
        if (g == 32768) return launch_stage2<false, 32768, 164>(stream, params, blocks);
        if (g == 524288) return launch_stage2<false, 524288, 164>(stream, params, blocks);
        throw EEE("E08CA15C");
    case 2:
        if (g == 128) return launch_stage2<true, 128, 256>(stream, params, blocks);
        if (g == 512) return launch_stage2<true, 512, 256>(stream, params, blocks);
        if (g == 2048) return launch_stage2<true, 2048, 256>(stream, params, blocks);
        throw EEE("FACC4426");
    case 4:
        if (g == 256) return launch_stage2<true, 256, 425>(stream, params, blocks);
        if (g == 1024) return launch_stage2<true, 1024, 425>(stream, params, blocks);
        if (g == 4096) return launch_stage2<true, 4096, 425>(stream, params, blocks);
        throw EEE("59872FB5");
    case 8:
        if (g == 512) return launch_stage2<true, 512, 730>(stream, params, blocks);
        if (g == 2048) return launch_stage2<true, 2048, 730>(stream, params, blocks);
        throw EEE("796E7A6A");
    default:
        throw EEE("8E8CE6D0");
    }
}

void launch_cuda_prover_sort_third_table_stage_1(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                                 uint32_t pass, GPULayoutKey key)
{
    const ProverThirdSortStage1Params params = prover_third_sort_stage1_params(arena, pass, key);
    const int64_t blocks = prover_split_grid_blocks(context, key, params.sub_buckets);
    if (blocks <= 0)
        return;
    launch_prover_third_sort_stage1_kernel(stream, params, uint32_t(blocks));
}

void launch_cuda_sort_third_table_stage_2(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                          uint32_t pass, GPULayoutKey key)
{
    const ProverThirdSortStage2Params params = prover_third_sort_stage2_params(arena, pass, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_third_sort_stage2_kernel(stream, params, key, uint32_t(blocks));
}

}  // namespace gpu::prover
