// Where every slot's entries start: its bucket's offset plus the counts of the
// slots before it in the bucket. Also the count chain as the steps run it.

#include "gpu/plotter/count_chain.h"

namespace gpu::plotter {

template <unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_calculate_item_position(ItemPositionParams p)
{
    __shared__ uint32_t bucket;
    for (;;) {
        if (threadIdx.x == 0)
            bucket = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t b = bucket;
        if (b >= count_buckets)
            return;
        if (threadIdx.x == 0) {
            uint32_t running = p.bucket_offsets[b];
            const uint32_t end = min_u32(p.total, (b + 1) * p.per_bucket);
            for (uint32_t i = min_u32(p.total, b * p.per_bucket); i < end; ++i) {
                p.positions[i] = running;
                running += p.fine_counts[i];
            }
        }
        __syncthreads();
    }
}

cudaError_t run_item_position(cudaStream_t stream, const GPUPlotterContext* ctx, const ItemPositionParams& p)
{
    return launch_kernel(cuda_plotter_calculate_item_position<32>, dim3(persistent_blocks(ctx)), dim3(32), 0, stream,
                         p);
}

cudaError_t launch_cuda_plotter_calculate_item_position(cudaStream_t stream, const GPUPlotterContext* ctx,
                                                        void* arena, unsigned t, unsigned final_flag,
                                                        GPULayoutKey key)
{
    const CountSource src = count_chain_source(key, t, final_flag);
    const PlotterArenaLayout a = plotter_arena_layout(key);
    ItemPositionParams p;
    p.work_counter = work_counter_at(arena, work_counter::item_position + (final_flag != 0));
    p.fine_counts = arena_at<const uint32_t>(arena, src.offset);
    p.bucket_offsets = arena_at<const uint32_t>(arena, a.bucket_offsets());
    p.positions = arena_at<uint32_t>(arena, a.positions());
    p.total = src.total;
    p.per_bucket = src.per_bucket;
    return run_item_position(stream, ctx, p);
}

cudaError_t launch_count_chain(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena, unsigned t,
                               unsigned final_flag, GPULayoutKey key)
{
    cudaError_t e = launch_cuda_plotter_calculate_combined_item_count(stream, ctx, arena, t, final_flag, key);
    if (e == cudaSuccess)
        e = launch_cuda_plotter_exclusive_prefix_sum(stream, ctx, arena, t, final_flag, key);
    if (e == cudaSuccess)
        e = launch_cuda_plotter_calculate_item_position(stream, ctx, arena, t, final_flag, key);
    return e;
}

}  // namespace gpu::plotter
