// Per-bucket sums of the fine counts: one block per bucket, taken from the
// launch's work counter.

#include "gpu/plotter/count_chain.h"

namespace gpu::plotter {

template <unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_calculate_combined_item_count(CombinedCountParams p)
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
            const uint32_t begin = min_u32(p.total, b * p.per_bucket);
            const uint32_t end = min_u32(p.total, (b + 1) * p.per_bucket);
            uint32_t sum = 0;
            for (uint32_t i = begin; i < end; ++i)
                sum += p.fine_counts[i];
            p.bucket_counts[b] = sum;
        }
        __syncthreads();
    }
}

cudaError_t run_combined_item_count(cudaStream_t stream, const GPUPlotterContext* ctx, const CombinedCountParams& p)
{
    return launch_kernel(cuda_plotter_calculate_combined_item_count<32>, dim3(persistent_blocks(ctx)), dim3(32), 0,
                         stream, p);
}

cudaError_t launch_cuda_plotter_calculate_combined_item_count(cudaStream_t stream, const GPUPlotterContext* ctx,
                                                              void* arena, unsigned t, unsigned final_flag,
                                                              GPULayoutKey key)
{
    const CountSource src = count_chain_source(key, t, final_flag);
    const PlotterArenaLayout a = plotter_arena_layout(key);
    CombinedCountParams p;
    p.work_counter = work_counter_at(arena, work_counter::combined_count + (final_flag != 0));
    p.fine_counts = arena_at<const uint32_t>(arena, src.offset);
    p.bucket_counts = arena_at<uint32_t>(arena, a.bucket_counts());
    p.total = src.total;
    p.per_bucket = src.per_bucket;
    return run_combined_item_count(stream, ctx, p);
}

}  // namespace gpu::plotter
