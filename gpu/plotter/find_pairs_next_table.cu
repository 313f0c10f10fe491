// The fused kernel of the tables that are not stored: one block of 256
// threads per adjacent group pair finds its pairs and appends one item of the
// next table per pair; the pairs never leave shared memory.

#include "gpu/context_open_constants.h"
#include "gpu/plotter/device_pair_finder.h"
#include "gpu/plotter/next_table.h"
#include "gpu/plotter/next_table_records.h"

// The matching targets of this unit's pair finder and the binomial rows of
// the tuple codes, uploaded when a plotting context opens.
__constant__ uint32_t _1F03E5B0[128];
__device__ uint32_t _12E04D0B[3 * 513];

namespace gpu {

static_assert(sizeof(_12E04D0B) == binomial_table_bytes);

cudaError_t upload_next_table_matching_targets(const MatchingTargetTable& table)
{
    return cudaMemcpyToSymbol(_1F03E5B0, table.data(), sizeof(table), 0, cudaMemcpyHostToDevice);
}

cudaError_t upload_binomial_tables(const uint32_t* rows)
{
    return cudaMemcpyToSymbol(_12E04D0B, rows, binomial_table_bytes, 0, cudaMemcpyHostToDevice);
}

}  // namespace gpu

namespace gpu::plotter {

inline constexpr uint32_t next_table_group_capacity = 425;
inline constexpr uint32_t next_table_max_pairs = 1024;

template <class In, class Out, unsigned t, unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_find_pairs_and_generate_next_table(NextTableParams p)
{
    using Shared = PairFinderShared<11, next_table_group_capacity, next_table_max_pairs>;
    __shared__ Shared s;
    __shared__ uint32_t work;
    __shared__ GroupSpan spans[2];
    for (;;) {
        // Thread 0 takes the next group pair with entries on both sides; a
        // pair with an empty side has no pairs. (A full bucket has no empty
        // group: there it takes one turn.)
        if (threadIdx.x == 0) {
            for (;;) {
                work = atomicAdd(p.work_counter, 1u);
                const uint32_t g = walk_group_pair(work, p.pass, p.walk_shift, p.walk_pass_bits, p.walk_mask);
                if (g >= p.group_pairs)
                    break;
                spans[0] = group_span(p.parents, g, next_table_group_capacity);
                spans[1] = group_span(p.parents, g + 1, next_table_group_capacity);
                if (spans[0].count != 0 && spans[1].count != 0)
                    break;
            }
        }
        __syncthreads();
        const uint32_t g = walk_group_pair(work, p.pass, p.walk_shift, p.walk_pass_bits, p.walk_mask);
        if (g >= p.group_pairs)
            return;
        const GroupSpan left = spans[0], right = spans[1];
        for (uint32_t i = threadIdx.x; i < left.count; i += threads)
            s.left[i] = uint16_t(group_item<In>(p.parents, left, i).w[0] & packed_offset_mask);
        for (uint32_t i = threadIdx.x; i < right.count; i += threads)
            s.right[i] = uint16_t(group_item<In>(p.parents, right, i).w[0] & packed_offset_mask);
        __syncthreads();
        cuda_find_pairs<threads>(s, left.count, right.count, g & 1, _1F03E5B0);

        const uint32_t n = found_pairs(s);
        if (threadIdx.x == 0 && (s.pair_count > n || left.total > left.count || right.total > right.count))
            atomicOr(p.capacity_flag, capacity_flag_pairs);
        for (uint32_t k = threadIdx.x; k < n; k += threads) {
            const uint32_t pair = s.pairs[k];
            const uint32_t i = pair & 0xFFFF, j = pair >> 16;
            const In l = group_item<In>(p.parents, left, i);
            const In r = group_item<In>(p.parents, right, j);
            PairContext c;
            c.level = p.level;
            c.bucket = p.step;
            c.left_group = g;
            c.left_offset = s.left[i];
            c.left_position = 0;
            c.right_rank = 0;
            c.binomials = _12E04D0B;
            append_item<Out>(p, build_next_item<t>(l.w, r.w, c), t + 1);
        }
        __syncthreads();
    }
}

NextTableParams next_table_params(void* arena, unsigned t, unsigned step, unsigned pass, GPULayoutKey key)
{
    const PlotterArenaLayout a = plotter_arena_layout(key);
    const GenerationRows rows = generation_rows(key, t + 1);
    const PassWalk walk = pass_walk(key);
    NextTableParams p{};
    p.work_counter = work_counter_at(arena, work_counter::next_table + pass);
    p.parents = parent_rows(arena, t, key);
    p.fine_counts = arena_at<uint32_t>(arena, a.fine_counts);
    p.sort_blocks = arena_at<uint8_t>(arena, a.sort_blocks);
    p.slots_per_bucket = rows.slots_per_bucket;
    p.slot_shift = rows.slot_shift;
    p.row_capacity = rows.row_capacity;
    p.pitch = rows.pitch;
    p.level = key.level();
    p.step = step;
    p.pass = pass;
    p.walk_shift = walk.shift;
    p.walk_pass_bits = walk.pass_bits;
    p.walk_mask = walk.mask;
    p.group_pairs = uint32_t(plotter_group_pairs);
    p.parent_row_count = uint32_t(plotter_group_slots >> p.parents.group_shift);
    p.parent_item_bytes = device_item_bytes(t, key.level());
    p.capacity_flag = arena_at<uint32_t>(arena, a.capacity_flag());
    p.match_buffers = arena_at<const uint32_t>(arena, a.match_buffers());
    p.pair_counts = arena_at<const uint32_t>(arena, a.pair_counts());
    p.left_marks = arena_at<const uint32_t>(arena, a.left_marks());
    p.right_marks = arena_at<const uint32_t>(arena, a.right_marks());
    p.positions = arena_at<const uint32_t>(arena, a.positions());
    p.offset = 0;
    return p;
}

cudaError_t run_find_pairs_and_generate_next_table(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned t,
                                                   const NextTableParams& p)
{
    const dim3 grid(persistent_blocks(ctx)), block(256);
#define FUSED(in, out, table) \
    launch_kernel(cuda_plotter_find_pairs_and_generate_next_table<in, out, table, 256>, grid, block, 0, stream, p)
    switch (t) {
    case 1: return FUSED(Item8, Item16, 1);
    case 2: return FUSED(Item16, Item32, 2);
    case 3: return FUSED(Item32, Item32, 3);
    case 4: return FUSED(Item32, Item32, 4);
    default: throw EEE("1A493A97");
    }
#undef FUSED
}

cudaError_t launch_cuda_plotter_find_pairs_and_generate_next_table(cudaStream_t stream, const GPUPlotterContext* ctx,
                                                                   void* arena, unsigned t, unsigned step,
                                                                   unsigned pass, GPULayoutKey key)
{
    const uint32_t level = key.level();
    if (!plotter_level_supported(level)) {
        switch (t) {
        case 1: throw EEE("6F62D2C9");
        case 2: throw EEE("7FC495B2");
        case 3: throw EEE("0171230C");
        case 4: throw EEE("7F15C05C");
        default: throw EEE("1A493A97");
        }
    }
    if (t == 4 && level <= 10)
        throw EEE("7F15C05C");
    if (t < 1 || t > 4)
        throw EEE("1A493A97");
    return run_find_pairs_and_generate_next_table(stream, ctx, t, next_table_params(arena, t, step, pass, key));
}

}  // namespace gpu::plotter
