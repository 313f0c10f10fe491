// Write items: the stored items of one step, compacted. For the stored
// tables 4 to 6 one block per group writes the group's marked entries (those
// that take part in a pair) at the group's position plus their rank among the
// marked ones; for the last table one block per sorted row writes every entry.

#include "gpu/plotter/pack_items.h"

namespace gpu::plotter {

namespace {

__device__ __forceinline__ void store_le(uint8_t* out, uint32_t n, uint64_t v)
{
    for (uint32_t b = 0; b < n; ++b)
        out[b] = uint8_t(v >> (8 * b));
}

// Whether item `rank` of a group starting at `position` lies in the item
// area; one that does not is not written and flags the step.
__device__ __forceinline__ bool within_area(const WriteItemsParams& p, uint32_t position, uint32_t rank)
{
    if (uint64_t(position) + rank < p.capacity)
        return true;
    atomicOr(p.capacity_flag, capacity_flag_items);
    return false;
}

}  // namespace

// Kind: 0 tuple code (8 bytes), 1 back-pointer (6 bytes), 2 last table (10 bytes).
template <class Item, unsigned kind, unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_write_items(WriteItemsParams p)
{
    constexpr uint32_t markable = plotter_mark_words * 32;
    constexpr uint32_t out_bytes = kind == 0 ? 8 : kind == 1 ? 6 : 10;
    __shared__ uint32_t marks[plotter_mark_words];
    __shared__ uint32_t work;
    __shared__ GroupSpan span;
    for (;;) {
        // Thread 0 takes the next group that has items; an empty one writes
        // nothing. (A full bucket has no empty group: there it takes one
        // turn.)
        if (threadIdx.x == 0) {
            for (;;) {
                work = atomicAdd(p.work_counter, 1u);
                if (work >= p.groups)
                    break;
                span = group_span(p.items, work, kind == 2 ? 0xFFFFu : markable);
                if (span.count != 0)
                    break;
            }
        }
        __syncthreads();
        const uint32_t g = work;
        if (g >= p.groups)
            return;
        if (kind != 2 && threadIdx.x < plotter_mark_words) {
            const uint32_t k = threadIdx.x;
            marks[k] = (g < p.group_pairs ? p.left_marks[uint64_t(g) * plotter_mark_words + k] : 0u) |
                       (g > 0 ? p.right_marks[uint64_t(g - 1) * plotter_mark_words + k] : 0u);
        }
        __syncthreads();
        const GroupSpan s = span;
        uint8_t* out = p.output + uint64_t(p.positions[g]) * out_bytes;
        for (uint32_t i = threadIdx.x; i < s.count; i += threads) {
            const Item item = group_item<Item>(p.items, s, i);
            if constexpr (kind == 2) {
                const uint64_t v = uint64_t(item.w[1] & 0x3FF) * p.base + item.w[0];
                const uint32_t f7 = (p.step << 25) + (g << p.group_shift) + (item.w[1] >> 10);
                // Bits 0..41 the back-pointer, 42..73 f7, 74..79 zero.
                const uint64_t low = (v & ((uint64_t(1) << 42) - 1)) | (uint64_t(f7) << 42);
                if (!within_area(p, p.positions[g], i))
                    continue;
                store_le(out + uint64_t(i) * out_bytes, 8, low);
                store_le(out + uint64_t(i) * out_bytes + 8, 2, f7 >> 22);
            } else {
                if (((marks[i / 32] >> (i % 32)) & 1) == 0)
                    continue;
                const uint32_t rank = mark_rank(marks, i);
                if (!within_area(p, p.positions[g], rank))
                    continue;
                const uint64_t w = uint64_t(item.w[1]) | uint64_t(item.w[2]) << 32;
                uint8_t* at = out + uint64_t(rank) * out_bytes;
                if constexpr (kind == 0)
                    store_le(at, 8, w >> p.tuple_shift);
                else
                    store_le(at, 6, (w >> 54) * p.base + ((w >> 22) & 0xFFFFFFFFu));
            }
        }
        __syncthreads();
    }
}

WriteItemsParams write_items_params(void* arena, unsigned t, unsigned step, unsigned base, GPULayoutKey key)
{
    const PlotterArenaLayout a = plotter_arena_layout(key);
    const SortGeometry g = sort_geometry(key, t);
    WriteItemsParams p;
    p.work_counter = work_counter_at(arena, work_counter::write_items);
    p.items = parent_rows(arena, t, key);
    p.left_marks = arena_at<const uint32_t>(arena, a.left_marks());
    p.right_marks = arena_at<const uint32_t>(arena, a.right_marks());
    p.positions = arena_at<const uint32_t>(arena, a.positions());
    p.output = arena_at<uint8_t>(arena, a.item_area(step & 1));
    p.capacity = uint32_t(plotter_item_capacity);
    p.capacity_flag = arena_at<uint32_t>(arena, a.capacity_flag());
    p.group_pairs = uint32_t(plotter_group_pairs);
    p.level = key.level();
    p.base = base;
    p.step = step;
    p.tuple_shift = 0;
    p.group_shift = 0;
    if (t == 7) {
        // One record per sorted row; a split row's sub-rows lie in its row.
        p.items.group_shift = g.log_fan_out;
        p.items.one_row_per_group = 0;
        p.groups = g.sorted_rows();
        p.group_shift = 25 - log2_exact(p.groups);
    } else {
        p.groups = uint32_t(plotter_group_slots);
        if (t == 4)
            p.tuple_shift = key.level() == 9 ? 64 - 52 : 64 - 38;
        else if (t == 5 && key.level() > 10)
            p.tuple_shift = 64 - (63 - 8 * (key.level() - 11));
    }
    return p;
}

cudaError_t run_write_items(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned t, const WriteItemsParams& p)
{
    const dim3 grid(persistent_blocks(ctx)), block(64);
    if (t == 7)
        return launch_kernel(cuda_plotter_write_items<Item16, 2, 64>, grid, block, 0, stream, p);
    if (t == 4 || (t == 5 && p.level > 10))
        return launch_kernel(cuda_plotter_write_items<Item32, 0, 64>, grid, block, 0, stream, p);
    return launch_kernel(cuda_plotter_write_items<Item32, 1, 64>, grid, block, 0, stream, p);
}

cudaError_t launch_cuda_plotter_write_items(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                            unsigned t, unsigned step, unsigned base, GPULayoutKey key)
{
    const uint32_t level = key.level();
    if (!plotter_level_supported(level))
        throw EEE("2FF2D3CF");
    if (t == 4 && level > 10)
        throw EEE("57B6E8AE");
    if (t < 4 || t > 7)
        throw EEE("775BE947");
    return run_write_items(stream, ctx, t, write_items_params(arena, t, step, base, key));
}

}  // namespace gpu::plotter
