// The farm core's GPU start-up: which contexts open, with which memory limits
// and in which order, and the report printed about them.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gpu/scripted_backend_table.h"
#include "tests/farm/farm_test_support.h"

using namespace farm_test;

namespace {

// One recorded context opening; the defaulted == lets whole sequences be compared with EXPECT_EQ.
struct Opened {
    char kind;  // 'm' proving context, 'p' plotting context
    int device;
    uint64_t limit;
    bool operator==(const Opened&) const = default;
};

// Records every context opening, then lets the scripted table answer.
std::vector<Opened> opened;
// The untouched scripted table that the hooks forward to after recording.
const GPUBackendTable* scripted = nullptr;
// When set, every total-memory query for the report fails with this message.
const char* report_query_error = nullptr;

// Records a proving-context opening and forwards it to the scripted table. The core is expected to
// pass tier -1 every time.
const char* open_prover(int device, uint64_t limit, int64_t tier, GPUProverContext** out)
{
    EXPECT_EQ(tier, -1);
    opened.push_back({'m', device, limit});
    return scripted->open_prover_context(device, limit, tier, out);
}

const char* open_plotter(int device, uint8_t level, uint64_t limit, int64_t tier, GPUPlotterContext** out)
{
    EXPECT_EQ(tier, -1);
    opened.push_back({'p', device, limit});
    return scripted->open_plotter_context(device, level, limit, tier, out);
}

// Lets a test make the report's memory query fail without touching the scripted table.
const char* prover_total_memory(GPUProverContext* context, uint64_t* out)
{
    if (report_query_error != nullptr) return report_query_error;
    return scripted->get_prover_total_memory(context, out);
}

// All ones: the limit used when a GPU item sets none, and the one opened when there are no items.
constexpr uint64_t no_limit = ~uint64_t{0};
constexpr uint64_t GiB = 1ull << 30;

gpu::ScriptedBackend::Device card(const char* name, const char* uuid)
{
    gpu::ScriptedBackend::Device d;
    std::strncpy(d.info.name, name, sizeof d.info.name - 1);
    std::memcpy(d.info.uuid, uuid, sizeof d.info.uuid);
    d.info.total_memory = 8 * GiB;
    d.free_memory = GiB;  // the GPU monitor stays quiet
    return d;
}

// The report and the errors name a GPU as its 1-based index, its quoted name and its ID.
const std::string first = "#1 \"RTX 3080\" (ID:ABCDEF0011223344AABBCCDDEEFF0011)";
const std::string second = "#2 \"RTX 3090\" (ID:FEDCBA9988776655FFEEDDCCBBAA9900)";
// Printed whenever no GPU ends up mining, since C10 and above need one.
const std::string newly_unsupported =
    "WARNING: Newly created plots will not be included in mining (C10 is unsupported with current GPU configuration)";

// Builds FarmCore on a copy of the scripted table whose open and total-memory entries are replaced
// by the recording hooks above.
class GpuStartup : public ::testing::Test {
protected:
    GpuStartup()
    {
        script.devices = {card("RTX 3080", "ABCDEF0011223344AABBCCDDEEFF0011"),
                          card("RTX 3090", "FEDCBA9988776655FFEEDDCCBBAA9900")};
        scripted = script.table();
        table = *script.table();
        table.open_prover_context = open_prover;
        table.open_plotter_context = open_plotter;
        table.get_prover_total_memory = prover_total_memory;
        // The recording globals are shared by every test, so each fixture clears them.
        opened.clear();
        report_query_error = nullptr;
        settings = small_settings();
        // Plotting stays on, so a plotting GPU is chosen unless a test switches it off.
        settings.no_plotting = 0;
    }

    void build(const std::vector<GPUSpec>& mining = {}, const std::optional<GPUSpec>& plotting = std::nullopt)
    {
        FarmCorePlatform platform;
        platform.locked_memory = &memory;
        platform.key_provider = &keys;
        platform.start_plot_manager = false;
        platform.gpu_table = &table;
        core = std::make_unique<FarmCore>(settings, std::vector<DirectorySpec>{directory("/nonexistent")}, mining,
                                          plotting, log.callback(), platform);
    }

    // Returns the runtime_error message from construction, or an empty string if construction
    // succeeds.
    std::string build_error(const std::vector<GPUSpec>& mining, const std::optional<GPUSpec>& plotting)
    {
        try {
            build(mining, plotting);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    gpu::ScriptedBackend script;
    GPUBackendTable table{};
    FakeLockedMemory memory;
    FakeKeyProvider keys;
    LogLines log;
    FarmSettings settings;
    std::unique_ptr<FarmCore> core;
};

// Device 0's prover fails to open, so only device 1 mines. Its mask 0b000111 covers C10 to C12,
// and its unfit mask 0b100100 (bits 2 and 5) gives the C12,C15 hint. Device 0's plotter reports a
// 2.5 GiB arena, and its unfit tier adds the plotting hint.
TEST_F(GpuStartup, EveryGpuMinesTheFirstPlotsAndTheReportShowsEach)
{
    script.fail_next(slot_open_prover_context, "Failed to allocate video memory");
    script.devices[0].plotter_arena_size = 5 * GiB / 2;
    script.devices[0].tier_unfit = true;
    script.devices[1].prover_arena_size = 3 * GiB / 4;
    script.devices[1].level_mask = 0b000111;
    script.devices[1].unfit_level_mask = 0b100100;
    build();

    // Without items every device is opened without a limit, in device order, and the plotter on
    // device 0 is opened after the miners.
    EXPECT_EQ(opened, (std::vector<Opened>{{'m', 0, no_limit}, {'m', 1, no_limit}, {'p', 0, no_limit}}));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "",
                  "Mining GPUs:",
                  first + " failed to initialize: Failed to allocate video memory",
                  second + ", 0.750GiB of 8.000GiB, up to C12",
                  "HINT: Following compression levels may work faster on this GPU if more video memory is available: "
                  "C12,C15",
                  "",
                  "Plotting GPU:",
                  first + ", 2.500GiB of 8.000GiB",
                  "HINT: Plotting may work slightly faster if more video memory is available",
                  "",
              }));
    // The GPU that failed is left out of mining; the other mines levels 10-12.
    ASSERT_EQ(core->open_prover_handles.size(), 1u);
    // The core's supported levels, load slots and engine GPU count come from the one surviving GPU
    // only.
    EXPECT_EQ(core->open_prover_handles[0]->device_index(), 1u);
    EXPECT_EQ(core->supported_level_mask, 0b000111u);
    EXPECT_EQ(core->gpu_load, std::vector<uint64_t>{0});
    EXPECT_EQ(core->engine->gpu_count(), 1u);
    EXPECT_TRUE(core->plotter_config.gpu);
    EXPECT_TRUE(core->gpu_monitor_worker.joinable());

    // Destroying the core closes every context still open.
    core.reset();
    EXPECT_EQ(script.open_prover_contexts, 0);
    EXPECT_EQ(script.open_plotter_contexts, 0);
}

TEST_F(GpuStartup, ItemsPickDevicesAndLimitsAndAPlottingChoiceOpensFirst)
{
    // "3090" selects device 1 with 3 GiB and "1" selects device 0 with 5 GiB. A "-x" item opens
    // the plotting context first, here on device 1 with 6 GiB, and the mining order follows the
    // items.
    build({{"3090", 3 * GiB}, {"1", 5 * GiB}}, GPUSpec{"2", 6 * GiB});
    EXPECT_EQ(opened, (std::vector<Opened>{{'p', 1, 6 * GiB}, {'m', 1, 3 * GiB}, {'m', 0, 5 * GiB}}));
    EXPECT_EQ(core->mining_gpu_indices, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(core->plotting_gpu_index, 1);
    const auto lines = log.take();
    // The eight lines are: blank, the mining header, two GPUs, blank, the plotting header, one
    // GPU, blank.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[2], second + ", 1.000GiB of 8.000GiB, up to C15");
    EXPECT_EQ(lines[3], first + ", 1.000GiB of 8.000GiB, up to C15");
    EXPECT_EQ(lines[6], second + ", 1.000GiB of 8.000GiB");
}

// An empty level mask still prints "up to C10", yet the core's supported mask stays 0.
TEST_F(GpuStartup, ALevelMaskOfNothingStillReportsC10)
{
    script.devices.resize(1);
    script.devices[0].level_mask = 0;
    settings.no_plotting = 1;
    build();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"", "Mining GPUs:", first + ", 1.000GiB of 8.000GiB, up to C10", ""}));
    EXPECT_EQ(core->supported_level_mask, 0u);
}

// With mining off, only the plotter opens. Its failure leaves plotting on the CPU, adds the hint
// about -g, and starts no monitor thread, since no context is open.
TEST_F(GpuStartup, APlottingContextThatFailsLeavesPlottingOnTheCpu)
{
    script.fail_next(slot_open_plotter_context, "Out of memory");
    settings.no_gpu_mining = 1;
    build();
    EXPECT_EQ(opened, (std::vector<Opened>{{'p', 0, no_limit}}));
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "",
                              "Plotting GPU:",
                              first + " failed to initialize: Out of memory",
                              "HINT: If you don't have enough video memory for plotting, you can try to decrease "
                              "video memory limit for mining using -g option",
                              "",
                              newly_unsupported,
                              "",
                          }));
    EXPECT_FALSE(core->plotter_config.gpu);
    EXPECT_FALSE(core->gpu_monitor_worker.joinable());
}

// No devices: nothing opens, both blocks fall back to the CPU, and no monitor thread starts.
TEST_F(GpuStartup, NoDeviceMeansTheCpuForBoth)
{
    script.devices.clear();
    build();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"", "No GPU found", "", "Plotting GPU:",
                                                    "No GPU found, using CPU plotter", "", newly_unsupported, ""}));
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(core->gpu_monitor_worker.joinable());
}

TEST_F(GpuStartup, DisabledGpuMiningOrPlottingPrintsNoBlockAndSkipsTheChoice)
{
    // With GPU plotting off, no plotting block is printed and the plotting index stays -1.
    settings.no_gpu_plotting = 1;
    // A "-x" that matches nothing is not even looked at.
    build({}, GPUSpec{"3070", no_limit});
    EXPECT_EQ(log.take(), (std::vector<std::string>{"", "Mining GPUs:", first + ", 1.000GiB of 8.000GiB, up to C15",
                                                    second + ", 1.000GiB of 8.000GiB, up to C15", ""}));
    EXPECT_EQ(core->plotting_gpu_index, -1);
    core.reset();

    // With plotting off a "-x" is still resolved, but nothing opens for it.
    settings.no_gpu_plotting = 0;
    settings.no_plotting = 1;
    settings.no_gpu_mining = 1;
    opened.clear();
    // Neither mining nor plotting wants a GPU, so the unmatched "-x" raises no error.
    EXPECT_EQ(build_error({}, GPUSpec{"3070", no_limit}), "");  // nothing wants a GPU: no backend at all
    settings.no_gpu_mining = 0;
    EXPECT_EQ(build_error({}, GPUSpec{"3070", no_limit}),
              "ERROR: No GPU matches \"3070\". Available GPUs: " + first + ", " + second);
    build({}, GPUSpec{"3090", no_limit});
    EXPECT_EQ(core->plotting_gpu_index, 1);
    // The resolved "-x" device opens no plotting context; only the two mining contexts open.
    EXPECT_EQ(opened, (std::vector<Opened>{{'m', 0, no_limit}, {'m', 1, no_limit}}));
}

// Selection errors come before any context opens. A failed report query throws its raw message
// after all three contexts have opened, and each is closed again.
TEST_F(GpuStartup, SelectionAndReportErrorsEndTheConstructionAndCloseTheContexts)
{
    EXPECT_EQ(build_error({{"rtx", no_limit}}, std::nullopt),
              "ERROR: More than one GPU match \"rtx\": \"" + first + ", " + second +
                  ". You can specify part of id instead of name to distinguish them");
    EXPECT_TRUE(opened.empty());

    report_query_error = "unspecified launch failure";
    EXPECT_EQ(build_error({}, std::nullopt), "unspecified launch failure");
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_EQ(script.open_prover_contexts, 0);
    EXPECT_EQ(script.open_plotter_contexts, 0);
}

}  // namespace
