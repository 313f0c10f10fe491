// The GPU monitor: free video memory warnings and the load of the mining GPUs,
// measured against an injected clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "farm/gpus/gpu_monitor.h"
#include "gpu/scripted_backend_table.h"
#include "tests/farm/farm_test_support.h"

using namespace farm_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Each case is given in milliseconds and scaled to nanoseconds. Percent is busy over elapsed,
// rounded to the nearest whole percent and capped at 100. The tests place the high-load flag at 98
// % and up: 97.6 % rounds to 98 and is high, while 97.4 % gives 97 and is not. The final check
// uses 1,844,674,407,370,956 ns busy against 60 s elapsed, about 30,700 times the interval, and
// still expects 100.
TEST(GpuLoad, RoundsToTheNearestPercentAndFlagsHighLoad)
{
    struct Case {
        uint64_t busy_ms;
        uint64_t elapsed_ms;
        uint64_t percent;
        bool high;
    };
    const Case cases[] = {
        {0, 60000, 0, false},          {30000, 60000, 50, false},  {59400, 60000, 99, true},
        {58560, 60000, 98, true},      // 97.6 %: rounds up to 98
        {58440, 60000, 97, false},     // 97.4 %
        {60000, 60000, 100, true},     {61000, 60000, 100, true},  // busy longer than the interval
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busy_ms);
        // gpu_load_of takes nanoseconds, hence the factor of 1,000,000 on both columns.
        const GPULoad load = gpu_load_of(c.busy_ms * 1000000, c.elapsed_ms * 1000000);
        EXPECT_EQ(load.percent, c.percent);
        EXPECT_EQ(load.high, c.high);
    }
    // A counter whose product with 10,000 passes 2^64 by a little still counts
    // as full load.
    EXPECT_EQ(gpu_load_of(1844674407370956, 60'000'000'000).percent, 100u);
}

// A scripted device named `name` whose UUID is `id_digit` repeated over the whole field, so the ID
// prints as 32 copies of that character. The device has 8 GiB total and 1 GiB free, and the free
// memory must be set to zero before an out-of-memory warning appears.
gpu::ScriptedBackend::Device card(const char* name, char id_digit)
{
    gpu::ScriptedBackend::Device d;
    std::strncpy(d.info.name, name, sizeof d.info.name - 1);
    std::memset(d.info.uuid, id_digit, sizeof d.info.uuid);
    d.info.total_memory = 8ull << 30;
    d.free_memory = 1ull << 30;
    return d;
}

// Two mining GPUs (devices 1 and 0, in that order) and a plotting GPU on
// device 0, opened on the scripted backend; the pass is run by hand.
class MonitorPass : public ::testing::Test {
protected:
    // Prover i runs on device 1 then device 0, so prover 0 is card "B" and prints as #2, while
    // prover 1 is card "A" and prints as #1. busy[i] and load[i] follow the same prover order. A
    // null return from the open calls means success, ~0ull asks for no memory limit, and the tier
    // is -1.
    MonitorPass()
    {
        script.devices = {card("A", 'A'), card("B", 'B')};
        for (int device : {1, 0}) {
            GPUProverContext* context = nullptr;
            EXPECT_EQ(script.table()->open_prover_context(device, ~0ull, -1, &context), nullptr);
            provers.push_back(std::make_unique<GPUProverContextHandle>(context, script.table()));
            prover_pointers.push_back(provers.back().get());
            busy.push_back(std::make_unique<std::atomic<uint64_t>>(0));
        }
        GPUPlotterContext* context = nullptr;
        EXPECT_EQ(script.table()->open_plotter_context(0, 9, ~0ull, -1, &context), nullptr);
        plotter = std::make_unique<GPUPlotterContextHandle>(context, script.table());
        // Device infos are indexed by device number; the memory warnings use them to name a GPU.
        devices = {script.devices[0].info, script.devices[1].info};

        // targets is handed the fixture's own vectors, so tests that change them must do so before
        // calling pass.
        targets.table = script.table();
        targets.provers = prover_pointers;
        targets.devices = devices;
        targets.busy_ns = busy;
    }

    // Runs one pass at the injected time. The pass updates last_pass and load in place and returns
    // the lines it logged.
    std::vector<std::string> pass(bool first, Clock::time_point now)
    {
        run_gpu_monitor_pass(targets, first, now, last_pass, load, log.callback());
        return log.take();
    }

    gpu::ScriptedBackend script;
    std::vector<std::unique_ptr<GPUProverContextHandle>> provers;
    std::vector<GPUProverContextHandle*> prover_pointers;
    std::unique_ptr<GPUPlotterContextHandle> plotter;
    std::vector<GPUDeviceInfo> devices;
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> busy;
    GPUMonitorTargets targets;
    Clock::time_point t0 = Clock::time_point(1000s);
    // last_pass starts far from t0, so a first pass is seen to set it rather than leave it alone.
    Clock::time_point last_pass = Clock::time_point(1s);
    std::vector<uint64_t> load = {0, 0};
    LogLines log;
};

// The first pass only queries free memory (once per mining GPU) and resets the busy counters,
// discarding the 59 s stored. The second pass divides each counter by the 60 s since: 30/60 gives
// 50 % for device 1 and 3/60 gives 5 % for device 0.
TEST_F(MonitorPass, FirstPassOnlyChecksMemoryThenLoadIsMeasuredPerInterval)
{
    // At verbosity 1 the ordinary load line is printed; without it only high load is.
    targets.verbosity = 1;
    busy[0]->store(59'000'000'000);
    EXPECT_EQ(pass(true, t0), std::vector<std::string>{});
    EXPECT_EQ(busy[0]->load(), 0u);
    EXPECT_EQ(last_pass, t0);
    EXPECT_EQ(load, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(script.calls(slot_get_free_device_memory), 2u);

    busy[0]->store(30'000'000'000);
    busy[1]->store(3'000'000'000);
    EXPECT_EQ(pass(false, t0 + 60s), std::vector<std::string>{"GPU load #2:50%, #1:5%"});
    EXPECT_EQ(load, (std::vector<uint64_t>{50, 5}));
    EXPECT_EQ(busy[0]->load(), 0u);
    EXPECT_EQ(busy[1]->load(), 0u);

    // The interval is what really passed: 30 s busy of 40 s.
    busy[1]->store(30'000'000'000);
    // Prover 0 got no new busy time and reads 0 %; prover 1 has 30 s over the 40 s since the last
    // pass, which is 75 %.
    EXPECT_EQ(pass(false, t0 + 100s), std::vector<std::string>{"GPU load #2:0%, #1:75%"});

    // No time passed: nothing to measure.
    EXPECT_EQ(pass(false, t0 + 100s), std::vector<std::string>{});
}

// 59.4 of 60 s is 99 %, high, so a warning prints at verbosity 0. The next 97 % prints nothing but
// is still stored in load.
TEST_F(MonitorPass, HighLoadIsAWarningEvenWithoutVerbosity)
{
    pass(true, t0);
    busy[1]->store(59'400'000'000);
    EXPECT_EQ(pass(false, t0 + 60s), std::vector<std::string>{"WARNING: High GPU load #2:0%, #1:99%"});
    busy[0]->store(58'440'000'000);  // 97 %
    EXPECT_EQ(pass(false, t0 + 120s), std::vector<std::string>{});
    EXPECT_EQ(load, (std::vector<uint64_t>{97, 0}));
}

// Device 0 hosts both the plotter and prover 1, so zero free memory there gives two warnings, the
// plotting one first.
TEST_F(MonitorPass, GpusOutOfVideoMemoryAreNamed)
{
    targets.plotter = plotter.get();
    targets.plotting_gpu_index = 0;
    script.devices[0].free_memory = 0;
    EXPECT_EQ(pass(true, t0),
              (std::vector<std::string>{
                  "WARNING: Plotting GPU ran out of video memory, plotting performance can be severely degraded",
                  "WARNING: Mining GPU #1 \"A\" (ID:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA) ran out of video memory, "
                  "mining performance can be severely degraded"}));

    // With one mining GPU the warning does not name it.
    targets.provers = std::span(prover_pointers).subspan(1);
    // With only prover 1 left, the warning drops the number, name and ID.
    targets.plotter = nullptr;
    EXPECT_EQ(pass(true, t0), std::vector<std::string>{"WARNING: Mining GPU ran out of video memory, mining "
                                                       "performance can be severely degraded"});
}

// With no provers there is no load step even at verbosity 2. The two memory queries are one per
// pass, for the plotter alone, and no prover device index is ever read.
TEST_F(MonitorPass, OnlyAPlottingGpuMeansNoLoadStep)
{
    targets.plotter = plotter.get();
    targets.plotting_gpu_index = 1;
    targets.provers = {};
    targets.busy_ns = {};
    targets.verbosity = 2;
    pass(true, t0);
    EXPECT_EQ(pass(false, t0 + 60s), std::vector<std::string>{});
    EXPECT_EQ(script.calls(slot_get_free_device_memory), 2u);
    EXPECT_EQ(script.calls(slot_get_prover_device_index), 0u);
}

// The failed memory query is printed with an "ERROR: " prefix. The busy counter and last_pass are
// still reset and advanced, so the next interval starts clean.
TEST_F(MonitorPass, FailuresArePrintedAndThePassStillResets)
{
    pass(true, t0);
    targets.verbosity = 1;
    script.fail_next(slot_get_free_device_memory, "unspecified launch failure");
    busy[0]->store(30'000'000'000);
    EXPECT_EQ(pass(false, t0 + 60s), std::vector<std::string>{"ERROR: unspecified launch failure"});
    EXPECT_EQ(busy[0]->load(), 0u);
    EXPECT_EQ(last_pass, t0 + 60s);

    // A failure while the load is printed has its own code; when even that
    // line cannot be printed, the fallback code is.
    std::vector<std::string> lines;
    bool refuse_error_line = false;
    // The sink throws on any line starting "GPU load", and, once refuse_error_line is set, on the
    // first error code too. This forces the pass down to its fallback code.
    auto picky = [&](const std::string& line) {
        if (line.rfind("GPU load", 0) == 0) throw std::runtime_error("console gone");
        if (refuse_error_line && line == "ERROR: 60643502") throw std::runtime_error("still gone");
        lines.push_back(line);
    };
    run_gpu_monitor_pass(targets, false, t0 + 120s, last_pass, load, picky);
    refuse_error_line = true;
    run_gpu_monitor_pass(targets, false, t0 + 180s, last_pass, load, picky);
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR: 60643502", "ERROR: 5E8C1147"}));
}

// The monitor thread of a core: one pass at start, then it waits; the
// destructor's wake-up runs one last pass before the thread ends.
TEST(GpuMonitorThread, PassesAtStartAndOnTheStopWakeUp)
{
    // The monitor thread's clock returns start on its first call. Later calls spin until the test
    // publishes the core, store 45 s of busy time in the engine's first GPU counter, and return
    // one minute later, so the final pass measures 45/60 = 75 %.
    gpu::ScriptedBackend script;
    script.devices = {card("A", 'A')};
    FakeLockedMemory memory;
    FakeKeyProvider keys;
    LogLines log;
    std::atomic<FarmCore*> published{nullptr};
    std::atomic<int> clock_calls{0};
    const Clock::time_point start = Clock::time_point(5000s);

    FarmCorePlatform platform;
    platform.locked_memory = &memory;
    platform.key_provider = &keys;
    platform.start_plot_manager = false;
    platform.gpu_table = script.table();
    platform.gpu_monitor_clock = [&] {
        if (clock_calls++ == 0) return start;
        // The GPU worker was busy for 45 s of the minute since.
        FarmCore* core = published.load();
        while (core == nullptr) core = published.load();
        core->engine->gpu_busy_ns[0]->store(45'000'000'000);
        return start + 60s;
    };
    FarmSettings settings = small_settings();
    settings.verbosity = 1;
    // No GPU items are given, so the single scripted device mines.
    auto core = std::make_unique<FarmCore>(settings, std::vector<DirectorySpec>{directory("/nonexistent")},
                                           std::vector<GPUSpec>{}, std::nullopt, log.callback(), platform);
    published = core.get();
    ASSERT_TRUE(core->gpu_monitor_worker.joinable());
    // Wait up to 5 s for the thread's first pass, then a little longer to see that it makes no
    // second clock call on its own.
    for (int i = 0; i < 500 && clock_calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock_calls.load(), 1);  // waiting for the next minute
    EXPECT_EQ(script.calls(slot_get_free_device_memory), 1u);
    log.take();

    // Destroying the core wakes the waiting thread. Its last pass reads the clock a second time
    // before the thread is joined.
    core.reset();
    EXPECT_EQ(clock_calls.load(), 2);
    EXPECT_EQ(log.take(), std::vector<std::string>{"GPU load #1:75%"});
}

}  // namespace
