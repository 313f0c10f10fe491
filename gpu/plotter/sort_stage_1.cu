// Sort stage 1: splits the rows that are too large for one block's shared
// memory into sub-rows by the high bits of their group (or of their f7 key in
// the last table). Also the geometry both stages share.

#include "gpu/plotter/sort_kernels.h"

namespace gpu::plotter {

SortGeometry sort_geometry(GPULayoutKey key, unsigned t)
{
    if (!key.has_tier())
        throw EEE("BB100800");
    SortGeometry g;
    g.table = t;
    g.item_bytes = device_item_bytes(t, key.level());
    g.last_table = t == 7;
    g.two_level = !g.last_table && g.item_bytes == 32 && table_is_stored(key, t);
    g.row_items = sort_row_items(key, g.item_bytes);
    g.pitch = sort_row_pitch(key, g.item_bytes);
    const uint32_t capacity = uint32_t(bucket_capacity(key));
    const uint32_t entries = layout_capped_entries(key);

    if (!g.last_table) {
        g.rows = entries;
        g.groups_per_row = uint32_t(plotter_group_slots) / entries;
        const uint32_t ratio = 4 * g.groups_per_row;  // R
        const uint32_t per_512 = 512 / g.item_bytes;
        const uint32_t fan_out = ratio / per_512;
        if (fan_out >= 2) {
            g.fan_out = fan_out;
            g.rows_per_pass = capacity - entries;
            g.stage1_passes = 11;
            g.stage2_passes = 11;
            g.stage2_n = per_512;
        } else {
            g.stage2_passes = 1;
            g.stage2_n = ratio;
        }
        const uint32_t sub_groups = g.groups_per_row / g.fan_out;
        g.log_fan_out = log2_exact(g.fan_out);
        g.digit_shift = log2_exact(sub_groups) >= 2 ? log2_exact(sub_groups) - 2 : 0;
        g.keep_mask = (1u << (packed_offset_bits + log2_exact(sub_groups))) - 1;
        g.sub_row_capacity = bucket_group_capacity(g.stage2_n);
        if (sort_stage_2_skipped(key, t))
            g.stage2_passes = 0;
    } else {
        // Table 7: a bucket is 2^25 f7 values; the rows as generated hold
        // 2^25 / rows of them, the sorted rows at most 2,048.
        const uint32_t rows = uint32_t(largest_power_of_two(entries));
        const uint32_t sorted_rows = rows < 16384 ? 16384 : rows;
        g.rows = rows;
        if (sorted_rows > rows) {
            g.fan_out = sorted_rows / rows;
            g.rows_per_pass = rows / 16;
            g.stage1_passes = 16;
            g.stage2_passes = 16;
        } else {
            g.stage2_passes = 1;
        }
        g.log_fan_out = log2_exact(g.fan_out);
        g.stage2_n = (1u << 19) / sorted_rows;
        const uint32_t sub_key_bits = 25 - log2_exact(sorted_rows);
        g.digit_shift = sub_key_bits;
        g.keep_mask = (1u << (10 + sub_key_bits)) - 1;
        g.sub_row_capacity = count_upper_bound(64ull * g.stage2_n);
    }
    return g;
}

template <class Item, unsigned threads, bool last_table>
__global__ void __launch_bounds__(threads) cuda_plotter_sort_stage_1(SortStage1Params p)
{
    constexpr unsigned key_word = last_table ? 1 : 0;
    constexpr unsigned key_shift = last_table ? 10 : 16;
    __shared__ uint32_t counters[16];
    __shared__ uint32_t work;
    const RowAddressing<Item> rows{reinterpret_cast<Item*>(p.sort_blocks), p.pitch};
    const uint32_t fan_out = 1u << p.log_fan_out;
    for (;;) {
        // Thread 0 takes the next row that holds items and gives the empty
        // ones it passes empty sub-rows at offset 0. (A full bucket has no
        // empty row: there it takes one turn.)
        if (threadIdx.x == 0) {
            for (;;) {
                work = atomicAdd(p.work_counter, 1u);
                if (work >= p.row_count)
                    break;
                const uint32_t row = p.first_row + work;
                if (p.row_counts[row] != 0)
                    break;
                for (uint32_t d = 0; d < fan_out; ++d) {
                    p.sub_row_counts[(row << p.log_fan_out) + d] = 0;
                    p.sub_row_offsets[(row << p.log_fan_out) + d] = 0;
                }
            }
        }
        if (threadIdx.x < fan_out)
            counters[threadIdx.x] = 0;
        __syncthreads();
        const uint32_t w = work;
        if (w >= p.row_count)
            return;
        const uint32_t row = p.first_row + w;
        const uint32_t destination = row + p.row_offset;
        const uint32_t n = p.row_counts[row];
        for (uint32_t i = threadIdx.x; i < n; i += threads) {
            Item item = rows.at(row, i);
            const uint32_t digit = ((item.w[key_word] >> key_shift) >> p.digit_shift) & (fan_out - 1);
            const uint32_t position = atomicAdd(&counters[digit], 1u);
            if (position < p.sub_row_capacity) {
                item.w[key_word] &= p.keep_mask;
                rows.at(destination, digit * p.sub_row_capacity + position) = item;
            }
        }
        __syncthreads();
        const uint32_t first_sub_row = row << p.log_fan_out;
        if (threadIdx.x < fan_out) {
            p.sub_row_counts[first_sub_row + threadIdx.x] = min_u32(counters[threadIdx.x], p.sub_row_capacity);
            if (counters[threadIdx.x] > p.sub_row_capacity)
                atomicOr(p.capacity_flag, capacity_flag_sort);
        }
        if (threadIdx.x == 0) {
            uint32_t running = 0;
            for (uint32_t d = 0; d < fan_out; ++d) {
                p.sub_row_offsets[first_sub_row + d] = running;
                running += min_u32(counters[d], p.sub_row_capacity);
            }
        }
        __syncthreads();
    }
}

cudaError_t launch_cuda_plotter_sort_stage_1(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                             const SortGeometry& g, unsigned pass, GPULayoutKey key)
{
    if (g.fan_out < 2)
        throw EEE("18927502");
    if (g.fan_out > 16 || (g.item_bytes != 8 && g.item_bytes != 16 && g.item_bytes != 32))
        throw EEE("569813FA");
    if (pass >= g.stage1_passes)
        throw EEE("660E82F0");
    const PlotterArenaLayout a = plotter_arena_layout(key);
    SortStage1Params p;
    p.work_counter = work_counter_at(arena, work_counter::sort_stage_1 + pass);
    p.sort_blocks = arena_at<uint8_t>(arena, a.sort_blocks);
    p.row_counts = arena_at<const uint32_t>(arena, a.row_counts);
    p.sub_row_counts = arena_at<uint32_t>(arena, a.scratch1);
    p.sub_row_offsets = arena_at<uint32_t>(arena, a.scratch2);
    p.first_row = pass * g.rows_per_pass;
    p.row_count = p.first_row < g.rows ? min_u32(g.rows_per_pass, g.rows - p.first_row) : 0;
    p.row_offset = g.rows_per_pass;
    p.log_fan_out = g.log_fan_out;
    p.sub_row_capacity = g.sub_row_capacity;
    p.digit_shift = g.digit_shift;
    p.keep_mask = g.keep_mask;
    p.pitch = g.pitch;
    p.capacity_flag = arena_at<uint32_t>(arena, a.capacity_flag());

    const unsigned max_blocks = persistent_blocks(ctx);
    const dim3 grid(p.row_count == 0 ? 1 : min_u32(p.row_count, max_blocks));
    if (g.last_table) {
        if (g.item_bytes != 16)
            throw EEE("1F48AA62");
        return launch_kernel(cuda_plotter_sort_stage_1<Item16, 512, true>, grid, dim3(512), 0, stream, p);
    }
    switch (g.item_bytes) {
    case 8: return launch_kernel(cuda_plotter_sort_stage_1<Item8, 512, false>, grid, dim3(512), 0, stream, p);
    case 16: return launch_kernel(cuda_plotter_sort_stage_1<Item16, 512, false>, grid, dim3(512), 0, stream, p);
    default: return launch_kernel(cuda_plotter_sort_stage_1<Item32, 512, false>, grid, dim3(512), 0, stream, p);
    }
}

cudaError_t launch_cuda_plotter_sort_stage_1(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                             unsigned t, unsigned pass, GPULayoutKey key)
{
    return launch_cuda_plotter_sort_stage_1(stream, ctx, arena, sort_geometry(key, t), pass, key);
}

}  // namespace gpu::plotter
