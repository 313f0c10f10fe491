// Building the farm core, its memory, its GPU enumeration, the stop protocol
// and the teardown.

#include <chrono>
#include <thread>

#include "farm/mining/mining_lines.h"
#include "gpu/scripted_backend_table.h"
#include "lookup/plot_file.h"
#include "runtime/console.h"
#include "runtime/direct_file.h"
#include "runtime/message_text.h"
#include "tests/farm/farm_test_support.h"
#include "tests/runtime/time_stamps.h"

using namespace farm_test;

namespace {

// Bundles the fakes with the core they feed. Members are destroyed in reverse order of
// declaration, so `core` goes first, while the memory, key and log fakes it points to still exist.
struct Core {
    FakeLockedMemory memory;
    FakeKeyProvider keys;
    LogLines log;
    std::unique_ptr<FarmCore> core;

    // Each call replaces any earlier core. The platform is a local, but the fakes it points to are
    // members, so they outlive the call for as long as this Core lives. The GPU table stays null
    // unless a test passes a scripted one.
    void build(const FarmSettings& settings, const std::vector<DirectorySpec>& directories = {},
               bool plot_manager = false, const GPUBackendTable* gpu_table = nullptr)
    {
        FarmCorePlatform platform;
        platform.locked_memory = &memory;
        platform.key_provider = &keys;
        platform.start_plot_manager = plot_manager;
        platform.gpu_table = gpu_table;
        // Every core here gets an empty GPU list and std::nullopt. GPU behaviour is steered only
        // through `gpu_table` and the settings.
        core = std::make_unique<FarmCore>(settings, directories, std::vector<GPUSpec>{}, std::nullopt, log.callback(),
                                          platform);
    }
};

// Returns the runtime_error text that construction throws, or "" when the core builds. Every
// directory is the same path that does not exist, so no scan finds plots. Exceptions of other
// types are not caught and reach the test.
std::string construction_error(const FarmSettings& settings, size_t directories = 1)
{
    Core c;
    try {
        c.build(settings, std::vector<DirectorySpec>(directories, directory("/nonexistent")));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Polls `done` up to 500 times, 10 ms apart, so about 5 s in all. It then asks once more, so a
// condition that turns true during the last sleep still counts.
template <typename Predicate>
bool eventually(Predicate done)
{
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace

// The cases rely on the order in which construction checks settings. The first case breaks both
// the read threads and the level, and it expects the read-thread message, so that check comes
// first. The memory case also sets level -1 and expects the memory message, so memory is checked
// before the level. Among the levels shown, only 14 builds.
TEST(FarmCoreConstruction, SettingsAreCheckedInOrder)
{
    const uint64_t mining = FarmCore::base_mining_memory + FarmCore::engine_memory(1, 1);
    struct Case {
        std::function<void(FarmSettings&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](FarmSettings& s) { s.read_threads = -1, s.level_byte = 4; }, "EC4C6B02"},
        {[](FarmSettings& s) { s.read_threads_copy = -1; }, "502E5AE6"},
        {[](FarmSettings& s) { s.plot_filter = 0; }, "40DB1979"},
        {[](FarmSettings& s) { s.plotting_threads = 0; }, "9B39D1E2"},
        {[](FarmSettings& s) { s.mining_threads = 0; }, "E7AEDBDD"},
        {[mining](FarmSettings& s) { s.memory_limit = int64_t(mining - 1), s.level_byte = -1; },
         "Not enough memory, at least " + format_gib(mining) + "GiB needed even when plotting is disabled"},
        {[](FarmSettings& s) { s.level_byte = -1; }, "Invalid compression level, negative values are not allowed"},
        {[](FarmSettings& s) { s.level_byte = 0; },
         "This version of client software can't produce plots with compression levels 1-5"},
        {[](FarmSettings& s) { s.level_byte = 4; },
         "This version of client software can't produce plots with compression levels 1-5"},
        {[](FarmSettings& s) { s.level_byte = 8; }, "Invalid compression level, allowed range is 10-15"},
        {[](FarmSettings& s) { s.level_byte = 15; }, "Invalid compression level, allowed range is 10-15"},
        {[](FarmSettings& s) { s.level_byte = 14; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FarmSettings s = small_settings();
        c.change(s);
        EXPECT_EQ(construction_error(s), c.error);
    }
    // The least mining memory for one thread and one directory prints as 0.10 GiB. The memory
    // message above embeds this text.
    EXPECT_EQ(format_gib(mining), "0.10");
}

TEST(FarmCoreConstruction, TooLittleMemoryForPlottingFailsOnlyWhenPlotting)
{
    FarmSettings s = small_settings();
    s.no_plotting = 0;
    s.no_mining = 1;
    s.plotting_threads = 2;
    // Without mining, tester or benchmark the mining side needs only its base.
    const uint64_t fixed = plotformat::plotter_fixed_memory_bytes(2, 1, 9, false);
    // The least total for plotting is the mining base, plus the plotter's fixed part for 2
    // threads, 1 temp-capable directory and level 9, plus a further constant. One byte below it
    // fails, and exactly this amount builds with plotting memory at its minimum.
    const uint64_t least = FarmCore::base_mining_memory + fixed + 1073774592;
    s.memory_limit = int64_t(least - 1);
    EXPECT_EQ(construction_error(s), "Too few memory specified, at least " + format_gib(least) + "GiB needed");

    s.memory_limit = int64_t(least);
    Core c;
    c.build(s, {directory("/nonexistent")});
    EXPECT_EQ(c.core->plotting_memory, c.core->min_plotting_memory);

    // With plotting turned off, the same short limit no longer fails. This shows the plotting
    // check applies only when plotting.
    s.memory_limit = int64_t(least - 1);
    s.no_plotting = 1;
    EXPECT_EQ(construction_error(s), "");
}

TEST(FarmCoreConstruction, MiningMemoryIsReservedOnceWithTheEnginePart)
{
    FarmSettings s = small_settings();
    s.mining_threads = 4;
    Core c;
    c.build(s, {directory("/nonexistent")});
    // 4*379456 + 39733064 + 3014824 = 1517824 + 39733064 + 3014824 = 44265712. The next check pins
    // that sum.
    const uint64_t engine_part = 4 * 379456 + 39733064 + 3014824;
    EXPECT_EQ(engine_part, 44265712u);
    // 111374576 − 44265712 leaves 67108864 for the base part. The capped case below also expects
    // base plus engine part.
    EXPECT_EQ(c.core->mining_memory, 111374576u);
    // The fake's page is 4096 bytes. 44265712 is 10807 pages plus 240 bytes, so it rounds up to
    // 10808 pages, which is 44269568. Only this one block is mapped and locked, and the arena uses
    // it as its block size.
    const uint64_t block = (engine_part + 4095) / 4096 * 4096;
    EXPECT_EQ(c.memory.mapped, std::vector<uint64_t>{block});
    EXPECT_EQ(c.memory.locked, block);
    EXPECT_EQ(c.core->mining_arena.block_size(), block);
    ASSERT_TRUE(c.core->engine);
    EXPECT_EQ(c.core->engine->config().mining_threads, 4u);
    EXPECT_EQ(c.core->engine->read_worker_count(), 1u);

    // Mining threads are capped; a read-thread count replaces the directory count.
    s.mining_threads = 500;
    // 500 mining threads are reserved as 128. Three read threads give three read workers, even
    // though only two directories are given.
    s.read_threads = 3;
    Core capped;
    capped.build(s, {directory("/a"), directory("/b")});
    EXPECT_EQ(capped.core->mining_memory, FarmCore::base_mining_memory + FarmCore::engine_memory(128, 3));
    EXPECT_EQ(capped.core->engine->read_worker_count(), 3u);
}

TEST(FarmCoreConstruction, WithoutMiningTestingOrBenchmarkThereIsNoEngine)
{
    FarmSettings s = small_settings();
    s.no_mining = 1;
    Core c;
    c.build(s, {directory("/nonexistent")});
    // Without an engine only the base is counted, and the fake memory maps nothing.
    EXPECT_EQ(c.core->mining_memory, FarmCore::base_mining_memory);
    EXPECT_FALSE(c.core->engine);
    EXPECT_TRUE(c.memory.mapped.empty());
}

TEST(FarmCoreConstruction, PlottingFiguresAndTheCpuMiningWarning)
{
    FarmSettings s = small_settings();
    s.no_plotting = 0;
    s.plotting_threads = 8;
    std::vector<DirectorySpec> dirs;
    for (int i = 0; i < 18; ++i) dirs.push_back(directory("/d" + std::to_string(i)));
    // Of 18 directories, one is read-only and one refuses temp files. That leaves 16, which gives
    // the temp file limit. The workers follow plotting_threads.
    dirs[0].readonly = 1;
    dirs[1].temp_allowed = 0;
    Core c;
    c.build(s, dirs);
    EXPECT_EQ(c.core->plotter_config.temp_file_limit, 16u);
    EXPECT_EQ(c.core->plotter_config.workers, 8u);
    const uint64_t fixed = plotformat::plotter_fixed_memory_bytes(8, 16, 9, false);
    EXPECT_EQ(c.core->plotting_memory, fixed + 931 * 134221824ull);
    EXPECT_EQ(c.core->min_plotting_memory, fixed + 1073774592);
    const auto lines = c.log.take();
    EXPECT_TRUE(LogLines::has(
        lines, "WARNING: Newly created plots will not be included in mining (C10 is unsupported with current GPU "
               "configuration)"));

    // With no_temp the limit drops to 0. With mining off and level 14, the warning that the first
    // build logged does not appear.
    s.no_temp = 1;
    s.no_mining = 1;
    s.level_byte = 14;
    Core no_temp;
    no_temp.build(s, dirs);
    EXPECT_EQ(no_temp.core->plotter_config.temp_file_limit, 0u);
    EXPECT_EQ(no_temp.core->plotting_memory,
              plotformat::plotter_fixed_memory_bytes(8, 0, 14, false) + 803 * 134221824ull);
    EXPECT_EQ(LogLines::count_prefix(no_temp.log.take(), "WARNING: Newly"), 0u);
}

TEST(FarmCoreConstruction, GpuEnumerationFailureLeavesTheCoreOnTheCpu)
{
    gpu::ScriptedBackend script;
    script.device_count_error = "no CUDA-capable device is detected";
    Core c;
    // The device count fails, so the core logs the warning and an empty line. It then keeps no
    // backend instead of throwing.
    c.build(small_settings(), {directory("/nonexistent")}, false, script.table());
    EXPECT_EQ(c.log.take(), (std::vector<std::string>{
                                "WARNING: Failed to initialize GPUs: no CUDA-capable device is detected", ""}));
    EXPECT_EQ(c.core->backend, nullptr);

    // Devices are listed and, without "-g", every one of them mines.
    script.device_count_error = nullptr;
    script.devices.resize(2);
    Core listed;
    listed.build(small_settings(), {directory("/nonexistent")}, false, script.table());
    EXPECT_NE(listed.core->backend, nullptr);
    EXPECT_EQ(listed.core->gpu_devices.size(), 2u);
    EXPECT_EQ(script.open_prover_contexts, 2);
    EXPECT_EQ(listed.core->open_prover_handles.size(), 2u);
    // Destroys this core before the same script feeds the next build.
    listed.core.reset();

    // Nothing wants a GPU: the backend is not touched.
    FarmSettings s = small_settings();
    s.no_gpu_mining = 1;
    // Counts device queries before the build, so the comparison sees only what this third core
    // does.
    const unsigned before = script.calls(slot_get_device_count);
    Core untouched;
    untouched.build(s, {directory("/nonexistent")}, false, script.table());
    EXPECT_EQ(script.calls(slot_get_device_count), before);
    // Only the empty line is logged, with no GPU warning.
    EXPECT_EQ(untouched.log.take(), std::vector<std::string>{""});
}

TEST(FarmCoreStop, StopIsGrantedByTheNextPassAndTeardownJoins)
{
    TempTree tree;
    FarmSettings s = small_settings();
    // An hour between rescans keeps the plot manager waiting for the whole test. Only requests and
    // wake-ups move it.
    s.rescan_interval = 3600;
    Core c;
    c.build(s, {directory(tree.root)}, true);
    // Waits until the plot manager's first scan has ended before testing the stop protocol.
    ASSERT_TRUE(eventually([&] { return !c.core->first_scan_pending.load(); }));
    EXPECT_FALSE(c.core->is_done());

    // The request moves the pass to now but wakes nobody; a wake-up runs it.
    EXPECT_EQ(c.core->request_stop(), 0);
    // A second request returns 0 as well. The 50 ms sleep then shows that requests alone leave the
    // core running.
    EXPECT_EQ(c.core->request_stop(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(c.core->is_done());
    c.core->wake_plot_manager();
    ASSERT_TRUE(eventually([&] { return c.core->is_done(); }));

    // Destroying the core must join the plot manager thread.
    c.core.reset();  // joins the plot manager
}

TEST(FarmCoreStop, TeardownEndsAWaitingPlotManagerAtOnce)
{
    TempTree tree;
    // One plot in the tree gives the first scan something to add, so the manager is waiting with a
    // non-empty mineable set.
    write_plot(tree.root / hex_name(1, ".fpt"), {});
    FarmSettings s = small_settings();
    s.rescan_interval = 3600;
    Core c;
    c.build(s, {directory(tree.root)}, true);
    ASSERT_TRUE(eventually([&] { return !c.core->first_scan_pending.load(); }));
    EXPECT_EQ(c.core->mineable_plots.size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    c.core.reset();
    // The rescan interval is an hour, so ending well within 5 s shows that teardown does not wait
    // out the pause.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(FarmCoreStop, ReleasingPlottingMemoryWithNothingHeldPrintsNothing)
{
    Core c;
    c.build(small_settings(), {directory("/nonexistent")});
    c.log.take();
    // The log was emptied just before, so any line here would come from the release itself.
    c.core->release_plotting_memory();
    EXPECT_TRUE(c.log.take().empty());
}

TEST(FarmCoreActivity, LookupJobsPauseThePlotWriter)
{
    Core c;
    c.build(small_settings(), {directory("/nonexistent")});
    FarmCore& core = *c.core;
    // Two activity starts, on reader 0 and reader 5, pause the writer with 0xffff and the plotter
    // with 1. Two ends then bring every counter back to 0. Both ends name reader 0, and
    // mining_active still drops by one each time.
    core.on_mining_read_activity(0, true);
    core.on_mining_read_activity(5, true);
    EXPECT_EQ(core.writer_pause.load(), 0xffffu);
    EXPECT_EQ(core.plotter_pause.load(), 1);
    core.on_mining_read_activity(0, false);
    EXPECT_EQ(core.mining_active, 1);
    core.on_mining_read_activity(0, false);
    EXPECT_EQ(core.writer_pause.load(), 0u);
    EXPECT_EQ(core.mining_active, 0);
    EXPECT_EQ(core.plotter_pause.load(), 0);
}

TEST(FarmCoreMineableSet, PlotsJoinOnceAndLeaveWhenTheirFileIsGone)
{
    TempTree tree;
    const fs::path first = tree.root / "a" / hex_name(1, ".fpt");
    const fs::path copy = tree.root / "b" / hex_name(1, ".fpt");
    write_plot(first, {});
    write_plot(copy, {});
    Core c;
    c.build(small_settings(), {directory(tree.root / "a"), directory(tree.root / "b")});
    FarmCore& core = *c.core;
    const auto plot = core.engine->open_plot(first, 0, 1);
    EXPECT_TRUE(core.add_mineable_plot(plot));
    EXPECT_FALSE(core.add_mineable_plot(plot));
    // The same plot id opened from another directory is refused, so the set is keyed by id and not
    // by path.
    EXPECT_FALSE(core.add_mineable_plot(core.engine->open_plot(copy, 1, 1)));  // same id elsewhere
    EXPECT_EQ(core.mineable_plots.size(), 1u);

    c.log.take();
    // While the file exists, dropping returns true and the plot stays in the set. Once the file is
    // gone, it returns false and clears the plot from all three containers. It also logs the
    // removal and the new count.
    EXPECT_TRUE(core.drop_inaccessible_plot(*plot));
    EXPECT_EQ(core.mineable_plots.size(), 1u);
    fs::remove(first);
    EXPECT_FALSE(core.drop_inaccessible_plot(*plot));
    EXPECT_TRUE(core.mineable_plots.empty());
    EXPECT_TRUE(core.mineable_plot_ids.empty());
    EXPECT_TRUE(core.mineable_plot_paths.empty());
    EXPECT_EQ(c.log.take(), (std::vector<std::string>{"Plot \"" + plot_display_path(first) +
                                                          "\" has been removed from mining",
                                                      "Mineable plots: 0"}));
    // A plot removed from mining may join again.
    EXPECT_TRUE(core.add_mineable_plot(core.engine->open_plot(copy, 1, 1)));
}

TEST(FarmCoreHelpers, DurationsSeedsAndLabels)
{
    EXPECT_EQ(format_duration(0), "0s");
    EXPECT_EQ(format_duration(42), "42s");
    EXPECT_EQ(format_duration(60), "1m 0s");
    EXPECT_EQ(format_duration(300), "5m 0s");
    EXPECT_EQ(format_duration(3600), "1h 0m 0s");
    EXPECT_EQ(format_duration(3605), "1h 0m 5s");
    EXPECT_EQ(format_duration(3725), "1h 2m 5s");

    // 128 random bits: two equal draws in a row mean the halves are not random.
    EXPECT_NE(random_seed64(), random_seed64());

    SignagePointRecord record;
    record.sequence = 0;
    // Labels count from one: sequence 0 prints SP1 and 41 prints SP42.
    EXPECT_EQ(signage_point_label(&record), "SP1");
    record.sequence = 41;
    EXPECT_EQ(signage_point_label(&record), "SP42");
}

// A file name holding a terminal escape and a line break reaches no message
// raw, whichever text carries it: a failure of the file system (the scan's),
// a plot that cannot be opened, a file of the plotter, a mining line.
TEST(FarmCoreHelpers, PathsInMessagesShowTheirControlCharactersEscaped)
{
    TempTree tree;
    // The name holds an escape sequence, a line break and a quote. Each of these must reach the
    // messages only in escaped form.
    const fs::path hostile = tree.root / "\x1b[2J\nFile deleted \"x.fpt";
    // A quote in the name is escaped: it cannot end the quotes early.
    const std::string shown = "\\x1B[2J\\nFile deleted \\\"x.fpt";
    Core c;
    c.build(small_settings(), {directory(tree.root)});
    // Runs `fail` and returns the text with_failure_text builds for the caught exception under
    // `prefix`. It returns "no failure" when nothing is thrown, and that text then fails the check
    // below.
    const auto failure = [](const std::function<void()>& fail, const std::string& prefix) {
        try {
            fail();
        } catch (...) {
            return with_failure_text(prefix);
        }
        return std::string("no failure");
    };
    const auto io_error = std::make_error_code(std::errc::io_error);
    struct Producer {
        const char* name;
        std::function<std::string()> text;
    };
    const Producer producers[] = {
        {"file enumeration",
         [&] {
             return failure([&] { throw fs::filesystem_error("Failed to enumerate files", hostile, io_error); },
                            "ERROR: File enumeration failed");
         }},
        {"a file-system error with two paths",
         [&] {
             return failure([&] { throw fs::filesystem_error("rename", hostile, hostile, io_error); }, "ERROR");
         }},
        {"opening a plot",
         [&] {
             return failure([&] { c.core->engine->open_plot(hostile, 0, 1); },
                            "WARNING: Failed to open plot " + quoted_path(hostile));
         }},
        {"a plotter's file",
         [&] {
             // Opening a file under a path that does not exist throws the plotter's file error
             // that carries the hostile path.
             return failure([&] { runtime::DirectFile(nullptr).open(hostile / "Tarvo.tmp", false); }, "ERROR");
         }},
        {"a mining line",
         [&] {
             std::string line;
             // log_failure hands its finished line to the callback, which keeps it for the checks.
             log_failure([&](const std::string& text) { line = text; },
                         std::make_exception_ptr(fs::filesystem_error("read", hostile, io_error)),
                         "ERROR: Failed to read proof from " + quoted_path(hostile), "ERROR: F089425A");
             return line;
         }},
    };
    for (const Producer& p : producers) {
        const std::string text = p.text();
        EXPECT_NE(text.find(shown), std::string::npos) << p.name << ": " << text;
        // Rejects every C0 control byte and DEL anywhere in the text, not just the ones in the
        // file name.
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) { return uint8_t(ch) < 0x20 || ch == 0x7f; }))
            << p.name;
    }
}

TEST(CoreLogSink, WritesBareTextUntilThePublishedCoreHasScanned)
{
    FarmSettings settings;
    settings.plotting_threads = 1;
    settings.mining_threads = 1;
    settings.no_plotting = settings.no_mining = settings.no_testing = 1;
    settings.run_benchmark = 0;
    FarmCorePlatform platform;
    // Without a plot manager, first_scan_pending stays true until the test clears it.
    platform.start_plot_manager = false;  // no scan runs, so the first one stays pending
    FarmCore core(settings, {}, {}, std::nullopt, [](const std::string&) {}, platform);
    testing::internal::CaptureStdout();
    core_log_sink("no core");
    current_farm_core.store(&core);
    // A published core that has not yet scanned still gets bare text. Only after the scan does a
    // line carry a time stamp, which mark_time_stamps turns into <t>.
    core_log_sink("scanning");
    core.first_scan_pending.store(false);
    core_log_sink("scanned");
    // Unpublishes the core before it goes out of scope, so the global pointer is never left
    // pointing at a destroyed core.
    current_farm_core.store(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mark_time_stamps(out), "no core\nscanning\n<t>scanned\n");
}
