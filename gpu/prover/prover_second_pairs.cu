// The second-table pair finder: 64 threads slide a window of 192 entries over
// a bucket (and on into the next one); every thread scans forward from its
// left entry to the next group and tests each of its entries.

#include "gpu/prover/prover_second_pairs.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_table_shape.h"

namespace gpu::prover {

namespace {

inline constexpr uint32_t empty_group = 0xFFFFFFFFu;

}  // namespace

template <bool StripRecords, uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_find_pairs_in_second_table(const ProverSecondPairsParams p)
{
    constexpr uint32_t window = 3 * Threads;
    __shared__ uint32_t groups[window];
    __shared__ uint32_t offsets[window];
    __shared__ uint32_t left_x[window];
    __shared__ uint32_t right_x[window];
    __shared__ uint32_t keys[window];
    __shared__ uint32_t taken[2];  // alternate slots

    const uint32_t t = threadIdx.x;
    for (uint32_t work_slot = 0;; work_slot ^= 1) {
        if (t == 0)
            taken[work_slot] = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t i = taken[work_slot];
        if (i >= p.buckets)
            break;
        const uint32_t n = within(p.bucket_counts[i], p.bucket_capacity);
        uint32_t start = 0, end = n;
        if (p.staged) {
            const uint32_t word = (i << p.sub_shift) + p.sub_bucket;
            start = p.sub_bucket_starts[word];
            end = start + p.sub_bucket_counts[word];
        }
        if (start >= end)
            continue;
        const uint32_t next = i + 1 < p.buckets ? within(p.bucket_counts[i + 1], p.bucket_capacity) : 0;

        // Entry j of the window run: bucket i, then bucket i + 1, then nothing.
        auto load = [&](uint32_t slot, uint32_t j) {
            uint32_t column = i, position = j;
            if (j >= n) {
                column = i + 1;
                position = j - n;
                if (position >= next) {
                    groups[slot] = empty_group;
                    return;
                }
            }
            const uint4 item = p.items[strip240_index(p.last_index - position, column, p.item_row_stride)];
            const uint32_t group = (item.x >> 16) + (column << p.group_shift);
            const uint32_t offset = item.x & 0xFFFF;
            groups[slot] = group;
            offsets[slot] = offset;
            left_x[slot] = item.y;
            right_x[slot] = item.z;
            keys[slot] = ((2 * (offset / 127) + ((group & 1) == 0 ? 1 : 0)) << 16) | (127 - offset % 127);
        };

        for (uint32_t slot = t; slot < window; slot += Threads)
            load(slot, start + slot);
        __syncthreads();
        for (uint32_t base = start; base < end; base += Threads) {
            if (base + t < end) {
                const uint32_t left_group = groups[t];
                const uint32_t b_left = offsets[t] / 127, c_left = offsets[t] % 127;
                uint32_t u = t + 1;
                for (; u < window; ++u) {
                    const uint32_t g = groups[u];
                    if (g != left_group + 1) {
                        if (g > left_group + 1)
                            break;
                        continue;
                    }
                    uint32_t d = (keys[u] >> 16) - 2 * b_left;
                    d = d < d + 238 ? d : d + 238;
                    if (d > 127 || (c_left + (keys[u] & 0xFFFF) + d * d) % 127 != 0)
                        continue;
                    uint32_t r;
                    if (!take_slot(p.record_counter, p.last_slot + 1, p.overflow, overflow_second_records, r))
                        continue;
                    SecondPairRecord* out;
                    if (StripRecords) {
                        const uint32_t column = (r >> p.record_column_shift) + p.buckets;
                        const uint32_t position = r & ((1u << p.record_column_shift) - 1);
                        out = p.records + strip160_index(position, column, p.record_row_stride);
                    } else {
                        out = p.records + r;
                    }
                    out->offset = offsets[t];
                    out->group = left_group;
                    out->x[0] = left_x[t];
                    out->x[1] = right_x[t];
                    out->x[2] = left_x[u];
                    out->x[3] = right_x[u];
                }
                // The next group may go on past the window.
                if (u == window)
                    atomicOr(p.overflow, overflow_second_window);
            }
            __syncthreads();
            // Slide by one window third: keep two thirds, load the last.
            const uint32_t keep = t + Threads;
            const uint32_t g1 = groups[keep], o1 = offsets[keep], l1 = left_x[keep], r1 = right_x[keep], k1 = keys[keep];
            const uint32_t keep2 = t + 2 * Threads;
            const uint32_t g2 = groups[keep2], o2 = offsets[keep2], l2 = left_x[keep2], r2 = right_x[keep2],
                           k2 = keys[keep2];
            __syncthreads();
            groups[t] = g1, offsets[t] = o1, left_x[t] = l1, right_x[t] = r1, keys[t] = k1;
            groups[keep] = g2, offsets[keep] = o2, left_x[keep] = l2, right_x[keep] = r2, keys[keep] = k2;
            load(keep2, base + Threads + keep2);
            __syncthreads();
        }
    }
}

ProverSecondPairsParams prover_second_pairs_params(void* arena, uint32_t sub_bucket, GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    const SecondTableShape s = second_table_shape(key);
    const bool small = a.level <= 10;
    char* base = static_cast<char*>(arena);

    ProverSecondPairsParams p{};
    p.items = reinterpret_cast<const uint4*>(base + a.bucket_storage);
    p.bucket_counts = reinterpret_cast<const uint32_t*>(base + a.bucket_counts2);
    p.sub_bucket_starts = reinterpret_cast<const uint32_t*>(base + a.sub_bucket_starts);
    p.sub_bucket_counts = reinterpret_cast<const uint32_t*>(base + a.sub_bucket_counts);
    p.records = reinterpret_cast<SecondPairRecord*>(base + (small ? a.candidate_region : a.bucket_storage));
    p.record_counter = reinterpret_cast<uint32_t*>(base + a.record_counters) + sub_bucket;
    p.work_counter = reinterpret_cast<uint32_t*>(base + second_pairs_work_counter_offset(key, sub_bucket));
    p.buckets = s.buckets;
    p.sub_shift = exact_log2(s.sub_buckets);
    p.group_shift = exact_log2(s.groups_per_bucket);
    p.last_slot = uint32_t(a.c) - 1;
    p.bucket_capacity = s.capacity;
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    p.last_index = uint32_t(a.column_bytes / 16 - 1);
    p.item_row_stride = uint32_t(second_table_row_items * a.column_count);
    p.record_column_shift = s.record_shift;
    p.record_row_stride = uint32_t(record_row_items * a.column_count);
    p.sub_bucket = sub_bucket;
    p.staged = s.sub_buckets > 1 ? 1 : 0;
    return p;
}

cudaError_t launch_prover_second_pairs_kernel(cudaStream_t stream, const ProverSecondPairsParams& params,
                                              bool strip_records, uint32_t blocks)
{
    if (strip_records)
        return launch_kernel(cuda_find_pairs_in_second_table<true, second_pairs_threads>, dim3(blocks),
                             dim3(second_pairs_threads), 0, stream, params);
    return launch_kernel(cuda_find_pairs_in_second_table<false, second_pairs_threads>, dim3(blocks),
                         dim3(second_pairs_threads), 0, stream, params);
}

void launch_cuda_find_pairs_in_second_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                            uint32_t sub_bucket, GPULayoutKey key)
{
    const ProverSecondPairsParams params = prover_second_pairs_params(arena, sub_bucket, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_second_pairs_kernel(stream, params, key.level() >= 11, uint32_t(blocks));
}

}  // namespace gpu::prover
