// Stage 2 of the first-table sort: a counting sort by group of each work item
// in shared memory (count, prefix sums, scatter), then the descriptors and the
// sorted items, written from the top of the column down.

#include "gpu/prover/prover_first_sort_stage2.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_first_table.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

int64_t prover_grid_blocks(const GPUProverContext* context)
{
    return int64_t(context->properties.maxThreadsPerMultiProcessor / 32) * context->properties.multiProcessorCount;
}

int64_t prover_split_grid_blocks(const GPUProverContext* context, GPULayoutKey key, uint32_t sub_buckets)
{
    const int64_t by_entries = int64_t(prover_arena_layout(key).E / sub_buckets);
    const int64_t device_blocks = prover_grid_blocks(context);
    return device_blocks < by_entries ? device_blocks : by_entries;
}

// A descriptor keeps its group's start in 16 bits. The sub-buckets of a
// bucket have slots for more items than that (16 × 4,452 at level 14, tier 0),
// but stage 1 deals them no more than the bucket's room, the largest of which
// (1,024 entries of the layout's unit a bucket) fits: the starts and ends of a
// bucket's groups lie within it.
static_assert(bucket_group_capacity(1024) <= 0xFFFF);

template <uint32_t S, uint32_t C, uint32_t B>
__global__ void __launch_bounds__(B) cuda_prover_sort_first_table_stage_2(const ProverFirstSortStage2Params p)
{
    __shared__ uint32_t xs[C];
    __shared__ uint16_t offsets[C];
    __shared__ uint32_t counters[S];
    __shared__ uint32_t taken[2];  // alternate slots: one barrier a work item

    const uint32_t t = threadIdx.x;
    // The groups of a work item never exceed S; the mask keeps a damaged item
    // inside the counters.
    const uint32_t groups = p.groups < S ? p.groups : S;
    const uint32_t group_mask = groups - 1;
    for (uint32_t slot = 0;; slot ^= 1) {
        if (t == 0)
            taken[slot] = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t w = taken[slot];
        if (w >= p.work_items)
            break;

        uint32_t bucket, first, n;
        if (p.staged) {
            bucket = w >> p.sub_shift;
            first = (w & p.sub_mask) * p.sub_capacity;
            n = p.sub_bucket_counts[w];
        } else {
            bucket = w;
            first = 0;
            n = p.bucket_counts[w];
        }
        n = n < C ? n : C;
        const uint32_t base = p.staged ? p.sub_bucket_starts[w] : 0;
        if (n == 0) {
            // Empty groups all start at the work item's base.
            for (uint32_t j = t; j < groups; j += B)
                p.descriptors[(w << p.descriptor_shift) + j] = base;
            continue;
        }
        const uint32_t input = bucket + p.input_column;
        const uint32_t output = bucket + p.output_column;
        for (uint32_t j = t; j < groups; j += B)
            counters[j] = 0;
        __syncthreads();

        for (uint32_t k = t; k < n; k += B) {
            const uint2 item = p.items[strip_item_index(first + k, input, p.row_stride)];
            atomicAdd(&counters[(item.x >> 16) & group_mask], 1u);
        }
        __syncthreads();
        if (t == 0) {
            uint32_t running = 0;
            for (uint32_t j = 0; j < groups; ++j) {
                const uint32_t c = counters[j];
                counters[j] = running;
                running += c;
            }
        }
        __syncthreads();
        for (uint32_t k = t; k < n; k += B) {
            const uint2 item = p.items[strip_item_index(first + k, input, p.row_stride)];
            const uint32_t slot = atomicAdd(&counters[(item.x >> 16) & group_mask], 1u);
            xs[slot] = item.y;
            offsets[slot] = uint16_t(item.x & 0xFFFF);
        }
        __syncthreads();

        // Counter j now holds the end of group j.
        for (uint32_t j = t; j < groups; j += B) {
            const uint32_t start = j == 0 ? 0 : counters[j - 1];
            p.descriptors[(w << p.descriptor_shift) + j] = ((counters[j] - start) << 16) | (start + base);
        }
        for (uint32_t q = t; q < n; q += B)
            p.items[strip_item_index(p.last_index - base - q, output, p.row_stride)] = make_uint2(offsets[q], xs[q]);
    }
}

ProverFirstSortStage2Params prover_first_sort_stage2_params(void* arena, uint32_t pass, GPULayoutKey key)
{
    const uint32_t level = key.level();
    if (!prover_level_supported(level))
        throw EEE("C9EF0FFE");
    const ProverArenaLayout a = prover_arena_layout(key);
    if (a.W1 == 1)
        throw EEE("C9EF0FFE");

    const uint32_t sub_buckets = uint32_t(a.d1);         // P1
    const uint32_t per_pass = uint32_t(a.m / a.N1);      // u
    const uint32_t groups = uint32_t(a.W1 / a.d1);       // D
    const uint64_t first = uint64_t(pass) * per_pass;
    char* base = static_cast<char*>(arena);

    ProverFirstSortStage2Params p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base) + a.counters_first_sort2 + pass;
    p.items = reinterpret_cast<uint2*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.bucket_counts) + first;
    p.sub_bucket_counts = reinterpret_cast<const uint32_t*>(base + a.sub_bucket_counts) + first * sub_buckets;
    p.sub_bucket_starts = reinterpret_cast<const uint32_t*>(base + a.sub_bucket_starts) + first * sub_buckets;
    p.descriptors = reinterpret_cast<uint32_t*>(base + a.group_array) + first * a.W1;
    p.work_items = per_pass * sub_buckets;
    p.groups = groups;
    p.sub_shift = exact_log2(sub_buckets);
    p.sub_mask = sub_buckets - 1;
    p.input_column = uint32_t(first) + (sub_buckets > 1 ? per_pass : 0);
    p.output_column = uint32_t(first);
    p.sub_capacity = bucket_group_capacity(prover_first_sort_stage2_ratio(key));
    p.descriptor_shift = exact_log2(groups);
    p.last_index = uint32_t(a.column_bytes / 8 - 1);
    p.row_stride = uint32_t(first_table_row_items * a.column_count);
    p.staged = sub_buckets > 1 ? 1 : 0;
    return p;
}

uint32_t prover_first_sort_stage2_ratio(GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    return uint32_t(prover_level_constants(a.level).first_size / a.m / a.d1);
}

cudaError_t launch_prover_first_sort_stage2_kernel(cudaStream_t stream, const ProverFirstSortStage2Params& params,
                                                   uint32_t ratio, uint32_t blocks)
{
    switch (ratio) {
    case 2: return launch_kernel(cuda_prover_sort_first_table_stage_2<2, 256, 128>, dim3(blocks), dim3(128), 0, stream, params);
    case 4: return launch_kernel(cuda_prover_sort_first_table_stage_2<4, 425, 256>, dim3(blocks), dim3(256), 0, stream, params);
    case 8: return launch_kernel(cuda_prover_sort_first_table_stage_2<8, 730, 512>, dim3(blocks), dim3(512), 0, stream, params);
    case 16: return launch_kernel(cuda_prover_sort_first_table_stage_2<16, 1298, 512>, dim3(blocks), dim3(512), 0, stream, params);
    case 32: return launch_kernel(cuda_prover_sort_first_table_stage_2<32, 2372, 512>, dim3(blocks), dim3(512), 0, stream, params);
    case 64: return launch_kernel(cuda_prover_sort_first_table_stage_2<64, 4452, 512>, dim3(blocks), dim3(512), 0, stream, params);
    default: return cudaErrorInvalidConfiguration;
    }
}

void launch_cuda_prover_sort_first_table_stage_2(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                                 uint32_t pass, GPULayoutKey key)
{
    const ProverFirstSortStage2Params params = prover_first_sort_stage2_params(arena, pass, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_first_sort_stage2_kernel(stream, params, prover_first_sort_stage2_ratio(key), uint32_t(blocks));
}

}  // namespace gpu::prover
