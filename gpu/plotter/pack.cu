// Pack: one block of 64 threads per slot of the generated table copies the
// first N bytes of each of its items to the slot's place in the packed output.
// Entries past the output's end are not written and flag the step.

#include "gpu/plotter/pack_items.h"

namespace gpu::plotter {

template <unsigned N, class Item, unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_pack(PackParams p)
{
    static_assert(N <= sizeof(Item));
    __shared__ uint32_t work;
    const RowAddressing<Item> rows{reinterpret_cast<Item*>(const_cast<uint8_t*>(p.sort_blocks)), p.pitch};
    for (;;) {
        if (threadIdx.x == 0)
            work = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t r = work;
        __syncthreads();
        if (r >= p.slots)
            return;
        const uint32_t count = min_u32(p.fine_counts[r], p.row_capacity);
        const uint64_t room = p.output_bytes / N;
        const uint64_t first = p.positions[r];
        const uint32_t n = first >= room ? 0 : room - first < count ? uint32_t(room - first) : count;
        if (n < count && threadIdx.x == 0)
            atomicOr(p.capacity_flag, capacity_flag_output);
        uint8_t* out = p.output + first * N;
        for (uint32_t k = threadIdx.x; k < n; k += threads) {
            const Item item = rows.at(r, k);
            uint8_t* entry = out + uint64_t(k) * N;
            for (unsigned b = 0; b < N; ++b)
                entry[b] = uint8_t(item.w[b / 4] >> (8 * (b % 4)));
        }
    }
}

PackParams pack_params(void* arena, unsigned t, GPULayoutKey key)
{
    const PlotterArenaLayout a = plotter_arena_layout(key);
    const GenerationRows rows = generation_rows(key, t + 1);
    PackParams p;
    p.work_counter = work_counter_at(arena, work_counter::pack);
    p.sort_blocks = arena_at<const uint8_t>(arena, a.sort_blocks);
    p.fine_counts = arena_at<const uint32_t>(arena, a.fine_counts);
    p.positions = arena_at<const uint32_t>(arena, a.positions());
    p.output = arena_at<uint8_t>(arena, a.packed_output);
    p.output_bytes = a.output_bytes;
    p.capacity_flag = arena_at<uint32_t>(arena, a.capacity_flag());
    p.slots = count_buckets * rows.slots_per_bucket;
    p.row_capacity = rows.row_capacity;
    p.pitch = rows.pitch;
    return p;
}

cudaError_t run_pack(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned entry_bytes, unsigned item_bytes,
                     const PackParams& p)
{
    const dim3 grid(persistent_blocks(ctx)), block(64);
#define PACK(n, item) launch_kernel(cuda_plotter_pack<n, item, 64>, grid, block, 0, stream, p)
    switch (item_bytes) {
    case 8:
        if (entry_bytes == 8)
            return PACK(8, Item8);
        break;
    case 16:
        switch (entry_bytes) {
        case 9: return PACK(9, Item16);
        case 13: return PACK(13, Item16);
        case 14: return PACK(14, Item16);
        default: break;
        }
        break;
    case 32:
        switch (entry_bytes) {
        case 20: return PACK(20, Item32);
        case 22: return PACK(22, Item32);
        case 23: return PACK(23, Item32);
        case 24: return PACK(24, Item32);
        case 25: return PACK(25, Item32);
        case 26: return PACK(26, Item32);
        case 28: return PACK(28, Item32);
        case 29: return PACK(29, Item32);
        default: break;
        }
        break;
    default: break;
    }
#undef PACK
    throw EEE("EEEEF5DE");
}

cudaError_t launch_cuda_plotter_pack(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena, unsigned t,
                                     GPULayoutKey key)
{
    const uint32_t entry = table_entry_bytes(t + 1, key.level());
    const uint32_t item = device_item_bytes(t + 1, key.level());
    return run_pack(stream, ctx, entry, item, pack_params(arena, t, key));
}

}  // namespace gpu::plotter
