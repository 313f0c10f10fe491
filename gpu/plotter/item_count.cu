// Marked entries per group: an entry of group g counts once when it is the left
// member of a pair with group g + 1 or the right member of one with group g - 1.

#include "gpu/plotter/count_chain.h"

namespace gpu::plotter {

inline constexpr uint32_t item_count_chunk_groups = 16;

template <unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_calculate_item_count(ItemCountParams p)
{
    static_assert(threads >= plotter_mark_words);
    __shared__ uint32_t chunk;
    __shared__ uint32_t sieve[plotter_mark_words];
    const uint32_t chunks = (p.groups + item_count_chunk_groups - 1) / item_count_chunk_groups;
    for (;;) {
        if (threadIdx.x == 0)
            chunk = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t c = chunk;
        if (c >= chunks)
            return;
        const uint32_t end = min_u32(p.groups, (c + 1) * item_count_chunk_groups);
        for (uint32_t g = c * item_count_chunk_groups; g < end; ++g) {
            if (threadIdx.x < plotter_mark_words) {
                uint32_t word = 0;
                if (g > 0)
                    word |= p.right_marks[uint64_t(g - 1) * plotter_mark_words + threadIdx.x];
                if (g + 1 < p.groups)
                    word |= p.left_marks[uint64_t(g) * plotter_mark_words + threadIdx.x];
                sieve[threadIdx.x] = word;
            }
            __syncthreads();
            if (threadIdx.x == 0) {
                uint32_t n = 0;
                for (uint32_t i = 0; i < plotter_mark_words; ++i)
                    n += uint32_t(__popc(sieve[i]));
                p.item_counts[g] = n;
            }
            __syncthreads();
        }
    }
}

cudaError_t run_item_count(cudaStream_t stream, const GPUPlotterContext* ctx, const ItemCountParams& p)
{
    return launch_kernel(cuda_plotter_calculate_item_count<32>, dim3(persistent_blocks(ctx)), dim3(32), 0, stream,
                         p);
}

cudaError_t launch_cuda_plotter_calculate_item_count(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                                     GPULayoutKey key)
{
    const PlotterArenaLayout a = plotter_arena_layout(key);
    ItemCountParams p;
    p.work_counter = work_counter_at(arena, work_counter::item_count);
    p.left_marks = arena_at<const uint32_t>(arena, a.left_marks());
    p.right_marks = arena_at<const uint32_t>(arena, a.right_marks());
    p.item_counts = arena_at<uint32_t>(arena, a.item_counts());
    p.groups = uint32_t(plotter_group_slots);
    return run_item_count(stream, ctx, p);
}

}  // namespace gpu::plotter
