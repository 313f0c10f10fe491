// The start-up benchmark: the plot-count arithmetic, the measurement loop
// with a scripted clock, the printed lines, stops and failures, and the real
// CPU rebuild of the sample codes.

#include "farm/mining/benchmark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "gpu/scripted_backend_table.h"
#include "lookup/lookup_engine.h"
#include "runtime/startup_tables.h"
#include "tests/farm/farm_test_support.h"

using namespace farm_test;

namespace {

// Each CPU rebuild takes `rebuild_ns` of the scripted clock; the GPU levels
// answer from `gpu_ms`.
class ScriptedProbe final : public BenchmarkProbe {
public:
    int64_t now_ns() override { return clock_ns; }
    uint64_t rebuild_on_cpu(uint8_t level_byte, const std::array<uint32_t, 4>& groups) override
    {
        rebuilds.push_back({level_byte, groups});
        clock_ns += rebuild_ns;
        if (on_rebuild) on_rebuild(level_byte);
        return found;
    }
    std::optional<double> gpu_ms_per_quality(uint8_t level_byte) override
    {
        gpu_levels.push_back(level_byte);
        if (on_gpu) return on_gpu(level_byte);
        return gpu_ms;
    }

    struct Rebuild {
        uint8_t level;
        std::array<uint32_t, 4> groups;
    };
    int64_t clock_ns = 1700000000000000000;
    int64_t rebuild_ns = 250000000;
    uint64_t found = 3;
    double gpu_ms = 10;
    std::function<void(uint8_t)> on_rebuild;
    std::function<std::optional<double>(uint8_t)> on_gpu;
    std::vector<Rebuild> rebuilds;
    std::vector<uint8_t> gpu_levels;
};

// The multiset code of a >= b >= c >= d, as the tuple codes count it.
uint64_t multiset_code(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return binomial_tables_u64[2][a] + binomial_tables_u64[1][b] + binomial_tables_u64[0][c] + d;
}

struct BenchmarkRun {
    ScriptedProbe probe;
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> core_stopping{0};
    LogLines log;

    std::vector<std::string> run(uint64_t mask, int32_t filter = 512,
                                 std::vector<uint64_t> samples = {multiset_code(9, 7, 5, 3)})
    {
        StartupBenchmark(probe, {stop, core_stopping}, mask, filter, log.callback(), samples).run();
        return log.take();
    }
};

const std::vector<std::string> header = {"Starting benchmark",
                                         "Results are shown for plot filter 512 and for all mining GPUs combined",
                                         "This PC is capable to mine on:"};

}  // namespace

TEST(BenchmarkArithmetic, ResultLines)
{
    struct Case {
        uint8_t level;
        double ms;
        int32_t filter;
        const char* line;
    };
    const Case cases[] = {
        {9, 10, 512, "C10: 412677 plots (10ms/quality)"},
        {9, 10, 256, "C10: 206338 plots (10ms/quality)"},  // half the filter, half the plots
        {9, 400, 512, "C10: 0 plots (400ms/quality, too slow decompression)"},
        {11, 400, 512, "C12: 8922 plots (400ms/quality)"},
        {9, 0.0004, 512, "C10: 4155841275 plots (0ms/quality)"},
        {0, 0, 512, "C1: 0 plots"},
        {14, 3, 512, "C15: 1334622 plots (3ms/quality)"},
        // Old levels use the first column; halves of a millisecond round up.
        {4, 2.5, 512, "C5: 1659434 plots (3ms/quality)"},
        {0, 300, 32, "C1: 683 plots (300ms/quality)"},
        // The time limit: m * 1.05 * k against 6,000 (k = 16 up to C11, 8 above).
        {10, 357, 512, "C11: 8618 plots (357ms/quality)"},
        {10, 358, 512, "C11: 0 plots (358ms/quality, too slow decompression)"},
        {14, 715, 512, "C15: 0 plots (715ms/quality, too slow decompression)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(benchmark_result_line(c.level, c.ms, c.filter), c.line);
    }
}

TEST(BenchmarkArithmetic, GpuRateCountsOnlyGpusThatSpentTheirBudget)
{
    const int64_t second = 1000000000;
    // 10 runs in one second and 40 in two: 30 runs a second, 1000/30 ms each.
    EXPECT_DOUBLE_EQ(gpu_ms_per_quality({10, 40}, {second, 2 * second}, {second, second}), 1000.0 / 30);
    // A GPU short of its budget or without runs does not count.
    EXPECT_DOUBLE_EQ(gpu_ms_per_quality({10, 7, 0}, {second, second / 2, second}, {second, second, second}), 100);
    EXPECT_EQ(gpu_ms_per_quality({0}, {second}, {second}), 0);
    EXPECT_EQ(gpu_ms_per_quality({}, {}, {}), 0);
}

TEST(BenchmarkArithmetic, SampleGroupsAreTheMultisetShiftedByTheLevel)
{
    EXPECT_EQ(benchmark_sample_groups(multiset_code(1000, 500, 20, 3), 0), (std::array<uint32_t, 4>{1000, 500, 20, 3}));
    EXPECT_EQ(benchmark_sample_groups(multiset_code(1000, 500, 20, 3), 2), (std::array<uint32_t, 4>{250, 125, 5, 0}));
    EXPECT_EQ(benchmark_sample_groups(multiset_code(65535, 65535, 65535, 65535), 4),
              (std::array<uint32_t, 4>{4095, 4095, 4095, 4095}));
    EXPECT_EQ(error_of([] { benchmark_sample_groups(multiset_code(65535, 65535, 65535, 65535) + 1, 0); }),
              "ED03641D");
    // The given samples decode.
    for (uint64_t code : benchmark_sample_values) EXPECT_EQ(error_of([&] { benchmark_sample_groups(code, 0); }), "");
}

TEST(StartupBenchmark, WithoutGpusOldLevelsAreMeasuredAndNewOnesUnsupported)
{
    BenchmarkRun r;
    r.probe.rebuild_ns = 250000000;  // four rebuilds reach one second: 250 ms each
    std::vector<std::string> expected = header;
    for (int level = 1; level <= 5; ++level) {
        const std::string c = "C" + std::to_string(level) + ": ";
        expected.push_back(benchmark_result_line(uint8_t(level - 1), 250, 512));
        EXPECT_EQ(expected.back().rfind(c, 0), 0u);
    }
    for (int level = 10; level <= 15; ++level)
        expected.push_back("C" + std::to_string(level) + ": 0 plots (unsupported with current GPU configuration)");
    expected.push_back("Benchmark ended");
    expected.push_back("");
    EXPECT_EQ(r.run(0), expected);
    EXPECT_TRUE(r.probe.gpu_levels.empty());
    ASSERT_EQ(r.probe.rebuilds.size(), 20u);
    // The groups are the sample's values shifted by each level.
    EXPECT_EQ(r.probe.rebuilds[0].groups, (std::array<uint32_t, 4>{9, 7, 5, 3}));
    EXPECT_EQ(r.probe.rebuilds[19].level, 4);
    EXPECT_EQ(r.probe.rebuilds[19].groups, (std::array<uint32_t, 4>{0, 0, 0, 0}));
}

TEST(StartupBenchmark, CpuMeasurementRoundsElapsedTimeHalfToEvenAndCyclesSamples)
{
    BenchmarkRun r;
    // Three rebuilds of 333.5 ms: 1,000.5 ms elapsed is 1,000 whole ms.
    r.probe.rebuild_ns = 333500000;
    const std::vector<uint64_t> samples = {multiset_code(40, 30, 20, 10), multiset_code(8, 4, 2, 1)};
    StartupBenchmark bench(r.probe, {r.stop, r.core_stopping}, 0, 512, r.log.callback(), samples);
    EXPECT_DOUBLE_EQ(bench.cpu_ms_per_quality(1), 1000.0 / 3);
    ASSERT_EQ(r.probe.rebuilds.size(), 3u);
    EXPECT_EQ(r.probe.rebuilds[0].groups, (std::array<uint32_t, 4>{20, 15, 10, 5}));
    EXPECT_EQ(r.probe.rebuilds[1].groups, (std::array<uint32_t, 4>{4, 2, 1, 0}));
    EXPECT_EQ(r.probe.rebuilds[2].groups, (std::array<uint32_t, 4>{20, 15, 10, 5}));

    // 2,001 ms over 2 rebuilds; 0.5 ms more rounds to 2,002.
    r.probe.rebuilds.clear();
    r.probe.rebuild_ns = 1000500000;
    EXPECT_DOUBLE_EQ(bench.cpu_ms_per_quality(0), 1000.0);
    r.probe.rebuild_ns = 1001250000;
    EXPECT_DOUBLE_EQ(bench.cpu_ms_per_quality(0), 1001.0);
}

TEST(StartupBenchmark, GpuLevelsFollowTheSupportedMask)
{
    BenchmarkRun r;
    r.probe.rebuild_ns = 1000000000;
    const std::vector<std::string> lines = r.run(0b11);
    EXPECT_EQ(r.probe.gpu_levels, (std::vector<uint8_t>{9, 10}));
    EXPECT_TRUE(LogLines::has(lines, "C10: 412677 plots (10ms/quality)"));
    EXPECT_TRUE(LogLines::has(lines, benchmark_result_line(10, 10, 512)));
    EXPECT_TRUE(LogLines::has(lines, "C12: 0 plots (unsupported with current GPU configuration)"));
    EXPECT_TRUE(LogLines::has(lines, "C15: 0 plots (unsupported with current GPU configuration)"));
    EXPECT_EQ(lines.back(), "");
}

TEST(StartupBenchmark, StopRequestEndsQuietlyAfterTheCurrentMeasurement)
{
    BenchmarkRun r;
    r.probe.rebuild_ns = 500000000;
    // The stop arrives during the third level's measurement.
    r.probe.on_rebuild = [&](uint8_t level) {
        if (level == 2) r.stop = 1;
    };
    std::vector<std::string> expected = header;
    expected.push_back(benchmark_result_line(0, 500, 512));
    expected.push_back(benchmark_result_line(1, 500, 512));
    EXPECT_EQ(r.run(0), expected);
    EXPECT_EQ(r.probe.rebuilds.size(), 5u);

    // A stop while another benchmark holds the GPUs ends it as well.
    BenchmarkRun g;
    g.probe.rebuild_ns = 1000000000;
    g.probe.on_gpu = [](uint8_t) { return std::nullopt; };
    const std::vector<std::string> lines = g.run(0b111111);
    EXPECT_EQ(lines.size(), header.size() + 5);
    EXPECT_EQ(g.probe.gpu_levels, (std::vector<uint8_t>{9}));

    // Stopped before it starts: the header only.
    BenchmarkRun s;
    s.stop = 1;
    EXPECT_EQ(s.run(0), header);
    EXPECT_TRUE(s.probe.rebuilds.empty());
}

TEST(StartupBenchmark, FailuresEndTheBenchmarkAndKeepPrintedLines)
{
    BenchmarkRun r;
    r.probe.found = 0;
    EXPECT_EQ(error_of([&] { r.run(0); }), "A9C03B90");
    EXPECT_EQ(r.log.take(), header);

    BenchmarkRun g;
    g.probe.rebuild_ns = 1000000000;
    g.probe.on_gpu = [](uint8_t) -> std::optional<double> {
        throw std::runtime_error("ERROR: Failed to initialize GPU #1");
    };
    EXPECT_EQ(error_of([&] { g.run(1); }), "ERROR: Failed to initialize GPU #1");
    const std::vector<std::string> lines = g.log.take();
    EXPECT_EQ(lines.size(), header.size() + 5);
    EXPECT_FALSE(LogLines::has(lines, "Benchmark ended"));
}

// The given sample codes are real: the engine's CPU rebuild finds table-3
// candidates for the sample plot id at every old level.
TEST(StartupBenchmark, EngineRebuildFindsTheGivenSamples)
{
    LogLines log;
    LookupEngineConfig config;
    config.mining_threads = 2;
    config.directory_count = 1;
    LookupEngine engine(config, nullptr, nullptr, 0, runtime::heap_allocator(), nullptr, log.callback(), nullptr);
    std::atomic<uint8_t> stop{0};
    EngineBenchmarkProbe probe(engine, {stop, stop});
    for (size_t s = 0; s < 3; ++s) {
        for (uint8_t level : {0, 2}) {
            SCOPED_TRACE(std::to_string(s) + " at level " + std::to_string(level));
            EXPECT_GT(probe.rebuild_on_cpu(level, benchmark_sample_groups(benchmark_sample_values[s], level)), 0u);
        }
    }
}

TEST(StartupBenchmark, FarmCoreRunsItOnceAndReportsStops)
{
    FakeLockedMemory memory;
    LogLines log;
    FarmCorePlatform platform;
    platform.locked_memory = &memory;
    platform.start_plot_manager = false;
    FarmSettings s = small_settings();
    s.run_benchmark = 1;
    s.plot_filter = 256;
    FarmCore core(s, {directory("/nonexistent")}, {}, std::nullopt, log.callback(), platform);
    log.take();
    core.next_pass_time = FarmCore::TimePoint::max();
    core.stop_requested = 1;
    core.run_startup_benchmark();
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "Starting benchmark",
                              "Results are shown for plot filter 256 and for all mining GPUs combined",
                              "This PC is capable to mine on:"}));
    EXPECT_LE(core.next_pass_time, std::chrono::steady_clock::now());

    // Switched off: nothing at all.
    core.settings.run_benchmark = 0;
    core.next_pass_time = FarmCore::TimePoint::max();
    core.run_startup_benchmark();
    EXPECT_TRUE(log.take().empty());
}

namespace {

// A scripted GPU whose proving passes take 20 ms each and are counted.
std::atomic<int> benchmark_passes{0};
const char* slow_pass(GPUProverStream*, uint8_t, const uint8_t*, const uint16_t*, const uint8_t*, const uint8_t*,
                      const uint8_t*, const uint8_t*, const uint8_t*, GPUProverOutput*, uint64_t, uint64_t* out_count,
                      uint8_t*, uint32_t*, uint32_t*, uint32_t*)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++benchmark_passes;
    *out_count = 0;
    return nullptr;
}

}  // namespace

// Destroying the core ends the start-up benchmark at once, in a CPU level and
// in a GPU level, although no stop was requested: nothing more is measured or
// printed and the destructor returns well before the remaining levels could
// have been measured (about a second each).
TEST(StartupBenchmark, DestroyingTheCoreEndsItInEveryPhase)
{
    using namespace std::chrono_literals;
    for (const bool gpu_phase : {false, true}) {
        SCOPED_TRACE(gpu_phase ? "GPU level" : "CPU level");
        gpu::ScriptedBackend script;
        gpu::ScriptedBackend::Device device;
        std::strcpy(device.info.name, "Scripted");
        std::memset(device.info.uuid, 'A', sizeof device.info.uuid);
        device.info.total_memory = 8ull << 30;
        device.free_memory = 1ull << 30;
        script.devices = {device};
        GPUBackendTable table = *script.table();
        table.run_prover = slow_pass;
        benchmark_passes = 0;
        FakeLockedMemory memory;
        FakeKeyProvider keys;
        LogLines log;
        FarmCorePlatform platform;
        platform.locked_memory = &memory;
        platform.key_provider = &keys;
        platform.gpu_table = &table;
        FarmSettings s = small_settings();
        s.run_benchmark = 1;
        auto core = std::make_unique<FarmCore>(s, std::vector<DirectorySpec>{directory("/nonexistent")},
                                               std::vector<GPUSpec>{}, std::nullopt, log.callback(), platform);
        std::vector<std::string> lines;
        for (int i = 0; i < 20000; ++i) {
            const std::vector<std::string> more = log.take();
            lines.insert(lines.end(), more.begin(), more.end());
            if (gpu_phase ? benchmark_passes.load() > 0 : LogLines::has(lines, "This PC is capable to mine on:")) break;
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(gpu_phase ? benchmark_passes.load() > 0 : LogLines::has(lines, "This PC is capable to mine on:"));
        const auto started = std::chrono::steady_clock::now();
        core.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        const std::vector<std::string> more = log.take();
        lines.insert(lines.end(), more.begin(), more.end());
        EXPECT_FALSE(LogLines::has(lines, "Benchmark ended"));
        // Every old level in the GPU case, and no GPU level in either.
        const auto results = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.size() > 1 && line[0] == 'C' && std::isdigit(static_cast<unsigned char>(line[1]));
        });
        EXPECT_EQ(results, gpu_phase ? 5 : 0) << ::testing::PrintToString(lines);
    }
}

