#pragma once

// What the farm core tells the plotter, and the memory and temporary-file
// plan that follows from it. The plan is computed in the production sizes;
// only the buffers actually allocated follow the PlotterGeometry, which tests
// shrink so that a whole plotter fits in a few megabytes.

#include <cstdint>
#include <span>

#include "plotformat/plot_header.h"
#include "plotter/bucket_pipeline.h"

namespace plotter {

struct PlotterConfig {
    // Worker threads of the plotter's pool and number of per-worker objects.
    uint64_t workers = 1;
    // Bytes the plotter may take from its allocator.
    uint64_t memory_budget = 0;
    // The most temporary files a plot may use, 0 to 16; 0 keeps the whole
    // plot in memory.
    uint64_t temp_file_limit = 0;
    // Compression level of new plots, 9 to 14.
    uint8_t level_byte = 9;
    // 1 when the plot is made on a GPU.
    uint8_t gpu = 0;
    // Priority of the worker pool and the park writers: -1 the lowest (nice
    // 19), so that mining always comes first; 0 the creating thread's.
    int32_t priority = -1;

    // Host memory the plotter needs besides its bucket nodes. With the GPU
    // flag a level outside 9 to 14 fails with "1902162E".
    uint64_t fixed_memory_bytes() const;
};

// The sizes of the plotter's buffers. The defaults are the real ones.
struct PlotterGeometry {
    // Node size and records of one bucket.
    BucketPipelineGeometry pipeline{};
    // Records of one sub-bucket array and entries of one park slice.
    uint64_t slice_entries = 134436;
    // Matching groups of one bucket over its 256 sub-buckets (256 x 556).
    uint64_t match_groups = 142336;
    // Slices in the park writer's ring.
    uint32_t park_slots = 512;
    // Parks one stored table may have.
    uint64_t park_range_capacity = 2097152;
    // Size of each of the two buffers shared by the file writers.
    uint64_t write_buffer_bytes = 134217728;
    // Room a temporary file is given beyond its planned size.
    uint64_t temp_spare_bytes = 16781312;

    bool is_standard() const;
};

// The largest record size of a level (table 4's), 0 outside 9 to 14.
uint32_t largest_record_size(uint32_t level_byte);

// Bytes of one node as the budget counts it: the node and its 32-byte header.
inline constexpr uint64_t budget_bytes_per_node = 1048608;
// Bytes of the park slices of the park writer: 512 slices of 134,436 10-byte entries.
inline constexpr uint64_t park_entry_bytes = 10;

struct PlotterMemoryPlan {
    uint32_t largest_record_size = 0;  // v
    uint64_t fixed_bytes = 0;
    uint64_t node_count = 0;
};

// The plan of construction: "1902162E" from the fixed part, "BC795C07" when
// the budget is below the fixed part plus 1024 nodes, "B8AC7EB7" for more
// than 16 temporary files. Without temporary files the node count holds two
// whole tables of the level whatever the budget.
PlotterMemoryPlan plan_plotter_memory(const PlotterConfig& config, const PlotterGeometry& geometry = {});

// Nodes that hold two tables of the level's widest records in memory.
uint64_t in_memory_node_count(uint32_t level_byte, const PlotterGeometry& geometry = {});

// The regions of one half of the temporary files for n files (0 to 16) and
// records of `record_size` bytes.
void plan_temp_half(uint32_t n, uint32_t record_size, uint32_t half, const PlotterGeometry& geometry,
                    std::span<BucketRegion, BucketPipeline::bucket_count> regions);
// Bytes of one half of a temporary file (n = 1 to 16).
uint64_t temp_half_size(uint32_t n, const PlotterGeometry& geometry = {});
// The planned size of one temporary file: both halves behind the record
// area; 0 without temporary files. "2A474139" above 16.
uint64_t planned_temp_file_size(uint32_t n, const PlotterGeometry& geometry = {});
// The size the temporary files are extended to before the first phase.
uint64_t temp_file_allocation_size(uint32_t n, const PlotterGeometry& geometry = {});

namespace detail {
// The layout arithmetic for any node size and bucket capacity; with the
// standard sizes it gives what the plot format's own functions give.
void scaled_temp_half(uint32_t n, uint32_t record_size, uint32_t half, const PlotterGeometry& geometry,
                      std::span<BucketRegion, BucketPipeline::bucket_count> regions);
uint64_t scaled_temp_half_size(uint32_t n, const PlotterGeometry& geometry);
}  // namespace detail

}  // namespace plotter
