// The plot manager's passes while a plot runs and when it ends: progress
// lines, the move to the final name, inclusion in mining, failed plots and
// stop requests.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/message_text.h"
#include "tests/farm/disks/plot_manager_test_support.h"

using namespace farm_test;
using Clock = std::chrono::steady_clock;

TEST(PlotProgress, PercentagesAndTimes)
{
    struct Case {
        double fraction;
        uint64_t elapsed;
        uint64_t remaining;
        const char* text;
    };
    const Case cases[] = {
        {0.0, 0, PlotProgressTracker::unknown, "0%, 0s elapsed"},
        {0.984, 60, PlotProgressTracker::unknown, "98%, 1m 0s elapsed"},
        {0.985, 60, 1, "99%, 1m 0s elapsed, 1s remaining"},
        {0.995, 3725, 5, "99%, 1h 2m 5s elapsed, 5s remaining"},
        {0.999, 59, 0, "99%, 59s elapsed, 0s remaining"},
        {1.0, 7510, 0, "100%, 2h 5m 10s elapsed, 0s remaining"},
        {0.41, 180, 10802, "41%, 3m 0s elapsed, 3h 0m 2s remaining"},
    };
    for (const Case& c : cases) EXPECT_EQ(plot_progress_text(c.fraction, c.elapsed, c.remaining), c.text);
}

TEST(PlotProgress, TheEstimateRestartsWithEveryPhase)
{
    const Clock::time_point t0 = Clock::now();
    const auto at = [&](double seconds) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    PlotProgressTracker p;
    p.update(1, 0.1, t0);  // a new phase: nothing known yet
    EXPECT_EQ(p.elapsed_s, 0u);
    EXPECT_EQ(p.remaining_s, PlotProgressTracker::unknown);

    p.update(1, 0.1, at(100));  // no progress: no estimate
    EXPECT_EQ(p.elapsed_s, 100u);
    EXPECT_EQ(p.remaining_s, PlotProgressTracker::unknown);

    p.update(1, 0.3, at(60.5));  // ties go to the even second
    EXPECT_EQ(p.elapsed_s, 60u);
    EXPECT_EQ(p.remaining_s, 210u);  // 0.7 x 60 / 0.2
    p.update(1, 0.3, at(61.5));
    EXPECT_EQ(p.elapsed_s, 62u);

    p.update(1, 0.05, at(90));  // fell below the phase start: no estimate
    EXPECT_EQ(p.remaining_s, PlotProgressTracker::unknown);

    p.update(2, 0.5, at(200));  // plotting begins: everything restarts
    EXPECT_EQ(p.run_state, 2u);
    EXPECT_EQ(p.elapsed_s, 0u);
    EXPECT_EQ(p.phase_fraction, 0.5);
    EXPECT_EQ(p.remaining_s, PlotProgressTracker::unknown);
}

namespace {

struct ManagerTree : PlotDirectories {
    explicit ManagerTree(std::vector<PlotId> ids, FarmSettings s = PlottingCore::plotting_settings())
        : PlotDirectories(std::move(ids), s)
    {
        core().supported_level_mask = 1;  // C10 can be mined
        core().scan_directories();
        c.log.take();
    }

    void start()
    {
        core().start_plotting(one_new_temp_file());
        c.log.take();
    }
};

}  // namespace

TEST(PlotManagerPass, AFinishedPlotIsRenamedAndMined)
{
    ManagerTree t({plot_id_of(10)});
    FarmCore& core = t.core();
    t.c.phases.gated_phase = 3;
    t.start();
    const fs::path working = core.plot_working_path, final_path = core.plot_final_path;

    // While the plot runs: progress lines every 10 seconds.
    ASSERT_TRUE(t.c.phases.wait_until_held());
    EXPECT_EQ(core.plot_manager_pass(), 10);
    const auto lines = t.c.log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Plotting, ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("%, 0s elapsed"), std::string::npos) << lines[0];

    // The plot-finished callback moves the next pass to now.
    {
        std::lock_guard lock(core.state_mutex);
        core.next_pass_time = Clock::now() + std::chrono::hours(1);
    }
    t.c.phases.open_gate();
    ASSERT_TRUE(t.c.wait_for_plot_end());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(core.state_mutex);
        return core.next_pass_time <= Clock::now();
    }));

    give_plot_tables(working);
    EXPECT_EQ(core.plot_manager_pass(), 0);
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"Plot done \"" + plot_display_path(final_path) + "\""});
    EXPECT_EQ(core.plotter_state.load(), 0);
    EXPECT_FALSE(fs::exists(working));
    ASSERT_TRUE(fs::exists(final_path));
    ASSERT_EQ(core.mineable_plots.size(), 1u);
    EXPECT_EQ(core.mineable_plots[0]->path, final_path);
    EXPECT_EQ(core.first_scan_paths.count(final_path), 1u);
    EXPECT_TRUE(core.plotter);  // kept for the next plot

    // The next scan knows the plot: no "new plot" lines, and nothing to delete.
    core.scan_directories();
    EXPECT_EQ(core.scan_counters.new_plots.load(), 0u);
}

TEST(PlotManagerPass, AFinishedPlotIsIncludedOnlyWhenItsKeysAndLevelAllow)
{
    struct Case {
        pool::PlotKeyStatus status;
        uint64_t level_mask;
        bool no_mining;
        std::vector<std::string> lines_after_done;
    };
    const Case cases[] = {
        {pool::PlotKeyStatus::own, 0, false,
         {"WARNING: Can't include new plot in mining (C10 is unsupported with current GPU configuration)"}},
        {pool::PlotKeyStatus::configured, 0, false, {}},
        {pool::PlotKeyStatus::own, 0, true, {}},
    };
    for (const Case& c : cases) {
        FarmSettings s = PlottingCore::plotting_settings();
        s.no_mining = c.no_mining;
        ManagerTree t({plot_id_of(20)}, s);
        FarmCore& core = t.core();
        core.supported_level_mask = c.level_mask;
        t.c.keys.status = c.status;
        t.start();
        ASSERT_TRUE(t.c.wait_for_plot_end());
        EXPECT_EQ(core.plot_manager_pass(), 0);
        std::vector<std::string> lines = t.c.log.take();
        ASSERT_FALSE(lines.empty());
        lines.erase(lines.begin());  // "Plot done"
        EXPECT_EQ(lines, c.lines_after_done);
        EXPECT_TRUE(fs::exists(core.plot_final_path));
        EXPECT_TRUE(core.mineable_plots.empty());
        EXPECT_EQ(core.first_scan_paths.count(core.plot_final_path), 1u);
    }
}

TEST(PlotManagerPass, ThePlotKeepsItsWorkingNameWhenTheFinalNameIsTakenOrItIsIncomplete)
{
    ManagerTree t({plot_id_of(30), plot_id_of(31)});
    FarmCore& core = t.core();

    // Another finished plot appeared under the final name while plotting.
    t.start();
    ASSERT_TRUE(t.c.wait_for_plot_end());
    write_bytes(core.plot_final_path, "someone else's", 14);
    const auto other = file_bytes(core.plot_final_path);
    EXPECT_EQ(core.plot_manager_pass(), 0);
    auto lines = t.c.log.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "WARNING: Failed to rename new plot \"" + core.plot_final_path.string() + "\": File exists");
    EXPECT_EQ(lines[2].rfind("WARNING: Failed to open plot \"" + core.plot_final_path.string() + "\": ", 0), 0u);
    EXPECT_EQ(file_bytes(core.plot_final_path), other);
    EXPECT_TRUE(fs::exists(core.plot_working_path));
    EXPECT_EQ(core.first_scan_paths.count(core.plot_final_path), 1u);

    // A plot file whose check value is missing is not given its final name.
    core.scan_directories();
    t.start();
    ASSERT_TRUE(t.c.wait_for_plot_end());
    fs::resize_file(core.plot_working_path, plotter::Plotter::plot_data_offset);
    EXPECT_EQ(core.plot_manager_pass(), 0);
    lines = t.c.log.take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "WARNING: Failed to rename new plot \"" + core.plot_final_path.string() +
                            "\": the plot file is not complete");
    EXPECT_FALSE(fs::exists(core.plot_final_path));
}

// The final name taken at the last moment, on a file system with the
// no-replace rename, on one with hard links only, and on one with neither
// (FUSE, some network shares), whichever way each says so: the other file
// stays, and so does the plot under its working name. With the name free the
// plot gets it and is mined.
TEST(PlotManagerPass, AFinalNameTakenJustBeforeTheRenameIsNotReplaced)
{
    struct FileSystem {
        const char* name;
        int rename_error;  // 0: the no-replace rename works
        int link_error;    // 0: hard links work
    };
    const FileSystem file_systems[] = {
        {"no-replace rename", 0, 0},
        {"link and unlink", EINVAL, 0},
        {"plain rename, no rename2 and links refused", ENOSYS, EPERM},
        {"plain rename, neither offered", EINVAL, EOPNOTSUPP},
    };
    const auto refuse = [](int error) {
        return [error](int, const char*, const char*) {
            errno = error;
            return -1;
        };
    };
    for (const FileSystem& file_system : file_systems) {
        for (const bool taken : {true, false}) {
            SCOPED_TRACE(std::string(file_system.name) + (taken ? ", name taken" : ", name free"));
            ManagerTree t({plot_id_of(35)});
            FarmCore& core = t.core();
            if (file_system.rename_error != 0) core.plot_file_seams.rename_noreplace = refuse(file_system.rename_error);
            if (file_system.link_error != 0) core.plot_file_seams.link = refuse(file_system.link_error);
            const std::string other = "someone else's";
            if (taken)
                core.plot_file_seams.before_rename = [&] {
                    write_bytes(core.plot_final_path, other.data(), other.size());
                };
            t.start();
            ASSERT_TRUE(t.c.wait_for_plot_end());
            give_plot_tables(core.plot_working_path);
            EXPECT_EQ(core.plot_manager_pass(), 0);
            const auto lines = t.c.log.take();
            ASSERT_GE(lines.size(), 1u);
            const std::string warning =
                "WARNING: Failed to rename new plot \"" + core.plot_final_path.string() + "\": File exists";
            EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), taken ? 1 : 0);
            EXPECT_EQ(fs::exists(core.plot_working_path), taken);
            if (taken) {
                EXPECT_EQ(file_bytes(core.plot_final_path), std::vector<uint8_t>(other.begin(), other.end()));
            } else {
                EXPECT_GT(fs::file_size(core.plot_final_path), plotter::Plotter::plot_data_offset);
                ASSERT_EQ(core.mineable_plots.size(), 1u);
                EXPECT_EQ(core.mineable_plots[0]->path, core.plot_final_path);
                EXPECT_EQ(lines.size(), 1u) << lines.back();
            }
        }
    }
}

// Without the no-replace rename but with hard links, the plot's working name
// goes after its final name was given only while it still leads to the plot:
// a file that another process swapped in under it keeps its name.
TEST(PlotManagerPass, AfterTheSecondNameOnlyThePlotsOwnWorkingNameGoes)
{
    ManagerTree t({plot_id_of(37)});
    FarmCore& core = t.core();
    const fs::path other = t.plots / "other.fpt";
    write_bytes(other, "someone else's", 14);
    const std::vector<uint8_t> other_bytes = file_bytes(other);
    const int other_file = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other_file, 0);
    core.plot_file_seams.rename_noreplace = [](int, const char*, const char*) {
        errno = EINVAL;
        return -1;
    };
    int swap_error = 0;
    core.plot_file_seams.before_removal = [&] {
        if (::renameat2(AT_FDCWD, core.plot_working_path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0)
            swap_error = errno;
    };
    t.start();
    ASSERT_TRUE(t.c.wait_for_plot_end());
    give_plot_tables(core.plot_working_path);
    EXPECT_EQ(core.plot_manager_pass(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(other_file, &st), 0);
    ::close(other_file);
    if (swap_error != 0) GTEST_SKIP() << "this file system does not swap names: " << error_text(swap_error);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(file_bytes(core.plot_working_path), other_bytes);
    EXPECT_GT(fs::file_size(core.plot_final_path), plotter::Plotter::plot_data_offset);
    ASSERT_EQ(core.mineable_plots.size(), 1u);
}

TEST(PlotManagerPass, AFailedPlotDropsThePlotterAndItsFileIsLaterDeleted)
{
    FarmSettings s = PlottingCore::plotting_settings();
    ManagerTree t({plot_id_of(40)}, s);
    FarmCore& core = t.core();
    t.c.phases.failing_phase = 2;
    t.start();
    ASSERT_TRUE(t.c.wait_for_plot_end());
    EXPECT_EQ(core.plot_manager_pass(), 5);
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"ERROR: Plotting failed: scripted phase failure"});
    EXPECT_FALSE(core.plotter);
    EXPECT_EQ(core.plotter_state.load(), 0);
    EXPECT_GT(core.plotting_arena.block_size(), 0u);
    EXPECT_FALSE(fs::exists(core.plot_final_path));
    ASSERT_TRUE(fs::exists(core.plot_working_path));

    // The unfinished plot and the temporary file are stale: the planning
    // passes delete them, one per pass.
    for (int pass = 0; pass < 2; ++pass) {
        core.scan_directories();
        for (DirectoryState& d : core.directory_states) d.free_bytes = 1 << 20;
        EXPECT_EQ(core.plan_from_scan(), 1);
    }
    EXPECT_FALSE(fs::exists(core.plot_working_path));
    EXPECT_FALSE(fs::exists(t.temp / "Tarvo.tmp"));
}

TEST(PlotManagerPass, AStopRequestWaitsForThePlotInProgress)
{
    ManagerTree t({plot_id_of(50)});
    FarmCore& core = t.core();
    t.c.phases.gated_phase = 1;
    t.start();
    ASSERT_TRUE(t.c.phases.wait_until_held());
    EXPECT_EQ(core.request_stop(), 1);
    EXPECT_EQ(core.plot_manager_pass(), 10);  // a progress pass, not a stop
    EXPECT_FALSE(core.is_done());
    t.c.log.take();

    t.c.phases.open_gate();
    ASSERT_TRUE(t.c.wait_for_plot_end());
    EXPECT_EQ(core.plot_manager_pass(), 0);
    EXPECT_TRUE(fs::exists(core.plot_final_path));
    EXPECT_FALSE(core.is_done());
    t.c.log.take();

    // The planning pass that follows grants the stop and frees the memory.
    EXPECT_EQ(core.plot_manager_pass(), 1);
    EXPECT_TRUE(core.is_done());
    EXPECT_FALSE(core.plotter);
    EXPECT_EQ(core.plotting_arena.block_size(), 0u);
    EXPECT_EQ(t.c.log.take(), (std::vector<std::string>{"Deallocating memory...", "Memory deallocated"}));
}

TEST(PlotManagerPass, TheThreadFollowsAPlotToItsEnd)
{
    // The plot manager thread itself: a plot started before it runs is
    // followed by progress passes and finished when its callback wakes it.
    TempTree tree;
    PlottingCore c;
    c.keys.ids = {plot_id_of(60)};
    c.phases.gated_phase = 0;
    fs::create_directories(tree.root / "d");
    FarmSettings s = PlottingCore::plotting_settings();
    DirectorySpec d = directory(tree.root / "d");
    d.size_limit = 1 << 20;  // no room for another plot
    c.build(s, {d});
    FarmCore& core = *c.core;
    core.scan_directories();
    StartPlotDecision decision;
    decision.temp_choices = {~0};
    decision.output_choice = ~0;
    core.start_plotting(decision);
    const fs::path final_path = core.plot_final_path;

    core.plot_manager_worker = std::thread(&FarmCore::plot_manager_thread, &core);
    ASSERT_TRUE(c.phases.wait_until_held());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(c.log.mutex);
        return LogLines::count_prefix(c.log.lines, "Allocating temporary files, ") +
                   LogLines::count_prefix(c.log.lines, "Plotting, ") !=
               0;
    }));
    c.phases.open_gate();
    ASSERT_TRUE(eventually([&] { return fs::exists(final_path); }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(c.log.mutex);
        return LogLines::has(c.log.lines, "Plot done \"" + plot_display_path(final_path) + "\"");
    }));
    c.core.reset();
}
