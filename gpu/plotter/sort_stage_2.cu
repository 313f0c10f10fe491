// Sort stage 2: sorts one row or sub-row per block in shared memory by a
// counting sort over its group keys, writes one record per group and copies
// the items back, compacted at the row's end in reverse order.

#include "gpu/plotter/sort_kernels.h"

namespace gpu::plotter {

namespace {

// The keys an instance counts by: the groups of a row, or for the stored tables
// and the last table the group with the top bits of the item's order (256 or
// 512 keys), under which a short second level orders the items completely.
//
// A stored table's group is ordered by the 64-bit word of words 1 and 2 (the
// tuple code or the back-pointers), equal words by the offset and then by the
// remaining words, as the host plotter orders it. The last table's row
// is ordered by its f7 bits, then the pair offset, then the left position (the
// host's 59-bit key). Only items equal in every word are left in slot order,
// so the bytes written do not depend on it.
template <unsigned n, bool two_level, bool last_table>
struct SortKeys {
    static constexpr uint32_t groups = last_table ? 1 : n / 4;
    static constexpr uint32_t group_bits = log2_exact(groups);
    // Last table: the f7 bits within a sorted row.
    static constexpr uint32_t key_bits = last_table ? 6 + log2_exact(n) : packed_offset_bits;
    static constexpr uint32_t coarse_bits = last_table ? (key_bits < 9 ? key_bits : 9)
                                            : two_level ? (9 - group_bits < 8 ? 9 - group_bits : 8)
                                                        : 0;
    static constexpr uint32_t count = groups << coarse_bits;

    template <class Item>
    __device__ static uint32_t f7_bits(const Item& item)
    {
        return (item.w[1] >> 10) & ((1u << key_bits) - 1);
    }
    template <class Item>
    __device__ static uint64_t order_word(const Item& item)
    {
        return uint64_t(item.w[1]) | uint64_t(item.w[2]) << 32;
    }
    template <class Item>
    __device__ static uint32_t coarse(const Item& item)
    {
        if constexpr (last_table) {
            return f7_bits(item) >> (key_bits - coarse_bits);
        } else if constexpr (two_level) {
            const uint32_t group = (item.w[0] >> packed_offset_bits) & (groups - 1);
            return (group << coarse_bits) | uint32_t(order_word(item) >> (64 - coarse_bits));
        } else {
            return (item.w[0] >> packed_offset_bits) & (groups - 1);
        }
    }
    // Whether a goes before b within the same coarse key.
    template <class Item>
    __device__ static bool before(const Item& a, const Item& b)
    {
        if constexpr (last_table) {
            const uint32_t fa = f7_bits(a), fb = f7_bits(b);
            if (fa != fb)
                return fa < fb;
            const uint32_t pa = a.w[1] & 0x3FF, pb = b.w[1] & 0x3FF;
            if (pa != pb)
                return pa < pb;
            return a.w[0] < b.w[0];
        } else {
            const uint64_t ka = order_word(a), kb = order_word(b);
            if (ka != kb)
                return ka < kb;
            const uint32_t oa = a.w[0] & packed_offset_mask, ob = b.w[0] & packed_offset_mask;
            if (oa != ob)
                return oa < ob;
            constexpr unsigned words = sizeof(Item) / 4;
            for (unsigned k = 3; k < words; ++k)
                if (a.w[k] != b.w[k])
                    return a.w[k] < b.w[k];
            return false;
        }
    }
};

// Work item w: the row it lands in, the sorted row's index, and where its
// items are.
struct SortWork {
    uint32_t row, sorted_row, base, source_row, source_start;
};

__device__ __forceinline__ SortWork sort_work(const SortStage2Params& p, bool split, uint32_t w)
{
    SortWork r;
    if (split) {
        r.row = p.first_row + (w >> p.log_fan_out);
        const uint32_t k = w & ((1u << p.log_fan_out) - 1);
        r.sorted_row = (r.row << p.log_fan_out) + k;
        r.base = p.offsets[r.sorted_row];
        r.source_row = r.row + p.source_offset;
        r.source_start = k * p.sub_row_capacity;
    } else {
        r.row = p.first_row + w;
        r.sorted_row = r.row;
        r.base = 0;
        r.source_row = r.row;
        r.source_start = 0;
    }
    return r;
}

}  // namespace

template <class Item, unsigned threads, unsigned n, unsigned capacity, bool two_level, bool last_table>
__global__ void __launch_bounds__(threads) cuda_plotter_sort_stage_2(SortStage2Params p)
{
    using Keys = SortKeys<n, two_level, last_table>;
    static_assert(capacity < 65536 && Keys::count <= 512);
    struct Shared {
        Item items[capacity];
        uint16_t order[two_level ? capacity : 1];
        uint32_t start[Keys::count + 1];
        uint32_t cursor[Keys::count];
        uint32_t work;
    };
    __shared__ Shared s;
    const RowAddressing<Item> rows{reinterpret_cast<Item*>(p.sort_blocks), p.pitch};
    const bool split = p.offsets != nullptr;
    const uint32_t work_count = split ? p.row_count << p.log_fan_out : p.row_count;
    for (;;) {
        // Thread 0 takes the next (sub-)row that holds items and writes the
        // group records of the empty ones it passes: no items, at the base.
        // (A full bucket has no empty row: there it takes one turn.)
        if (threadIdx.x == 0) {
            for (;;) {
                s.work = atomicAdd(p.work_counter, 1u);
                if (s.work >= work_count)
                    break;
                const SortWork r = sort_work(p, split, s.work);
                if (p.counts[r.sorted_row] != 0)
                    break;
                for (uint32_t j = 0; j < Keys::groups; ++j)
                    p.group_records[r.sorted_row * Keys::groups + j] = r.base;
            }
        }
        for (uint32_t k = threadIdx.x; k < Keys::count; k += threads)
            s.cursor[k] = 0;
        __syncthreads();
        const uint32_t w = s.work;
        if (w >= work_count)
            return;

        const SortWork r = sort_work(p, split, w);
        const uint32_t row = r.row, sorted_row = r.sorted_row, base = r.base;
        const uint32_t source_row = r.source_row, source_start = r.source_start;
        const uint32_t held = p.counts[sorted_row];
        const uint32_t count = min_u32(held, capacity);
        if (threadIdx.x == 0 && held > capacity)
            atomicOr(p.capacity_flag, capacity_flag_sort);

        for (uint32_t i = threadIdx.x; i < count; i += threads) {
            const Item item = rows.at(source_row, source_start + i);
            s.items[i] = item;
            atomicAdd(&s.cursor[Keys::coarse(item)], 1u);
        }
        __syncthreads();
        if (threadIdx.x == 0) {
            uint32_t running = 0;
            for (uint32_t k = 0; k < Keys::count; ++k) {
                s.start[k] = running;
                running += s.cursor[k];
                s.cursor[k] = 0;
            }
            s.start[Keys::count] = running;
        }
        __syncthreads();

        if constexpr (last_table) {
            if (threadIdx.x == 0)
                p.group_records[sorted_row] = (count << 16) | base;
        } else {
            for (uint32_t j = threadIdx.x; j < Keys::groups; j += threads) {
                const uint32_t first = s.start[j << Keys::coarse_bits];
                const uint32_t end = s.start[(j + 1) << Keys::coarse_bits];
                p.group_records[sorted_row * Keys::groups + j] = ((end - first) << 16) | (base + first);
            }
        }

        const uint32_t last_index = p.row_items - 1 - base;
        auto store = [&](uint32_t i, uint32_t rank) {
            Item item = s.items[i];
            if constexpr (!last_table)
                item.w[0] &= packed_offset_mask;
            rows.at(row, last_index - rank) = item;
        };
        if constexpr (!two_level) {
            for (uint32_t i = threadIdx.x; i < count; i += threads) {
                const uint32_t k = Keys::coarse(s.items[i]);
                store(i, s.start[k] + atomicAdd(&s.cursor[k], 1u));
            }
        } else {
            for (uint32_t i = threadIdx.x; i < count; i += threads) {
                const uint32_t k = Keys::coarse(s.items[i]);
                s.order[s.start[k] + atomicAdd(&s.cursor[k], 1u)] = uint16_t(i);
            }
            __syncthreads();
            // Within a coarse key: rank by the whole order, equal items by slot.
            for (uint32_t slot = threadIdx.x; slot < count; slot += threads) {
                const uint32_t i = s.order[slot];
                const Item item = s.items[i];
                const uint32_t k = Keys::coarse(item);
                uint32_t rank = s.start[k];
                for (uint32_t q = s.start[k]; q < s.start[k + 1]; ++q) {
                    const Item& other = s.items[s.order[q]];
                    rank += Keys::before(other, item) || (q < slot && !Keys::before(item, other));
                }
                store(i, rank);
            }
        }
        __syncthreads();
    }
}

cudaError_t launch_cuda_plotter_sort_stage_2(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                             const SortGeometry& g, unsigned pass, GPULayoutKey key)
{
    const bool split = g.fan_out >= 2;
    if (pass >= g.stage2_passes)
        throw EEE("BB100800");
    const PlotterArenaLayout a = plotter_arena_layout(key);
    SortStage2Params p;
    p.work_counter = work_counter_at(arena, work_counter::sort_stage_2 + pass);
    p.sort_blocks = arena_at<uint8_t>(arena, a.sort_blocks);
    p.counts = arena_at<const uint32_t>(arena, split ? a.scratch1 : a.row_counts);
    p.offsets = split ? arena_at<const uint32_t>(arena, a.scratch2) : nullptr;
    p.group_records = arena_at<uint32_t>(arena, a.group_records);
    if (split) {
        p.first_row = pass * g.rows_per_pass;
        p.row_count = p.first_row < g.rows ? min_u32(g.rows_per_pass, g.rows - p.first_row) : 0;
        p.source_offset = g.rows_per_pass;
    } else {
        p.first_row = 0;
        p.row_count = g.rows;
        p.source_offset = 0;
    }
    p.log_fan_out = g.log_fan_out;
    p.sub_row_capacity = g.sub_row_capacity;
    p.row_items = uint32_t(g.row_items);
    p.pitch = g.pitch;
    p.capacity_flag = arena_at<uint32_t>(arena, a.capacity_flag());

    // Persistent blocks, as in stage 1: the blocks take the (sub-)rows in turn.
    const uint32_t work = split ? p.row_count << p.log_fan_out : p.row_count;
    const dim3 grid(work == 0 ? 1 : min_u32(work, persistent_blocks(ctx)));
    // An instance holds about 11 standard deviations above the mean count of
    // its rows at k=32 (1.08 to 1.32 times the fullest row of a table); the
    // stored tables' 4-group instance and the last table's 2,048-value one
    // take nearly all of a block's 48 KiB of shared memory.
#define SORT2(item, threads, n, capacity, two_level, last) \
    launch_kernel(cuda_plotter_sort_stage_2<item, threads, n, capacity, two_level, last>, grid, dim3(threads), 0, \
                  stream, p)
    if (g.last_table) {
        switch (g.stage2_n) {
        case 4: return SORT2(Item16, 128, 4, 432, true, true);
        case 8: return SORT2(Item16, 256, 8, 754, true, true);
        case 16: return SORT2(Item16, 512, 16, 1358, true, true);
        case 32: return SORT2(Item16, 512, 32, 2486, true, true);
        default: throw EEE("38D6831D");
        }
    }
    switch (g.item_bytes) {
    case 8:
        switch (g.stage2_n) {
        case 8: return SORT2(Item8, 128, 8, 730, false, false);
        case 16: return SORT2(Item8, 256, 16, 1298, false, false);
        case 32: return SORT2(Item8, 512, 32, 2372, false, false);
        case 64: return SORT2(Item8, 512, 64, 4452, false, false);
        default: throw EEE("9B77C8FE");
        }
    case 16:
        switch (g.stage2_n) {
        case 8: return SORT2(Item16, 256, 8, 730, false, false);
        case 16: return SORT2(Item16, 512, 16, 1298, false, false);
        case 32: return SORT2(Item16, 512, 32, 2372, false, false);
        default: throw EEE("654A0E5A");
        }
    case 32:
        if (g.two_level) {
            switch (g.stage2_n) {
            case 4: return SORT2(Item32, 256, 4, 425, true, false);
            case 8: return SORT2(Item32, 512, 8, 730, true, false);
            case 16: return SORT2(Item32, 512, 16, 1298, true, false);
            default: throw EEE("9FCA7A2C");
            }
        }
        switch (g.stage2_n) {
        case 8: return SORT2(Item32, 512, 8, 730, false, false);
        case 16: return SORT2(Item32, 512, 16, 1298, false, false);
        default: throw EEE("E621E264");
        }
    default: throw EEE("AAB6F143");
    }
#undef SORT2
}

cudaError_t launch_cuda_plotter_sort_stage_2(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                             unsigned t, unsigned pass, GPULayoutKey key)
{
    return launch_cuda_plotter_sort_stage_2(stream, ctx, arena, sort_geometry(key, t), pass, key);
}

}  // namespace gpu::plotter
