/*
 * Checks PlotterConfig's memory plan against hand-worked figures: the fixed bytes per level,
 * worker count, temporary-file count and GPU flag; the node count with and without temporary
 * files; the error text for bad budgets, levels and file counts; and the temporary-file sizes. It
 * also checks that the layout scaled from the default geometry matches plotformat's own layout
 * byte for byte. Expected errors are compared as exact strings through error_of.
 */
#include "plotter/plotter_config.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/plotter/bucket_test_support.h"

namespace plotter {
namespace {

using plotter_test::error_of;

// One row per plan; the fields go into PlotterConfig in the order workers, memory budget 0,
// temp_files, level, gpu.
struct FixedCase {
    uint8_t level_byte;
    uint64_t workers;
    uint64_t temp_files;
    uint8_t gpu;
    uint64_t expected;  // worked out by hand from the memory plan's figures
};

TEST(PlotterMemoryPlan, FixedPartOverLevelsWorkersAndTempFiles) {
    // Worked level-9 row: a = 3,898,656, times (1 + 256) is 1,001,954,592; adding 1 × 199,991 and
    // 2,436,325,376 gives 3,438,479,959. For level 20, a is 0, so the total is 4 × 199,991 +
    // 2,436,325,376 = 2,437,125,340.
    const FixedCase cases[] = {
        // CPU: a * (w + 256) + w * 199,991 + 2,436,325,376 + n * 8,441,344,
        // a = v * 134,436 rounded up to 16.
        {9, 1, 0, 0, 3438479959ull},    // a = 3,898,656
        {10, 8, 4, 0, 3465441592ull},   // a = 3,764,208
        {11, 16, 16, 0, 3525320304ull}, // a = 3,495,344
        {14, 2, 1, 0, 3312281998ull},   // a = 3,360,912
        {20, 4, 0, 0, 2437125340ull},   // no such level: a = 0
        // GPU: a figure per level, v * 65,664 for the download buffer's
        // room past a bucket, plus n * 8,441,344.
        {9, 32, 0, 1, 4045441664ull},
        {12, 1, 2, 1, 3860409600ull},
        {14, 1, 16, 1, 3911285888ull},
    };
    for (const FixedCase& c : cases) {
        PlotterConfig config{c.workers, 0, c.temp_files, c.level_byte, c.gpu};
        EXPECT_EQ(config.fixed_memory_bytes(), c.expected)
            << "level " << int(c.level_byte) << " workers " << c.workers << " temp files " << c.temp_files;
    }
    // Level 15 on the GPU path throws instead of returning a figure, and the exact error text is
    // compared.
    EXPECT_EQ(error_of([] { PlotterConfig{1, 0, 0, 15, 1}.fixed_memory_bytes(); }), "1902162E");
}

TEST(PlotterMemoryPlan, NodeCountsWithAndWithoutTempFiles) {
    // Without temporary files two whole tables of the widest records, whatever the budget.
    const uint64_t in_memory[6] = {119168, 115072, 106880, 106880, 102784, 102784};
    for (uint8_t level = 9; level <= 14; ++level) {
        PlotterConfig config{4, 0, 0, level, 0};
        // The budget leaves exactly 1,024 nodes of 1,048,608 bytes above the fixed part, yet the
        // in-memory count still follows the level.
        config.memory_budget = config.fixed_memory_bytes() + 1073774592;
        EXPECT_EQ(plan_plotter_memory(config).node_count, in_memory[level - 9]) << int(level);
        EXPECT_EQ(in_memory_node_count(level), in_memory[level - 9]);
    }
    // Level 8 lies below the table of levels 9 to 14 and gets 128 nodes.
    EXPECT_EQ(in_memory_node_count(8), 128u);

    // With temporary files: whatever the budget leaves, 1,048,608 bytes a node.
    PlotterConfig config{8, 0, 3, 11, 0};
    const uint64_t fixed = config.fixed_memory_bytes();
    config.memory_budget = fixed + 1073774592;
    const PlotterMemoryPlan exact = plan_plotter_memory(config);
    EXPECT_EQ(exact.node_count, 1024u);
    EXPECT_EQ(exact.fixed_bytes, fixed);
    EXPECT_EQ(exact.largest_record_size, 26u);
    config.memory_budget = fixed + 1073774592 + 10 * 1048608 + 1048607;
    // Ten more whole nodes plus 1,048,607 bytes gives 1,034 nodes; the partial node is dropped,
    // not rounded up.
    EXPECT_EQ(plan_plotter_memory(config).node_count, 1034u);
    // One byte short of 1,024 nodes makes planning fail rather than plan fewer nodes.
    config.memory_budget = fixed + 1073774592 - 1;
    EXPECT_EQ(error_of([&] { plan_plotter_memory(config); }), "BC795C07");

    // The budget is checked before the file limit.
    PlotterConfig too_many{1, 0, 17, 9, 0};
    // With a budget of 0, 17 files fail on the budget first; once the budget fits, they fail on
    // the file limit instead.
    EXPECT_EQ(error_of([&] { plan_plotter_memory(too_many); }), "BC795C07");
    too_many.memory_budget = too_many.fixed_memory_bytes() + 1073774592;
    EXPECT_EQ(error_of([&] { plan_plotter_memory(too_many); }), "B8AC7EB7");
}

TEST(PlotterMemoryPlan, TempFileSizes) {
    // k = ceil(ceil(33,619,968 / n) / 36,157) slots of 128 MiB per half.
    EXPECT_EQ(temp_half_size(1), 930ull * 134217728);
    // For n = 1, 33,619,968 / 36,157 rounds up to 930 slots. The expected file is two such halves
    // plus 8,192 bytes. For n = 16, each file takes 2,101,248, which gives 59 slots.
    EXPECT_EQ(planned_temp_file_size(1), 249644982272ull);
    EXPECT_EQ(temp_half_size(16), 59ull * 134217728);
    EXPECT_EQ(planned_temp_file_size(16), 15837700096ull);
    // Zero temporary files plan a size of 0 rather than failing.
    EXPECT_EQ(planned_temp_file_size(0), 0u);
    EXPECT_EQ(error_of([] { planned_temp_file_size(17); }), "2A474139");
    EXPECT_EQ(temp_file_allocation_size(16), plotformat::temp_file_space_needed(16));
    EXPECT_EQ(temp_file_allocation_size(16), planned_temp_file_size(16) + 16781312);
}

TEST(PlotterMemoryPlan, ScaledLayoutMatchesTheFormatAtTheRealSizes) {
    const PlotterGeometry standard;
    const uint32_t record_sizes[] = {8, 9, 13, 20, 24, 29};
    for (uint32_t n = 0; n <= 16; ++n) {
        if (n > 0) {
            // The half size is compared only for n from 1 to 16; n = 0 still compares the bucket
            // layouts below.
            EXPECT_EQ(detail::scaled_temp_half_size(n, standard), plotformat::temp_half_bytes(n)) << n;
        }
        for (uint32_t size : record_sizes) {
            for (uint32_t half = 0; half < 2; ++half) {
                std::array<BucketRegion, 128> scaled{}, real{};
                // Every bucket's offset, size in MiB and capacity must match plotformat for each
                // record size and both halves.
                detail::scaled_temp_half(n, size, half, standard, scaled);
                plotformat::compute_temp_file_layout(n, size, half, real);
                for (uint32_t b = 0; b < 128; ++b) {
                    ASSERT_EQ(scaled[b].offset, real[b].offset) << n << " " << size << " " << half << " " << b;
                    ASSERT_EQ(scaled[b].size_mib, real[b].size_mib);
                    ASSERT_EQ(scaled[b].capacity, real[b].capacity);
                }
            }
        }
    }
    std::array<BucketRegion, 128> regions{};
    // A file count above 16 and a half index other than 0 or 1 are both rejected.
    EXPECT_EQ(error_of([&] { detail::scaled_temp_half(17, 8, 0, standard, regions); }), "2A474139");
    EXPECT_EQ(error_of([&] { detail::scaled_temp_half(1, 8, 2, standard, regions); }), "4AA18EC96");
}

}  // namespace
}  // namespace plotter
