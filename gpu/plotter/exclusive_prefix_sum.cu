// Exclusive prefix sums over the 128 bucket counts, by one thread.

#include "gpu/plotter/count_chain.h"

namespace gpu::plotter {

__global__ void cuda_plotter_exclusive_prefix_sum(PrefixSumParams p)
{
    uint32_t running = 0;
    for (uint32_t i = 0; i < count_buckets; ++i) {
        p.bucket_offsets[i] = running;
        running += p.bucket_counts[i];
    }
    if (p.total != nullptr)
        *p.total = running;
}

cudaError_t run_exclusive_prefix_sum(cudaStream_t stream, const PrefixSumParams& p)
{
    return launch_kernel(cuda_plotter_exclusive_prefix_sum, dim3(1), dim3(1), 0, stream, p);
}

cudaError_t launch_cuda_plotter_exclusive_prefix_sum(cudaStream_t stream, const GPUPlotterContext*, void* arena,
                                                     unsigned, unsigned final_flag, GPULayoutKey key)
{
    const PlotterArenaLayout a = plotter_arena_layout(key);
    PrefixSumParams p;
    p.bucket_counts = arena_at<const uint32_t>(arena, a.bucket_counts());
    p.bucket_offsets = arena_at<uint32_t>(arena, a.bucket_offsets());
    // Only the chain after marking (stored items) reports its total.
    p.total = final_flag != 0 ? arena_at<uint32_t>(arena, a.item_counter()) : nullptr;
    return run_exclusive_prefix_sum(stream, p);
}

}  // namespace gpu::plotter
