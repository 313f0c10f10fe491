// The third-table generator: blocks of 256 threads take the second-table pair
// records in chunks of 256, hash each with f3 and append the entry to the
// bucket of its group.

#include "gpu/prover/prover_third_table.h"

#include "gpu/backend_contexts.h"
#include "gpu/device_blake3.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

template <bool Strip, uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_generate_third_table(const ProverThirdTableParams p)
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
        SecondPairRecord record;
        if (Strip) {
            const uint32_t column = (r >> p.record_column_shift) + p.first_record_column;
            const uint32_t position = r & ((1u << p.record_column_shift) - 1);
            record = p.records[strip160_index(position, column, p.record_row_stride)];
        } else {
            record = p.records[r];
        }
        const uint64_t y2 = uint64_t(record.group) * kbc_width + record.offset;
        const uint64_t y3 = compute_fx<3>(y2, &record.x[0], &record.x[2]).y;
        const uint32_t group = uint32_t(y3 / kbc_width);
        const uint32_t offset = uint32_t(y3 - uint64_t(group) * kbc_width);
        const uint32_t bucket = group >> p.bucket_shift;
        uint32_t at;
        if (!take_slot(&p.bucket_counters[bucket], p.last_slot + 1, p.overflow, overflow_third_bucket, at))
            continue;
        const ProverThirdItem item{group & p.group_mask, offset, {record.x[0], record.x[1], record.x[2], record.x[3]}};
        if (Strip)
            p.items[strip160_index(at, bucket, p.item_row_stride)] = item;
        else
            p.items[uint64_t(bucket) * p.bucket_capacity + at] = item;
    }
}

ProverThirdTableParams prover_third_table_params(void* arena, uint32_t sub_bucket, GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    const SecondTableShape second = second_table_shape(key);
    const ThirdTableShape third = third_table_shape(key);
    char* base = static_cast<char*>(arena);

    ProverThirdTableParams p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base + third_table_work_counter_offset(key, sub_bucket));
    p.records = reinterpret_cast<const SecondPairRecord*>(base + (third.strip ? a.bucket_storage : a.candidate_region));
    p.items = reinterpret_cast<ProverThirdItem*>(base + a.bucket_storage);
    p.bucket_counters = reinterpret_cast<uint32_t*>(base + a.third_counters);
    p.record_count = reinterpret_cast<const uint32_t*>(base + a.record_counters) + (third.strip ? sub_bucket : 0);
    p.first_record_column = second.buckets;
    p.record_column_shift = second.record_shift;
    p.record_row_stride = uint32_t(record_row_items * a.column_count);
    p.bucket_shift = exact_log2(third.groups_per_bucket);
    p.group_mask = third.groups_per_bucket - 1;
    p.last_slot = third.capacity - 1;
    p.record_capacity = uint32_t(a.c);
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    p.bucket_capacity = third.capacity;
    p.item_row_stride = uint32_t(record_row_items * a.column_count);
    return p;
}

cudaError_t launch_prover_third_table_kernel(cudaStream_t stream, const ProverThirdTableParams& params, bool strip,
                                             uint32_t blocks)
{
    if (strip)
        return launch_kernel(cuda_generate_third_table<true, third_table_threads>, dim3(blocks),
                             dim3(third_table_threads), 0, stream, params);
    return launch_kernel(cuda_generate_third_table<false, third_table_threads>, dim3(blocks),
                         dim3(third_table_threads), 0, stream, params);
}

void launch_cuda_generate_third_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                      uint32_t sub_bucket, GPULayoutKey key)
{
    const ProverThirdTableParams params = prover_third_table_params(arena, sub_bucket, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_third_table_kernel(stream, params, key.level() >= 11, uint32_t(blocks));
}

}  // namespace gpu::prover
