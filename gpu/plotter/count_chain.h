#pragma once

// The count chain that follows every kernel which distributes entries into
// slots: per-bucket sums of the fine counts, their exclusive prefix sums, and
// the start of every slot; plus the count of marked entries per group that the
// pair finder left behind. Each launcher works on the caller's stream and does
// not wait; the kernels read what the kernel before them wrote.

#include <cstdint>

#include "gpu/plotter/plotter_items.h"

namespace gpu::plotter {

inline constexpr uint32_t count_buckets = 128;

// Parameter records, passed to the kernels by value.
struct CombinedCountParams {
    uint32_t* work_counter;
    const uint32_t* fine_counts;
    uint32_t* bucket_counts;  // 128
    uint32_t total;           // slots in fine_counts
    uint32_t per_bucket;      // slots of one bucket
};

struct PrefixSumParams {
    const uint32_t* bucket_counts;  // 128
    uint32_t* bucket_offsets;       // 128
    uint32_t* total;                // or null
};

struct ItemCountParams {
    uint32_t* work_counter;
    const uint32_t* left_marks;   // 14 words per group pair
    const uint32_t* right_marks;  // 14 words per group pair
    uint32_t* item_counts;        // one per group
    uint32_t groups;              // 142,208 in a bucket
};

struct ItemPositionParams {
    uint32_t* work_counter;
    const uint32_t* fine_counts;
    const uint32_t* bucket_offsets;
    uint32_t* positions;
    uint32_t total;
    uint32_t per_bucket;
};

// Which counts the chain (t, final) sums: the array and its slot numbers.
struct CountSource {
    uint64_t offset;  // arena offset of the counts
    uint32_t total;
    uint32_t per_bucket;
};

// Slots per bucket of the table-7 rows: as generated, and as sorted for storing.
constexpr uint32_t last_table_generated_slots(GPULayoutKey key)
{
    return key.has_tier() ? layout_capped_entries(key) >= 142208 ? 1024u : 32u << key.tier() : 1u;
}
constexpr uint32_t last_table_sorted_slots(GPULayoutKey key)
{
    const uint32_t j = last_table_generated_slots(key);
    return key.has_tier() && j < 128 ? 128u : j;
}

inline CountSource count_chain_source(GPULayoutKey key, unsigned t, unsigned final_flag)
{
    const PlotterArenaLayout a = plotter_arena_layout(key);
    if (final_flag != 0 && t == 7) {
        const uint32_t j = last_table_sorted_slots(key);
        // At tiers 0 and 1 the table-7 rows were split into sub-rows, whose
        // counts sort stage 1 left in scratch 1.
        const bool split = key.has_tier() && key.tier() <= 1;
        return {split ? a.scratch1 : a.row_counts, count_buckets * j, j};
    }
    if (final_flag != 0)
        return {a.item_counts(), uint32_t(plotter_group_slots), uint32_t(plotter_group_slots / count_buckets)};
    const uint32_t j = t + 1 == 7 ? last_table_generated_slots(key) : uint32_t(plotter_fine_count_slots(key));
    return {a.fine_counts, count_buckets * j, j};
}

// The kernels, for tests and for callers that bring their own arrays.
cudaError_t run_combined_item_count(cudaStream_t stream, const GPUPlotterContext* ctx, const CombinedCountParams& p);
cudaError_t run_exclusive_prefix_sum(cudaStream_t stream, const PrefixSumParams& p);
cudaError_t run_item_count(cudaStream_t stream, const GPUPlotterContext* ctx, const ItemCountParams& p);
cudaError_t run_item_position(cudaStream_t stream, const GPUPlotterContext* ctx, const ItemPositionParams& p);

// The launchers over the arena regions of the key's layout.
cudaError_t launch_cuda_plotter_calculate_combined_item_count(cudaStream_t stream, const GPUPlotterContext* ctx,
                                                              void* arena, unsigned t, unsigned final_flag,
                                                              GPULayoutKey key);
cudaError_t launch_cuda_plotter_exclusive_prefix_sum(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                                     unsigned t, unsigned final_flag, GPULayoutKey key);
cudaError_t launch_cuda_plotter_calculate_item_count(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                                     GPULayoutKey key);
cudaError_t launch_cuda_plotter_calculate_item_position(cudaStream_t stream, const GPUPlotterContext* ctx,
                                                        void* arena, unsigned t, unsigned final_flag,
                                                        GPULayoutKey key);

// The whole chain (t, final): combined counts, prefix sums, positions.
cudaError_t launch_count_chain(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena, unsigned t,
                               unsigned final_flag, GPULayoutKey key);

}  // namespace gpu::plotter
