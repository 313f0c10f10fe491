/*
 * Turns a PlotterConfig and a PlotterGeometry into sizes: the fixed memory, the bucket node count,
 * and the layout and sizes of the temporary files. Each sizing function first asks is_standard();
 * the default geometry goes to the plot format's own functions, and any other geometry goes to the
 * scaled arithmetic in detail. That arithmetic sizes a half of a temporary file for the widest
 * record, so that a half laid out for any narrower record fits inside it. plan_plotter_memory
 * rejects the budget and the file count before it picks an in-memory node count or one derived
 * from the budget.
 */
#include "plotter/plotter_config.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "plotter/table_records.h"

namespace plotter {

namespace {

constexpr uint64_t min_budget_nodes = BucketPipeline::min_node_count;
constexpr uint64_t widest_record = 29;

uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint32_t clamp32(uint64_t value) {
    // Saturates rather than truncates, so a count above 32 bits reaches plotter_fixed_memory_bytes
    // as the 32-bit maximum instead of wrapping to a small number.
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

bool known_level(uint32_t level_byte) { return level_byte >= 9 && level_byte <= 14; }

}  // namespace

uint64_t PlotterConfig::fixed_memory_bytes() const {
    return plotformat::plotter_fixed_memory_bytes(clamp32(workers), clamp32(temp_file_limit), level_byte, gpu != 0);
}

bool PlotterGeometry::is_standard() const {
    // Compares each field against a default-constructed geometry; of the pipeline geometry only
    // node_size and bucket_records take part.
    const PlotterGeometry s{};
    return pipeline.node_size == s.pipeline.node_size && pipeline.bucket_records == s.pipeline.bucket_records &&
           slice_entries == s.slice_entries && match_groups == s.match_groups && park_slots == s.park_slots &&
           park_range_capacity == s.park_range_capacity && write_buffer_bytes == s.write_buffer_bytes &&
           temp_spare_bytes == s.temp_spare_bytes;
}

uint32_t largest_record_size(uint32_t level_byte) {
    return known_level(level_byte) ? largest_entry_size(level_byte) : 0;
}

uint64_t in_memory_node_count(uint32_t level_byte, const PlotterGeometry& geometry) {
    if (geometry.is_standard()) return BucketPipeline::in_memory_node_count(level_byte);
    const uint64_t v = largest_record_size(level_byte);
    // An unknown level has no record size and gets one node per bucket.
    if (v == 0) return BucketPipeline::bucket_count;
    // Per bucket: the records times v bytes, rounded up to whole nodes, plus one. Example: v=10,
    // 1000 records and 4096-byte nodes give ceil(10000/4096)=3, plus 1, so 4 nodes per bucket.
    return BucketPipeline::bucket_count *
           (div_ceil(v * geometry.pipeline.bucket_records, geometry.pipeline.node_size) + 1);
}

PlotterMemoryPlan plan_plotter_memory(const PlotterConfig& config, const PlotterGeometry& geometry) {
    PlotterMemoryPlan plan;
    plan.largest_record_size = largest_record_size(config.level_byte);
    plan.fixed_bytes = config.fixed_memory_bytes();
    const uint64_t least = plan.fixed_bytes + min_budget_nodes * budget_bytes_per_node;
    // least < fixed_bytes catches an addition that wrapped past 64 bits, which would otherwise let
    // a tiny budget pass.
    if (least < plan.fixed_bytes || config.memory_budget < least) throw std::runtime_error("BC795C07");
    if (config.temp_file_limit > BucketPipeline::max_temp_files) throw std::runtime_error("B8AC7EB7");
    // Without temporary files the count depends only on the level and the geometry; the budget
    // counts only in the check above.
    plan.node_count = config.temp_file_limit == 0
                          ? in_memory_node_count(config.level_byte, geometry)
                          : BucketPipeline::node_count_for_budget(config.memory_budget, plan.fixed_bytes);
    return plan;
}

namespace detail {

uint64_t scaled_temp_half_size(uint32_t n, const PlotterGeometry& geometry) {
    if (n == 0 || n > BucketPipeline::max_temp_files) throw std::runtime_error("2A474139");
    const uint64_t node = geometry.pipeline.node_size;
    // k is the nodes per bucket in one file: the records split over n files, divided by how many
    // widest_record-byte records fit in a node. Example: 1000 records, n=4 and 290-byte nodes give
    // 290/29=10 and ceil(1000/4)=250, so ceil(250/10)=25 nodes.
    const uint64_t k = div_ceil(div_ceil(geometry.pipeline.bucket_records, n), node / widest_record);
    return k * BucketPipeline::bucket_count * node;
}

void scaled_temp_half(uint32_t n, uint32_t record_size, uint32_t half, const PlotterGeometry& geometry,
                      std::span<BucketRegion, BucketPipeline::bucket_count> regions) {
    const uint64_t node = geometry.pipeline.node_size;
    const uint64_t records = geometry.pipeline.bucket_records;
    if (half > 1) throw std::runtime_error("4AA18EC96");
    if (n > BucketPipeline::max_temp_files) throw std::runtime_error("2A474139");
    if (record_size == 0 || record_size > node) throw std::runtime_error("6C69F532");
    const uint64_t e = node / record_size;
    if (n == 0) {
        // With no files every bucket starts at the data offset, with a zero second value and a
        // capacity of the records rounded up to whole nodes of e.
        for (BucketRegion& r : regions) r = {plotformat::temp_data_offset, 0, div_ceil(records, e) * e};
        return;
    }
    // Half 1 begins where half 0's widest-record size ends, so a record_size no larger than
    // widest_record keeps the two halves apart.
    const uint64_t base = plotformat::temp_data_offset + (half == 0 ? 0 : scaled_temp_half_size(n, geometry));
    const uint64_t f = div_ceil(div_ceil(records, n), e);
    // Bucket b takes f consecutive nodes, and the third value counts f nodes of e records in each
    // of n files. Example: 10-byte records in 290-byte nodes give e=29 and f=ceil(250/29)=9, so
    // bucket b starts at base+b*2610 with capacity 4*29*9=1044.
    for (uint64_t b = 0; b < regions.size(); ++b) regions[b] = {base + b * f * node, f, n * e * f};
}

}  // namespace detail

void plan_temp_half(uint32_t n, uint32_t record_size, uint32_t half, const PlotterGeometry& geometry,
                    std::span<BucketRegion, BucketPipeline::bucket_count> regions) {
    if (geometry.is_standard()) {
        plotformat::compute_temp_file_layout(n, record_size, half, regions);
    } else {
        detail::scaled_temp_half(n, record_size, half, geometry, regions);
    }
}

uint64_t temp_half_size(uint32_t n, const PlotterGeometry& geometry) {
    return geometry.is_standard() ? plotformat::temp_half_bytes(n) : detail::scaled_temp_half_size(n, geometry);
}

uint64_t planned_temp_file_size(uint32_t n, const PlotterGeometry& geometry) {
    if (n > BucketPipeline::max_temp_files) throw std::runtime_error("2A474139");
    if (n == 0) return 0;
    return 2 * temp_half_size(n, geometry) + plotformat::temp_data_offset;
}

uint64_t temp_file_allocation_size(uint32_t n, const PlotterGeometry& geometry) {
    if (geometry.is_standard()) return plotformat::temp_file_space_needed(n);
    if (n > BucketPipeline::max_temp_files) throw std::runtime_error("2A474139");
    // With no files, only the data offset and the spare room are counted.
    const uint64_t halves = n == 0 ? 0 : 2 * temp_half_size(n, geometry);
    return halves + plotformat::temp_data_offset + geometry.temp_spare_bytes;
}

}  // namespace plotter
