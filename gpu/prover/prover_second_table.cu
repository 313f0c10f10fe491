// The first-table pair finder and second-table generator: one block per
// adjacent group pair, the shared pair finder in shared memory, f2 per match.

#include "gpu/prover/prover_second_table.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/device_blake3.h"
#include "gpu/eee.h"
#include "gpu/plotter/device_pair_finder.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_table_shape.h"

// The matching targets of this unit's pair finder, uploaded when a proving
// context opens.
__constant__ uint32_t _C9367869[128];

namespace gpu {

cudaError_t upload_prover_matching_targets(const MatchingTargetTable& table)
{
    return cudaMemcpyToSymbol(_C9367869, table.data(), sizeof(table), 0, cudaMemcpyHostToDevice);
}

}  // namespace gpu

namespace gpu::prover {

template <uint32_t HashBits, uint32_t Capacity, uint32_t MaxPairs, uint32_t Threads>
__global__ void __launch_bounds__(Threads)
    cuda_prover_find_pairs_in_first_table_and_generate_second_table(const ProverSecondTableParams p)
{
    using Shared = PairFinderShared<HashBits, Capacity, MaxPairs>;
    __shared__ Shared s;
    __shared__ uint32_t x_left[Capacity];
    __shared__ uint32_t x_right[Capacity];
    __shared__ uint32_t work[2];  // alternate slots: one barrier a work item

    const uint32_t t = threadIdx.x;
    for (uint32_t slot = 0;; slot ^= 1) {
        if (t == 0)
            work[slot] = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t w = work[slot];
        const uint32_t g = ((((w >> p.work_shift) << p.pass_shift) + p.pass) << p.work_shift) | (w & p.work_mask);
        if (g + 1 >= p.total_groups || g < w)  // g < w: the index left 32 bits
            break;
        uint32_t k = 0;
        while (k + 1 < p.ranges && g >= (k + 1) * p.range_stride)
            ++k;
        const uint32_t relative = g - k * p.range_stride;
        if (relative >= p.range_groups)
            continue;  // the group after the range, or a gap between ranges
        const uint32_t global = p.range_start[k] + relative;

        uint32_t counts[2], starts[2] = {0, 0};
        for (uint32_t side = 0; side < 2; ++side) {
            if (p.grouped) {
                const uint32_t record = p.group_records[g + side];
                starts[side] = record & 0xFFFF;
                counts[side] = record >> 16;
            } else {
                counts[side] = p.first_counts[g + side];
            }
            if (counts[side] > Capacity) {
                if (t == 0)
                    atomicOr(p.overflow, overflow_pair_group);
                counts[side] = Capacity;
            }
        }
        if (counts[0] == 0 || counts[1] == 0)
            continue;
        for (uint32_t side = 0; side < 2; ++side) {
            const uint32_t column = (g + side) >> p.group_shift;
            const uint32_t start = starts[side], count = counts[side];
            uint16_t* offsets = side == 0 ? s.left : s.right;
            uint32_t* xs = side == 0 ? x_left : x_right;
            for (uint32_t i = t; i < count; i += Threads) {
                const uint2 item = p.first_items[strip_item_index(p.last_index - start - i, column, p.first_row_stride)];
                offsets[i] = uint16_t(item.x & 0x3FFF);
                xs[i] = item.y;
            }
        }
        __syncthreads();
        cuda_find_pairs<Threads>(s, counts[0], counts[1], global & 1, _C9367869);

        const uint32_t n = found_pairs(s);
        if (t == 0 && s.pair_count > MaxPairs)
            atomicOr(p.overflow, overflow_pair_matches);
        const uint64_t y_base = uint64_t(global) * kbc_width;
        for (uint32_t q = t; q < n; q += Threads) {
            const uint32_t pair = s.pairs[q];
            const uint32_t i = pair & 0xFFFF, j = pair >> 16;
            const uint64_t y = compute_fx<2>(y_base + s.left[i], &x_left[i], &x_right[j]).y;
            const uint32_t group = uint32_t(y / kbc_width);
            const uint32_t offset = uint32_t(y - uint64_t(group) * kbc_width);
            const uint32_t row = group >> p.row_shift;
            uint32_t position;
            if (!take_slot(&p.second_counts[row], p.last_slot + 1, p.overflow, overflow_second_bucket, position))
                continue;
            p.second_items[strip240_index(position, row, p.second_row_stride)] =
                make_uint4(((group & p.row_mask) << 16) | offset, x_left[i], x_right[j], 0);
        }
        // The next work item's barrier keeps its loads behind these reads.
    }
}

ProverSecondTableParams prover_second_table_params(const uint16_t* range_indices, uint32_t range_count, void* arena,
                                                   uint32_t pass, GPULayoutKey key)
{
    const uint32_t level = key.level();
    const uint32_t ranges = level == 9 || level == 10 ? 2 : 4;
    if (!prover_level_supported(level) || range_count != ranges)
        throw EEE("2EA54C87");
    const ProverArenaLayout a = prover_arena_layout(key);
    const ProverLevelConstants k = prover_level_constants(level);
    const SecondTableShape second = second_table_shape(key);
    const uint32_t h = groups_per_value(level);
    char* base = static_cast<char*>(arena);

    ProverSecondTableParams p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base) + a.counters_first_pairs + pass;
    p.first_items = reinterpret_cast<const uint2*>(base + a.bucket_storage);
    p.group_records = reinterpret_cast<const uint32_t*>(base + a.group_array);
    p.first_counts = reinterpret_cast<const uint32_t*>(base + a.bucket_counts);
    p.second_items = reinterpret_cast<uint4*>(base + a.bucket_storage);
    p.second_counts = reinterpret_cast<uint32_t*>(base + a.bucket_counts2);
    for (uint32_t i = 0; i < ranges; ++i)
        p.range_start[i] = uint32_t(range_indices[i]) * h;
    p.ranges = ranges;
    p.range_stride = k.cap / ranges;
    p.range_groups = h;
    p.total_groups = k.cap;
    p.group_shift = exact_log2(uint32_t(a.W1));
    p.grouped = a.W1 != 1 ? 1 : 0;
    p.last_index = uint32_t(a.column_bytes / 8 - 1);
    p.first_row_stride = uint32_t(first_table_row_items * a.column_count);
    p.second_row_stride = uint32_t(second_table_row_items * a.column_count);
    p.row_shift = exact_log2(second.groups_per_bucket);
    p.row_mask = second.groups_per_bucket - 1;
    p.last_slot = second.capacity - 1;
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    p.pass = pass;
    p.pass_shift = exact_log2(uint32_t(a.F1));
    p.work_shift = exact_log2(uint32_t(a.W1 / a.F1));
    p.work_mask = uint32_t(a.W1 / a.F1) - 1;
    return p;
}

cudaError_t launch_prover_second_table_kernel(cudaStream_t stream, const ProverSecondTableParams& params,
                                              uint32_t level, uint32_t blocks)
{
    if (level == 9)
        return launch_kernel(cuda_prover_find_pairs_in_first_table_and_generate_second_table<9, 164, 256, 64>,
                             dim3(blocks), dim3(64), 0, stream, params);
    return launch_kernel(cuda_prover_find_pairs_in_first_table_and_generate_second_table<11, 425, 1024, 256>,
                         dim3(blocks), dim3(256), 0, stream, params);
}

void launch_cuda_prover_find_pairs_in_first_table_and_generate_second_table(
    cudaStream_t stream, const GPUProverContext* context, const uint16_t* range_indices, uint32_t range_count,
    void* arena, uint32_t pass, GPULayoutKey key)
{
    const ProverSecondTableParams params = prover_second_table_params(range_indices, range_count, arena, pass, key);
    const int64_t blocks = prover_grid_blocks(context);
    if (blocks <= 0)
        return;
    launch_prover_second_table_kernel(stream, params, key.level(), uint32_t(blocks));
}

}  // namespace gpu::prover
