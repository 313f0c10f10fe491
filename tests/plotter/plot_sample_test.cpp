// A sample plot: every phase of the real plotter over a few of its 128 steps at
// real density (real step sizes, full input buckets), one plot a step and a
// blank plot, in memory, with the plot files written to a scratch folder.
// Nothing stands in.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "plotter/first_table_phase.h"
#include "plotter/plot_sampler.h"
#include "plotter/table_records.h"

namespace plotter {
namespace {

namespace fs = std::filesystem;

TEST(PlotSampleTest, SpreadStepsAvoidTheLastBucket) {
    EXPECT_EQ(spread_sample_steps(1), std::vector<uint32_t>({63}));
    EXPECT_EQ(spread_sample_steps(4), std::vector<uint32_t>({15, 47, 79, 111}));
    EXPECT_EQ(spread_sample_steps(64).back(), 126u);
    EXPECT_THROW(spread_sample_steps(0), std::invalid_argument);
    EXPECT_THROW(spread_sample_steps(65), std::invalid_argument);
    EXPECT_THROW(PlotSampler({5, 5}), std::invalid_argument);
    EXPECT_THROW(PlotSampler({127}), std::invalid_argument);
    // An empty list makes a blank plot's runner, never a sample.
    EXPECT_NO_THROW(PlotSampler({}));
    EXPECT_THROW(run_plot_sample(PlotterConfig{2, 0, 0, 9, 0}, {}, fs::temp_directory_path()), std::invalid_argument);
}

TEST(PlotSampleTest, SampledStepsOfEveryPhaseCompleteAtRealDensity) {
    const fs::path dir = fs::temp_directory_path() / ("plot_sample_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const uint32_t level = 9;
#if defined(__SANITIZE_ADDRESS__)
    // One step a phase keeps the instrumented run within a few minutes.
    const std::vector<uint32_t> steps = spread_sample_steps(1);
#else
    const std::vector<uint32_t> steps = spread_sample_steps(2);
#endif
    const PlotSample sample = run_plot_sample(PlotterConfig{2, 0, 0, level, 0}, steps, dir);
    fs::remove_all(dir);

    const double full_step = double(first_table_step_x);
    for (uint32_t phase = 0; phase < 8; ++phase) {
        const PhaseSample& p = sample.phases[phase];
        SCOPED_TRACE("phase " + std::to_string(phase));
        std::printf("phase %u: %.2f s, %.2f cpu s, %llu in, %llu B read, %llu B written, %llu B to the plot\n",
                    phase, p.wall_seconds, p.cpu_seconds, (unsigned long long)p.records_in,
                    (unsigned long long)p.bytes_read, (unsigned long long)p.bytes_written,
                    (unsigned long long)p.plot_bytes);
        EXPECT_EQ(p.steps, steps.size());
        // Each sampled step took a whole real bucket: within a few percent of 2^25.
        const double per_step = double(p.records_in) / double(steps.size());
        EXPECT_GT(per_step, 0.95 * full_step);
        EXPECT_LT(per_step, 1.05 * full_step);
        if (phase > 0) {
            EXPECT_EQ(p.bytes_read, p.records_in * entry_size(phase - 1, level));
        }
        if (phase < 7) {
            // Every phase keeps about one output record per input record.
            const double out = double(p.bytes_written) / entry_size(phase, level);
            EXPECT_GT(out, 0.9 * double(p.records_in));
            EXPECT_LT(out, 1.1 * double(p.records_in));
        }
    }
    EXPECT_EQ(sample.phases[0].records_in, steps.size() * first_table_step_x);
    // The blank plot whose empty steps come off the figures found nothing to do.
    for (uint32_t phase = 0; phase < 8; ++phase) {
        const PhaseSample& b = sample.blank[phase];
        EXPECT_EQ(b.records_in + b.bytes_read + b.bytes_written, 0u) << phase;
        EXPECT_EQ(b.steps, 0u) << phase;
    }
    // The stored tables and table 7 reach the plot file as parks.
    for (uint32_t phase : {4u, 5u, 6u, 7u}) EXPECT_GT(sample.phases[phase].plot_bytes, 0u) << phase;
}

}  // namespace
}  // namespace plotter
