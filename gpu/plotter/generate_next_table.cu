// The next table from the pairs the marking kernel saved: one block per
// adjacent group pair refers to each pair's parents by the left parent's
// position among the step's stored items and the right parent's rank in its
// group, the same compacted indices that the write-items kernel gives them.

#include "gpu/plotter/next_table.h"
#include "gpu/plotter/next_table_records.h"

namespace gpu::plotter {

template <class In, class Out, unsigned t, unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_generate_next_table(NextTableParams p)
{
    constexpr uint32_t markable = plotter_mark_words * 32;
    __shared__ uint32_t marks[2][plotter_mark_words];
    __shared__ uint32_t work;
    __shared__ GroupSpan spans[2];
    for (;;) {
        // Thread 0 takes the next group pair that has pairs. (In a full
        // bucket nearly every one has: there it takes one turn.)
        if (threadIdx.x == 0) {
            for (;;) {
                work = atomicAdd(p.work_counter, 1u);
                const uint32_t g = walk_group_pair(work, p.pass, p.walk_shift, p.walk_pass_bits, p.walk_mask);
                if (g >= p.group_pairs || p.pair_counts[g] != 0)
                    break;
            }
        }
        __syncthreads();
        const uint32_t g = walk_group_pair(work, p.pass, p.walk_shift, p.walk_pass_bits, p.walk_mask);
        if (g >= p.group_pairs)
            return;
        const uint32_t n = min_u32(p.pair_counts[g], 1024);
        if (threadIdx.x < plotter_mark_words) {
            const uint32_t k = threadIdx.x;
            // Group g: left member of pair g, right member of pair g - 1; group
            // g + 1: right member of pair g, left member of pair g + 1.
            marks[0][k] = p.left_marks[uint64_t(g) * plotter_mark_words + k] |
                          (g > 0 ? p.right_marks[uint64_t(g - 1) * plotter_mark_words + k] : 0u);
            marks[1][k] = p.right_marks[uint64_t(g) * plotter_mark_words + k] |
                          (g + 1 < p.group_pairs ? p.left_marks[uint64_t(g + 1) * plotter_mark_words + k] : 0u);
        } else if (threadIdx.x < plotter_mark_words + 2) {
            const uint32_t side = threadIdx.x - plotter_mark_words;
            spans[side] = group_span(p.parents, g + side, markable);
        }
        __syncthreads();
        const GroupSpan left = spans[0], right = spans[1];
        const uint32_t first_position = p.offset + p.positions[g];
        const uint32_t* pairs = p.match_buffers + uint64_t(g) * 1024;
        for (uint32_t k = threadIdx.x; k < n; k += threads) {
            const uint32_t pair = pairs[k];
            const uint32_t i = pair & 0xFFFF, j = pair >> 16;
            if (i >= left.count || j >= right.count)
                continue;
            const In l = group_item<In>(p.parents, left, i);
            const In r = group_item<In>(p.parents, right, j);
            PairContext c;
            c.level = p.level;
            c.bucket = p.step;
            c.left_group = g;
            c.left_offset = l.w[0] & packed_offset_mask;
            c.left_position = first_position + mark_rank(marks[0], i);
            c.right_rank = mark_rank(marks[1], j);
            c.binomials = nullptr;
            append_item<Out>(p, build_next_item<t>(l.w, r.w, c), t + 1);
        }
        __syncthreads();
    }
}

cudaError_t run_generate_next_table(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned t,
                                    const NextTableParams& p)
{
    const dim3 grid(persistent_blocks(ctx)), block(256);
#define GENERATE(in, out, table) \
    launch_kernel(cuda_plotter_generate_next_table<in, out, table, 256>, grid, block, 0, stream, p)
    switch (t) {
    case 4: return GENERATE(Item32, Item32, 4);
    case 5: return GENERATE(Item32, Item32, 5);
    case 6: return GENERATE(Item32, Item16, 6);
    default: throw EEE("FBBE0789");
    }
#undef GENERATE
}

cudaError_t launch_cuda_plotter_generate_next_table(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                                    unsigned t, unsigned step, unsigned pass, int offset,
                                                    GPULayoutKey key)
{
    const uint32_t level = key.level();
    if (t == 4 && !(level == 9 || level == 10))
        throw EEE("A10BC2E8");
    if (t == 5 && !plotter_level_supported(level))
        throw EEE("BCAB61B7");
    if (t < 4 || t > 6 || !plotter_level_supported(level))
        throw EEE("FBBE0789");
    NextTableParams p = next_table_params(arena, t, step, pass, key);
    p.offset = uint32_t(offset);
    return run_generate_next_table(stream, ctx, t, p);
}

}  // namespace gpu::plotter
