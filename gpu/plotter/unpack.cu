// Unpack: every uploaded entry back into an item in the row of its group (or,
// in the last table, of its f7 range), checked on the way. An entry whose
// offset is not below 15,113, whose row does not exist, or that finds its row
// full sets the verify flag and is not stored.

#include "gpu/plotter/device_fx.h"
#include "gpu/plotter/pack_items.h"

namespace gpu::plotter {

inline constexpr uint32_t unpack_chunk_entries = 64 * 4;

template <unsigned N, class Item, unsigned threads, bool last>
__global__ void __launch_bounds__(threads) cuda_plotter_unpack(UnpackParams p)
{
    static_assert(N <= sizeof(Item));
    __shared__ uint32_t work;
    const RowAddressing<Item> rows{reinterpret_cast<Item*>(p.sort_blocks), p.pitch};
    const uint32_t chunks = (p.count + unpack_chunk_entries - 1) / unpack_chunk_entries;
    for (;;) {
        if (threadIdx.x == 0)
            work = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t c = work;
        __syncthreads();
        if (c >= chunks)
            return;
        const uint32_t end = min_u32(p.count, (c + 1) * unpack_chunk_entries);
        for (uint32_t e = c * unpack_chunk_entries + threadIdx.x; e < end; e += threads) {
            const uint8_t* entry = p.input + uint64_t(e) * N;
            Item item{};
            for (unsigned b = 0; b < N; ++b)
                item.w[b / 4] |= uint32_t(entry[b]) << (8 * (b % 4));
            uint32_t row;
            bool valid;
            if constexpr (last) {
                // f7 bits 0..16 at entry bits 42..58, bits 17..24 in byte 8.
                const uint32_t f7 = ((item.w[1] >> 10) & 0x1FFFF) | (item.w[2] & 0xFF) << 17;
                row = f7 >> p.row_shift;
                valid = row < p.rows;
                item.w[1] = (item.w[1] & 0x3FF) | (f7 & p.keep_mask) << 10;
                item.w[2] = 0;
            } else {
                const uint32_t offset = item.w[0] & packed_offset_mask;
                const uint32_t group = item.w[0] >> packed_offset_bits;
                row = group >> p.row_shift;
                valid = offset < kbc_width && row < p.rows;
                item.w[0] = ((group & p.keep_mask) << packed_offset_bits) | offset;
            }
            if (valid) {
                const uint32_t at = bounded_append(&p.row_counts[row], p.row_capacity);
                valid = at < p.row_capacity;
                if (valid)
                    rows.at(row, p.reverse ? p.row_capacity - 1 - at : at) = item;
            }
            if (!valid)
                *p.verify_flag = 1;
        }
    }
}

UnpackParams unpack_params(void* arena, unsigned t, unsigned count, GPULayoutKey key)
{
    const PlotterArenaLayout a = plotter_arena_layout(key);
    const SortGeometry g = sort_geometry(key, t);
    UnpackParams p;
    p.work_counter = work_counter_at(arena, work_counter::unpack);
    p.input = arena_at<const uint8_t>(arena, a.input_bucket);
    p.sort_blocks = arena_at<uint8_t>(arena, a.sort_blocks);
    p.row_counts = arena_at<uint32_t>(arena, a.row_counts);
    p.verify_flag = arena_at<uint32_t>(arena, a.verify_flag);
    p.count = count;
    p.rows = g.rows;
    if (g.last_table) {
        p.row_shift = 25 - log2_exact(g.rows);
        p.keep_mask = (1u << p.row_shift) - 1;
    } else {
        p.row_shift = log2_exact(g.groups_per_row);
        p.keep_mask = g.groups_per_row - 1;
    }
    p.row_capacity = uint32_t(g.row_items);
    p.reverse = g.stage2_passes == 0 ? 1 : 0;
    p.pitch = g.pitch;
    return p;
}

cudaError_t run_unpack(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned entry_bytes, unsigned item_bytes,
                       const UnpackParams& p)
{
    const dim3 grid(persistent_blocks(ctx)), block(64);
#define UNPACK(n, item, last) launch_kernel(cuda_plotter_unpack<n, item, 64, last>, grid, block, 0, stream, p)
    switch (item_bytes) {
    case 8:
        if (entry_bytes == 8)
            return UNPACK(8, Item8, false);
        break;
    case 16:
        switch (entry_bytes) {
        case 9: return UNPACK(9, Item16, true);
        case 13: return UNPACK(13, Item16, false);
        case 14: return UNPACK(14, Item16, false);
        default: break;
        }
        break;
    case 32:
        switch (entry_bytes) {
        case 20: return UNPACK(20, Item32, false);
        case 22: return UNPACK(22, Item32, false);
        case 23: return UNPACK(23, Item32, false);
        case 24: return UNPACK(24, Item32, false);
        case 25: return UNPACK(25, Item32, false);
        case 26: return UNPACK(26, Item32, false);
        case 28: return UNPACK(28, Item32, false);
        case 29: return UNPACK(29, Item32, false);
        default: break;
        }
        break;
    default: throw EEE("660E82F0");
    }
#undef UNPACK
    throw EEE("FA83A6DD");
}

cudaError_t launch_cuda_plotter_unpack(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena, unsigned t,
                                       unsigned count, GPULayoutKey key)
{
    const uint32_t entry = table_entry_bytes(t, key.level());
    const uint32_t item = device_item_bytes(t, key.level());
    return run_unpack(stream, ctx, entry, item, unpack_params(arena, t, count, key));
}

}  // namespace gpu::plotter
