// Table 1 on the device: ChaCha8 with eight rounds, one keystream block per
// thread and iteration, its 16 words 16 x values.

#include "gpu/plotter/device_fx.h"
#include "gpu/plotter/first_table.h"

namespace gpu::plotter {

namespace {

__host__ __device__ __forceinline__ uint32_t rotl32(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

__host__ __device__ __forceinline__ void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    a += b;
    d = rotl32(d ^ a, 16);
    c += d;
    b = rotl32(b ^ c, 12);
    a += b;
    d = rotl32(d ^ a, 8);
    c += d;
    b = rotl32(b ^ c, 7);
}

}  // namespace

template <unsigned threads>
__global__ void __launch_bounds__(threads) cuda_plotter_generate_first_table(FirstTableParams p)
{
    __shared__ uint32_t work;
    const RowAddressing<Item8> rows{reinterpret_cast<Item8*>(p.sort_blocks), p.pitch};
    for (;;) {
        if (threadIdx.x == 0)
            work = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t w = work;
        __syncthreads();
        if (w >= p.work_items)
            return;
        for (uint32_t i = 0; i < p.iterations; ++i) {
            const uint32_t counter = (i << 22) + (p.step << 15) + w * threads + threadIdx.x;
            uint32_t x[16];
            // First round: the counter column here, the others from the host.
            x[0] = p.initial[0];
            x[4] = p.initial[4];
            x[8] = p.initial[8];
            x[12] = counter;
            quarter_round(x[0], x[4], x[8], x[12]);
            for (int c = 0; c < 3; ++c) {
                x[1 + c] = p.column_words[4 * c];
                x[5 + c] = p.column_words[4 * c + 1];
                x[9 + c] = p.column_words[4 * c + 2];
                x[13 + c] = p.column_words[4 * c + 3];
            }
            quarter_round(x[0], x[5], x[10], x[15]);
            quarter_round(x[1], x[6], x[11], x[12]);
            quarter_round(x[2], x[7], x[8], x[13]);
            quarter_round(x[3], x[4], x[9], x[14]);
            for (int round = 1; round < 4; ++round) {
                quarter_round(x[0], x[4], x[8], x[12]);
                quarter_round(x[1], x[5], x[9], x[13]);
                quarter_round(x[2], x[6], x[10], x[14]);
                quarter_round(x[3], x[7], x[11], x[15]);
                quarter_round(x[0], x[5], x[10], x[15]);
                quarter_round(x[1], x[6], x[11], x[12]);
                quarter_round(x[2], x[7], x[8], x[13]);
                quarter_round(x[3], x[4], x[9], x[14]);
            }
            for (int n = 0; n < 16; ++n) {
                const uint32_t word = x[n] + (n == 12 ? counter : p.initial[n]);
                const uint64_t y = (uint64_t(bswap32(word)) << 6) | (counter >> 22);
                const SplitY s = split_y(y);
                const uint32_t slot = entry_slot(s.bucket, s.group, p.slots_per_bucket, p.slot_shift);
                const uint32_t at = bounded_append(&p.fine_counts[slot], p.row_capacity);
                if (at < p.row_capacity) {
                    Item8 item;
                    item.w[0] = (s.group << packed_offset_bits) | s.offset;
                    item.w[1] = counter * 16 + uint32_t(n);
                    rows.at(slot, at) = item;
                } else {
                    atomicOr(p.capacity_flag, capacity_flag_rows);
                }
            }
        }
    }
}

FirstTableParams first_table_params(void* arena, const uint8_t key[32], unsigned step, GPULayoutKey layout)
{
    const PlotterArenaLayout a = plotter_arena_layout(layout);
    const GenerationRows g = generation_rows(layout, 1);
    FirstTableParams p{};
    p.work_counter = work_counter_at(arena, work_counter::first_table);
    p.fine_counts = arena_at<uint32_t>(arena, a.fine_counts);
    p.sort_blocks = arena_at<uint8_t>(arena, a.sort_blocks);
    const uint32_t constants[4] = {1634760805u, 857760878u, 2036477234u, 1797285236u};
    for (int i = 0; i < 4; ++i)
        p.initial[i] = constants[i];
    for (int i = 0; i < 8; ++i)
        p.initial[4 + i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
                           uint32_t(key[4 * i + 3]) << 24;
    for (int i = 12; i < 16; ++i)
        p.initial[i] = 0;
    for (int c = 1; c < 4; ++c) {
        uint32_t a0 = p.initial[c], b0 = p.initial[4 + c], c0 = p.initial[8 + c], d0 = p.initial[12 + c];
        quarter_round(a0, b0, c0, d0);
        p.column_words[4 * (c - 1)] = a0;
        p.column_words[4 * (c - 1) + 1] = b0;
        p.column_words[4 * (c - 1) + 2] = c0;
        p.column_words[4 * (c - 1) + 3] = d0;
    }
    p.step = step;
    p.slots_per_bucket = g.slots_per_bucket;
    p.slot_shift = g.slot_shift;
    p.row_capacity = g.row_capacity;
    p.pitch = g.pitch;
    p.capacity_flag = arena_at<uint32_t>(arena, a.capacity_flag());
    p.work_items = first_table_work_items;
    p.iterations = first_table_iterations;
    return p;
}

cudaError_t run_first_table(cudaStream_t stream, const GPUPlotterContext* ctx, const FirstTableParams& p)
{
    return launch_kernel(cuda_plotter_generate_first_table<32>, dim3(persistent_blocks(ctx)), dim3(32), 0, stream, p);
}

cudaError_t launch_cuda_plotter_generate_first_table(cudaStream_t stream, const GPUPlotterContext* ctx,
                                                     const uint8_t key[32], unsigned step, void* arena,
                                                     GPULayoutKey layout)
{
    return run_first_table(stream, ctx, first_table_params(arena, key, step, layout));
}

}  // namespace gpu::plotter
