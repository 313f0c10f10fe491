// The pair-marking kernel: one block of 256 threads per adjacent group pair.

#include "gpu/context_open_constants.h"
#include "gpu/plotter/device_pair_finder.h"
#include "gpu/plotter/find_pairs.h"
#include "gpu/plotter/sort_kernels.h"

// The matching targets of this unit's pair finder, uploaded when a plotting
// context opens.
__constant__ uint32_t _3BBAAB35[128];

namespace gpu {

cudaError_t upload_pair_finder_matching_targets(const MatchingTargetTable& table)
{
    return cudaMemcpyToSymbol(_3BBAAB35, table.data(), sizeof(table), 0, cudaMemcpyHostToDevice);
}

}  // namespace gpu

namespace gpu::plotter {

template <class Item, unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_find_pairs(FindPairsParams p)
{
    using Shared = PairFinderShared<11, find_pairs_group_capacity, find_pairs_max_pairs>;
    __shared__ Shared s;
    __shared__ uint32_t sieves[2][plotter_mark_words];
    __shared__ uint32_t work;
    const RowAddressing<Item> rows{reinterpret_cast<Item*>(const_cast<uint8_t*>(p.sort_blocks)), p.pitch};
    // Row, first index and count of a group's items.
    auto group_of = [&p](uint32_t group, uint32_t& row, uint32_t& start) {
        row = group >> p.group_shift;
        uint32_t count;
        if (p.one_row_per_group) {
            start = 0;
            count = p.row_counts[row];
        } else {
            const uint32_t record = p.group_records[group];
            start = record & 0xFFFF;
            count = record >> 16;
        }
        if (count > find_pairs_group_capacity)
            atomicOr(p.capacity_flag, capacity_flag_pairs);
        return min_u32(count, find_pairs_group_capacity);
    };
    for (;;) {
        // Thread 0 takes the next group pair with entries on both sides and
        // gives those it passes what a pair without pairs gets: a zero count
        // and no marks. (A full bucket has no empty group: there it takes one
        // turn.) Both groups are looked at, so that every group, the last one
        // after an empty group too, is checked against the capacity.
        if (threadIdx.x == 0) {
            for (;;) {
                work = atomicAdd(p.work_counter, 1u);
                if (work >= p.group_pairs)
                    break;
                uint32_t row, start;
                const bool left = group_of(work, row, start) != 0;
                const bool right = group_of(work + 1, row, start) != 0;
                if (left && right)
                    break;
                p.pair_counts[work] = 0;
                for (uint32_t k = 0; k < plotter_mark_words; ++k) {
                    p.left_marks[uint64_t(work) * plotter_mark_words + k] = 0;
                    p.right_marks[uint64_t(work) * plotter_mark_words + k] = 0;
                }
            }
        }
        if (threadIdx.x < 2 * plotter_mark_words)
            sieves[threadIdx.x / plotter_mark_words][threadIdx.x % plotter_mark_words] = 0;
        __syncthreads();
        const uint32_t g = work;
        if (g >= p.group_pairs)
            return;

        // Both groups, read backwards from their row's end.
        uint32_t counts[2];
        for (uint32_t side = 0; side < 2; ++side) {
            uint32_t row, start;
            const uint32_t count = group_of(g + side, row, start);
            uint16_t* offsets = side == 0 ? s.left : s.right;
            for (uint32_t i = threadIdx.x; i < count; i += threads)
                offsets[i] = uint16_t(rows.at(row, p.row_end - 1 - (start + i)).w[0] & packed_offset_mask);
            counts[side] = count;
        }
        __syncthreads();
        cuda_find_pairs<threads>(s, counts[0], counts[1], g & 1, _3BBAAB35);

        const uint32_t n = found_pairs(s);
        uint32_t* list = p.match_buffers + uint64_t(g) * find_pairs_max_pairs;
        for (uint32_t k = threadIdx.x; k < n; k += threads) {
            const uint32_t pair = s.pairs[k];
            list[k] = pair;
            atomicOr(&sieves[0][(pair & 0xFFFF) / 32], 1u << (pair & 31));
            atomicOr(&sieves[1][(pair >> 16) / 32], 1u << ((pair >> 16) & 31));
        }
        if (threadIdx.x == 0) {
            p.pair_counts[g] = n;
            if (s.pair_count > n)
                atomicOr(p.capacity_flag, capacity_flag_pairs);
        }
        __syncthreads();
        if (threadIdx.x < plotter_mark_words)
            p.left_marks[uint64_t(g) * plotter_mark_words + threadIdx.x] = sieves[0][threadIdx.x];
        else if (threadIdx.x < 2 * plotter_mark_words)
            p.right_marks[uint64_t(g) * plotter_mark_words + threadIdx.x - plotter_mark_words] =
                sieves[1][threadIdx.x - plotter_mark_words];
        __syncthreads();
    }
}

FindPairsParams find_pairs_params(void* arena, unsigned t, GPULayoutKey key)
{
    if (device_item_bytes(t, key.level()) != 32)
        throw EEE("31E6AA60");
    const SortGeometry g = sort_geometry(key, t);
    const PlotterArenaLayout a = plotter_arena_layout(key);
    FindPairsParams p;
    p.work_counter = work_counter_at(arena, work_counter::find_pairs);
    p.sort_blocks = arena_at<const uint8_t>(arena, a.sort_blocks);
    p.row_counts = arena_at<const uint32_t>(arena, a.row_counts);
    p.group_records = arena_at<const uint32_t>(arena, a.group_records);
    p.match_buffers = arena_at<uint32_t>(arena, a.match_buffers());
    p.pair_counts = arena_at<uint32_t>(arena, a.pair_counts());
    p.left_marks = arena_at<uint32_t>(arena, a.left_marks());
    p.right_marks = arena_at<uint32_t>(arena, a.right_marks());
    p.row_end = uint32_t(g.row_items);
    p.pitch = g.pitch;
    p.group_shift = log2_exact(g.groups_per_row);
    p.one_row_per_group = g.stage2_passes == 0 ? 1 : 0;
    p.group_pairs = uint32_t(plotter_group_pairs);
    p.capacity_flag = arena_at<uint32_t>(arena, a.capacity_flag());
    return p;
}

cudaError_t run_find_pairs(cudaStream_t stream, const GPUPlotterContext* ctx, const FindPairsParams& p)
{
    return launch_kernel(cuda_plotter_find_pairs<Item32, 256>, dim3(persistent_blocks(ctx)), dim3(256), 0, stream, p);
}

cudaError_t launch_cuda_plotter_find_pairs(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena, unsigned t,
                                           unsigned, GPULayoutKey key)
{
    return run_find_pairs(stream, ctx, find_pairs_params(arena, t, key));
}

}  // namespace gpu::plotter
