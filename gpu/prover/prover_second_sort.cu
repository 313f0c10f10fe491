// The second table's sorts: a 512-thread most-significant-digit split into at
// most 32 sub-buckets, then a counting sort by group per sub-bucket.

#include "gpu/prover/prover_second_sort.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_group_sort.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

template <uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_prover_sort_second_table_stage_1(const ProverSecondSortStage1Params p)
{
    __shared__ uint32_t counters[second_sort_max_sub_buckets];
    __shared__ uint16_t counts[second_sort_max_sub_buckets];
    __shared__ uint32_t taken[2];  // alternate slots: one barrier a work item

    const uint32_t t = threadIdx.x;
    const uint32_t sub_buckets = p.sub_buckets < second_sort_max_sub_buckets ? p.sub_buckets
                                                                             : second_sort_max_sub_buckets;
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
            const uint4 item = p.items[strip240_index(k, source, p.row_stride)];
            atomicAdd(&counters[(item.x >> p.key_shift) & (sub_buckets - 1)], 1u);
        }
        __syncthreads();
        if (t < sub_buckets)
            counts[t] = uint16_t(counters[t]);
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
            const uint4 item = p.items[strip240_index(k, source, p.row_stride)];
            const uint32_t position = atomicAdd(&counters[(item.x >> p.key_shift) & (sub_buckets - 1)], 1u);
            p.items[strip240_index(position, target, p.row_stride)] = item;
        }
        __syncthreads();
        if (t < sub_buckets) {
            const uint32_t word = (i << p.sub_shift) + t;
            p.sub_bucket_counts[word] = counts[t];
            p.sub_bucket_starts[word] = counters[t] - counts[t];
        }
    }
}

template <uint32_t G, uint32_t C, uint32_t B>
__global__ void __launch_bounds__(B) cuda_sort_second_table_stage_2(const ProverSecondSortStage2Params p)
{
    __shared__ GroupSortShared<G, C, 3> s;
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
                atomicOr(p.overflow, overflow_second_sort);
            n = C;
        }
        if (n == 0)
            continue;
        sort_by_group<B, false>(
            s, n,
            [&](uint32_t k, uint32_t* words) {
                const uint4 item = p.items[strip240_index(start + k, input, p.row_stride)];
                words[0] = item.x;
                words[1] = item.y;
                words[2] = item.z;
            },
            [](const uint32_t* words) { return (words[0] >> 16) & (G - 1); });
        for (uint32_t q = t; q < n; q += B)
            p.items[strip240_index(p.last_index - start - q, column, p.row_stride)] =
                make_uint4(s.words[0][q], s.words[1][q], s.words[2][q], 0);
    }
}

ProverSecondSortStage1Params prover_second_sort_stage1_params(void* arena, uint32_t pass, GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    const SecondTableShape s = second_table_shape(key);
    if (!prover_level_supported(key.level()) || prover_level_constants(a.level).second_size / a.m2 < 64)
        throw EEE("9468C057");
    const uint64_t first = uint64_t(pass) * s.per_pass;
    char* base = static_cast<char*>(arena);

    ProverSecondSortStage1Params p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base) + a.counters_second_sort1 + pass;
    p.items = reinterpret_cast<uint4*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.bucket_counts2) + first;
    p.sub_bucket_counts = reinterpret_cast<uint32_t*>(base + a.sub_bucket_counts) + first * s.sub_buckets;
    p.sub_bucket_starts = reinterpret_cast<uint32_t*>(base + a.sub_bucket_starts) + first * s.sub_buckets;
    p.work_items = s.per_pass;
    p.first_column = uint32_t(first);
    p.sub_buckets = s.sub_buckets;
    p.row_stride = uint32_t(second_table_row_items * a.column_count);
    p.key_shift = 16 + exact_log2(s.sub_groups);
    p.last_slot = s.capacity - 1;
    p.sub_shift = exact_log2(s.sub_buckets);
    return p;
}

ProverSecondSortStage2Params prover_second_sort_stage2_params(void* arena, uint32_t pass, GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    const SecondTableShape s = second_table_shape(key);
    const uint64_t first = uint64_t(pass) * s.per_pass;
    char* base = static_cast<char*>(arena);

    ProverSecondSortStage2Params p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base) + a.counters_second_sort2 + pass;
    p.items = reinterpret_cast<uint4*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.bucket_counts2) + first;
    p.sub_bucket_counts = reinterpret_cast<const uint32_t*>(base + a.sub_bucket_counts) + first * s.sub_buckets;
    p.sub_bucket_starts = reinterpret_cast<const uint32_t*>(base + a.sub_bucket_starts) + first * s.sub_buckets;
    p.work_items = s.per_pass * s.sub_buckets;
    p.sub_shift = exact_log2(s.sub_buckets);
    p.output_column = uint32_t(first);
    p.input_offset = s.per_pass;
    p.row_stride = uint32_t(second_table_row_items * a.column_count);
    p.last_index = uint32_t(a.column_bytes / 16 - 1);
    p.staged = s.sub_buckets > 1 ? 1 : 0;
    p.bucket_capacity = s.capacity;
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    return p;
}

cudaError_t launch_prover_second_sort_stage1_kernel(cudaStream_t stream, const ProverSecondSortStage1Params& params,
                                                    uint32_t blocks)
{
    return launch_kernel(cuda_prover_sort_second_table_stage_1<second_sort_stage1_threads>, dim3(blocks),
                         dim3(second_sort_stage1_threads), 0, stream, params);
}

namespace {

template <uint32_t G, uint32_t C, uint32_t B>
cudaError_t launch_stage2(cudaStream_t stream, const ProverSecondSortStage2Params& params, uint32_t blocks)
{
    return launch_kernel(cuda_sort_second_table_stage_2<G, C, B>, dim3(blocks), dim3(B), 0, stream, params);
}

}  // namespace

cudaError_t launch_prover_second_sort_stage2_kernel(cudaStream_t stream, const ProverSecondSortStage2Params& params,
                                                    GPULayoutKey key, uint32_t blocks)
{
    const SecondTableShape s = second_table_shape(key);
    const uint32_t g = s.sub_groups;
    switch (s.ratio) {
    case 1:
        if (g == 128) return launch_stage2<128, 164, 32>(stream, params, blocks);
        if (g == 512) return launch_stage2<512, 164, 32>(stream, params, blocks);
        throw EEE("550F63ED");
    case 2:
        if (g == 64) return launch_stage2<64, 256, 64>(stream, params, blocks);
        if (g == 256) return launch_stage2<256, 256, 64>(stream, params, blocks);
        if (g == 1024) return launch_stage2<1024, 256, 64>(stream, params, blocks);
        throw EEE("2B2C4FF3");
    case 4:
        if (g == 64) return launch_stage2<64, 425, 128>(stream, params, blocks);
        if (g == 128) return launch_stage2<128, 425, 128>(stream, params, blocks);
        if (g == 512) return launch_stage2<512, 425, 128>(stream, params, blocks);
        if (g == 2048) return launch_stage2<2048, 425, 128>(stream, params, blocks);
        throw EEE("78E9A4C4");
    case 8:
        if (g == 64) return launch_stage2<64, 730, 256>(stream, params, blocks);
        if (g == 128) return launch_stage2<128, 730, 256>(stream, params, blocks);
        if (g == 256) return launch_stage2<256, 730, 256>(stream, params, blocks);
        if (g == 1024) return launch_stage2<1024, 730, 256>(stream, params, blocks);
        if (g == 4096) return launch_stage2<4096, 730, 256>(stream, params, blocks);
        throw EEE("78E9A4C4");
    case 16:
        if (g == 64) return launch_stage2<64, 1298, 512>(stream, params, blocks);
        if (g == 128) return launch_stage2<128, 1298, 512>(stream, params, blocks);
        if (g == 256) return launch_stage2<256, 1298, 512>(stream, params, blocks);
        // Keys stay below 512, so the 1024-counter instance orders them alike.
        if (g == 512) return launch_stage2<1024, 2372, 512>(stream, params, blocks);
        if (g == 2048) return launch_stage2<2048, 1298, 512>(stream, params, blocks);
        throw EEE("AA7C0651");
    case 32:
        if (g == 128) return launch_stage2<128, 2372, 512>(stream, params, blocks);
        if (g == 256) return launch_stage2<256, 2372, 512>(stream, params, blocks);
        if (g == 512) return launch_stage2<512, 2372, 512>(stream, params, blocks);
        if (g == 1024) return launch_stage2<1024, 2372, 512>(stream, params, blocks);
        if (g == 2048) return launch_stage2<2048, 1298, 512>(stream, params, blocks);
        if (g == 4096) return launch_stage2<4096, 2372, 512>(stream, params, blocks);
        throw EEE("472EDC5C");
    default:
        throw EEE("FE6B3F2D");
    }
}

void launch_cuda_prover_sort_second_table_stage_1(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                                  uint32_t pass, GPULayoutKey key)
{
    const ProverSecondSortStage1Params params = prover_second_sort_stage1_params(arena, pass, key);
    const int64_t blocks = prover_split_grid_blocks(context, key, params.sub_buckets);
    if (blocks <= 0)
        return;
    launch_prover_second_sort_stage1_kernel(stream, params, uint32_t(blocks));
}

void launch_cuda_sort_second_table_stage_2(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                           uint32_t pass, GPULayoutKey key)
{
    const ProverSecondSortStage2Params params = prover_second_sort_stage2_params(arena, pass, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_second_sort_stage2_kernel(stream, params, key, uint32_t(blocks));
}

}  // namespace gpu::prover
