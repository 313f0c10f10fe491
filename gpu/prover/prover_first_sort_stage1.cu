// Stage 1 of the first-table sort: blocks of 512 threads claim buckets from
// the pass's counter and deal each bucket's items into its d sub-buckets of A
// items each, counting in shared memory.

#include "gpu/prover/prover_first_sort_stage1.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_first_table.h"
#include "gpu/prover/prover_overflow.h"

namespace gpu::prover {

template <uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_prover_sort_first_table_stage_1(const ProverFirstSortStage1Params p)
{
    __shared__ uint32_t shared_temp;
    __shared__ uint32_t shared_item_count[first_sort_max_sub_buckets];

    const uint32_t t = threadIdx.x;
    for (;;) {
        if (t == 0)
            shared_temp = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t b = shared_temp;
        if (b >= p.buckets)
            break;
        if (t < p.sub_buckets)
            shared_item_count[t] = 0;
        __syncthreads();

        const uint32_t count = within(p.bucket_counts[b], p.bucket_capacity);
        const uint32_t source = p.first_bucket + b;
        const uint32_t target = source + p.buckets;
        for (uint32_t k = t; k < count; k += Threads) {
            const uint2 item = p.items[strip_item_index(k, source, p.row_stride)];
            const uint32_t s = ((item.x >> 16) >> p.sub_bucket_shift) & (p.sub_buckets - 1);
            uint32_t position;
            if (!take_slot(&shared_item_count[s], p.last_slot + 1, p.overflow, overflow_first_split, position))
                continue;
            p.items[strip_item_index(s * p.sub_bucket_capacity + position, target, p.row_stride)] =
                make_uint2(item.x & p.item_mask, item.y);
        }
        __syncthreads();

        const uint32_t row = b << p.sub_bucket_bits;
        if (t < p.sub_buckets)
            p.sub_bucket_counts[row + t] = within(shared_item_count[t], p.last_slot + 1);
        if (t == 0) {
            uint32_t sum = 0;
            for (uint32_t j = 0; j < p.sub_buckets; ++j) {
                p.sub_bucket_starts[row + j] = sum;
                sum += within(shared_item_count[j], p.last_slot + 1);
            }
        }
    }
}

ProverFirstSortStage1Params prover_first_sort_stage1_params(void* arena, uint32_t pass, GPULayoutKey key)
{
    const uint32_t level = key.level();
    if (!prover_level_supported(level))
        throw EEE("C9EF0FFE");
    const ProverArenaLayout a = prover_arena_layout(key);
    const ProverLevelConstants k = prover_level_constants(level);
    const uint64_t q = k.first_size / a.m;
    if (q < 128)
        throw EEE("C9EF0FFE");
    if (q >= 1088)
        throw EEE("A0B3662C");

    const uint32_t d = uint32_t(q / 64);
    const uint32_t groups = uint32_t(k.cap / a.m);  // W, a power of two
    const uint32_t per_sub_bucket = groups / d;     // w
    const uint32_t buckets = uint32_t(a.m / a.N1);  // r
    const uint32_t capacity = bucket_group_capacity(q / d);
    const uint32_t first = pass * buckets;
    char* base = static_cast<char*>(arena);

    ProverFirstSortStage1Params p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base) + a.counters_first_sort1 + pass;
    p.items = reinterpret_cast<uint2*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.bucket_counts) + first;
    p.sub_bucket_counts = reinterpret_cast<uint32_t*>(base + a.sub_bucket_counts) + uint64_t(first) * d;
    p.sub_bucket_starts = reinterpret_cast<uint32_t*>(base + a.sub_bucket_starts) + uint64_t(first) * d;
    p.buckets = buckets;
    p.sub_buckets = d;
    p.sub_bucket_shift = exact_log2(per_sub_bucket);
    p.last_slot = capacity - 1;
    p.bucket_capacity = bucket_group_capacity(q);
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    p.item_mask = per_sub_bucket * 65536u - 1;
    p.sub_bucket_capacity = capacity;
    p.sub_bucket_bits = exact_log2(d);
    p.row_stride = uint32_t(first_table_row_items * a.column_count);
    p.first_bucket = first;
    return p;
}

cudaError_t launch_prover_first_sort_stage1_kernel(cudaStream_t stream, const ProverFirstSortStage1Params& params,
                                                   uint32_t blocks)
{
    return launch_kernel(cuda_prover_sort_first_table_stage_1<first_sort_stage1_threads>, dim3(blocks),
                         dim3(first_sort_stage1_threads), 0, stream, params);
}

void launch_cuda_prover_sort_first_table_stage_1(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                                 uint32_t pass, GPULayoutKey key)
{
    const ProverFirstSortStage1Params params = prover_first_sort_stage1_params(arena, pass, key);
    const int64_t device_blocks = int64_t(context->properties.maxThreadsPerMultiProcessor / 32) *
                                  context->properties.multiProcessorCount;
    const int64_t by_entries = int64_t(prover_arena_layout(key).E / params.sub_buckets);
    const int64_t blocks = device_blocks < by_entries ? device_blocks : by_entries;
    if (blocks <= 0)
        return;
    launch_prover_first_sort_stage1_kernel(stream, params, uint32_t(blocks));
}

}  // namespace gpu::prover
