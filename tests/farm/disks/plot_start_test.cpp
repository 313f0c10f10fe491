// Starting a plot: names, plot ids, the plotting memory, the plotter, and the
// refusals that leave every existing file alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "runtime/message_text.h"
#include "tests/farm/disks/plot_manager_test_support.h"

using namespace farm_test;

namespace {

struct StartTree : PlotDirectories {
    using PlotDirectories::PlotDirectories;

    std::string start_error(const StartPlotDecision& d)
    {
        try {
            core().start_plotting(d);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Both folders on disks of their own, with room for any plot.
    void give_room()
    {
        disks.set(temp, uint64_t(1) << 50, 1);
        disks.set(plots, uint64_t(1) << 50, 2);
        core().disk_scan.probe = &disks;
    }
    FakeDisks disks;
};

}  // namespace

TEST(PlotStart, APlotStartsAndLaterPlotsReuseMemoryAndPlotter)
{
    StartTree t({plot_id_of(10), plot_id_of(11)});
    FarmCore& core = t.core();
    core.scan_directories();
    t.c.log.take();

    core.start_plotting(StartTree::one_new_temp_file());
    const fs::path working = t.plots / hex_name(10, ".fpt_part");
    EXPECT_EQ(core.plot_working_path, working);
    EXPECT_EQ(core.plot_final_path, t.plots / hex_name(10, ".fpt"));
    EXPECT_EQ(core.plot_output_directory, 1u);
    EXPECT_EQ(core.plot_keys_usable, 1);
    EXPECT_EQ(core.plot_level_minable, 0);  // no mining GPU can decompress C10
    EXPECT_EQ(core.plot_include_in_mining, 0);
    EXPECT_EQ(core.plotter_state.load(), 1);
    const uint64_t block = core.plotting_arena.block_size();
    EXPECT_GE(block, core.min_plotting_memory);
    EXPECT_EQ(core.plotter_config.memory_budget, block);
    EXPECT_EQ(t.c.log.take(), (std::vector<std::string>{"Allocating memory...", format_gib(block) + "GiB of memory allocated",
                                                        "Start plotting \"" + plot_display_path(core.plot_final_path) +
                                                            "\""}));
    EXPECT_TRUE(fs::exists(t.temp / "Tarvo.tmp"));
    EXPECT_TRUE(fs::exists(working));

    ASSERT_TRUE(t.c.wait_for_plot_end());
    EXPECT_EQ(core.plot_manager_pass(), 0);
    EXPECT_EQ(core.plotter_state.load(), 0);
    const plotter::Plotter* first = core.plotter.get();

    // The second plot reuses the temporary file, the memory and the plotter;
    // a plot without temporary files plots at once.
    core.scan_directories();
    t.c.log.take();
    StartPlotDecision in_memory;
    in_memory.output_choice = ~1;
    core.start_plotting(in_memory);
    EXPECT_EQ(core.plotter.get(), first);
    EXPECT_EQ(core.plotter_state.load(), 2);
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"Start plotting \"" +
                                                       plot_display_path(t.plots / hex_name(11, ".fpt")) + "\""});
    ASSERT_TRUE(t.c.wait_for_plot_end());
}

TEST(PlotStart, RefusalsStartNothingAndTouchNoFile)
{
    StartTree t(std::vector<PlotId>{});
    FarmCore& core = t.core();
    core.scan_directories();
    t.c.log.take();

    const auto refused = [&](const StartPlotDecision& d, std::vector<PlotId> ids) {
        t.c.keys.ids = std::move(ids);
        t.c.keys.calls = 0;
        return t.start_error(d);
    };
    const StartPlotDecision normal = StartTree::one_new_temp_file();

    EXPECT_EQ(refused(normal, {}), "no available plot id");

    StartPlotDecision bad_output = normal;
    bad_output.output_choice = 1;
    EXPECT_EQ(refused(bad_output, {plot_id_of(20)}), "C841C5BD");

    // Leftovers under the new plot's names: neither is emptied or replaced.
    const fs::path working = t.plots / hex_name(21, ".fpt_part");
    write_bytes(working, "left over", 9);
    EXPECT_EQ(refused(normal, {plot_id_of(21)}), "output file already exists: \"" + working.string() + "\"");
    EXPECT_EQ(file_bytes(working).size(), 9u);
    const fs::path finished = t.plots / hex_name(22, ".fpt");
    write_plot(finished, {.version = 2, .level = 9, .id_seed = 22});
    const auto finished_bytes = file_bytes(finished);
    EXPECT_EQ(refused(normal, {plot_id_of(22)}), "output file already exists: \"" + finished.string() + "\"");
    EXPECT_EQ(file_bytes(finished), finished_bytes);

    // Paths that mining uses as plots.
    core.mineable_plot_paths.insert(t.temp / "Tarvo.tmp");
    EXPECT_EQ(refused(normal, {plot_id_of(23)}),
              "temp file with name \"" + (t.temp / "Tarvo.tmp").string() + "\" already exists and is being used as a plot");
    core.mineable_plot_paths.clear();
    core.mineable_plot_paths.insert(t.plots / hex_name(24, ".fpt"));
    EXPECT_EQ(refused(normal, {plot_id_of(24)}), "output file with name \"" + (t.plots / hex_name(24, ".fpt")).string() +
                                                     "\" already exists and is being used as a plot");
    core.mineable_plot_paths.clear();

    EXPECT_EQ(core.plotter_state.load(), 0);
    EXPECT_FALSE(core.plotter);
    EXPECT_EQ(core.plotting_arena.block_size(), 0u);
    EXPECT_FALSE(fs::exists(t.temp / "Tarvo.tmp"));
    EXPECT_TRUE(t.c.log.take().empty());
}

TEST(PlotStart, IdsOfCompletePlotsAreDrawnAgain)
{
    StartTree t({plot_id_of(30), plot_id_of(31)});
    write_plot(t.plots / hex_name(30, ".fpt"), {.version = 2, .level = 9, .id_seed = 30});
    // An unfinished plot does not hold its id.
    write_plot(t.temp / hex_name(31, ".fpt_part"), {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 31});
    FarmCore& core = t.core();
    core.scan_directories();
    core.start_plotting(StartTree::one_new_temp_file());
    EXPECT_EQ(t.c.keys.calls, 2u);
    EXPECT_EQ(core.plot_working_path, t.plots / hex_name(31, ".fpt_part"));
    ASSERT_TRUE(t.c.wait_for_plot_end());
}

TEST(PlotStart, AStopDuringTheMemoryReservationStartsNothing)
{
    StartTree t({plot_id_of(40)});
    FarmCore& core = t.core();
    core.scan_directories();
    t.c.log.take();
    core.request_stop();
    core.start_plotting(StartTree::one_new_temp_file());
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"Allocating memory..."});
    EXPECT_EQ(core.plotting_arena.block_size(), 0u);
    EXPECT_FALSE(core.plotter);
    EXPECT_EQ(core.plotter_state.load(), 0);
    EXPECT_FALSE(fs::exists(core.plot_working_path));
}

TEST(PlotStart, AFailedStartDropsThePlotterButKeepsTheMemory)
{
    StartTree t({plot_id_of(50), plot_id_of(51)});
    FarmCore& core = t.core();
    // The plotter cannot lock the temporary file: a lock of its own open
    // file description holds it, even within this process.
    const fs::path temp_file = t.temp / "Tarvo.tmp";
    write_temp(temp_file, {});
    core.scan_directories();
    OtherClientHold holder(temp_file);
    ASSERT_GE(holder.fd, 0);
    const std::string error = t.start_error(StartTree::one_new_temp_file());
    EXPECT_EQ(error.rfind("Failed to lock file \"" + temp_file.string() + "\": ", 0), 0u) << error;
    holder.release();
    EXPECT_FALSE(core.plotter);
    EXPECT_EQ(core.plotter_state.load(), 0);
    EXPECT_GT(core.plotting_arena.block_size(), 0u);
    // The working file this start made is gone again; the temporary file of
    // an earlier run, which it only took over, stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(core.plot_working_path)));
    EXPECT_TRUE(fs::exists(temp_file));

    t.c.log.take();
    core.start_plotting(StartTree::one_new_temp_file());
    EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "Allocating memory"), 0u);
    EXPECT_EQ(core.plotter_state.load(), 1);
    ASSERT_TRUE(t.c.wait_for_plot_end());
}

// A start that fails after it made new files leaves none of them behind (an
// empty temporary file would keep later plots out of its directory), and
// nothing it did not make is removed.
TEST(PlotStart, AFailedStartTakesAwayOnlyTheFilesItMade)
{
    StartTree t({plot_id_of(55)});
    FarmCore& core = t.core();
    core.scan_directories();
    const fs::path working = t.plots / hex_name(55, ".fpt_part");
    core.plot_file_seams.before_create = [&] { write_temp(working, {}); };
    const std::string error = t.start_error(StartTree::one_new_temp_file());
    EXPECT_EQ(error, "output file already exists: " + quoted_path(working));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.temp / "Tarvo.tmp")));
    EXPECT_TRUE(fs::exists(working));
}

TEST(PlotStart, WithoutTemporaryFilesTooLittleMemoryIsAnError)
{
    FarmSettings s = PlottingCore::plotting_settings();
    s.no_temp = 1;
    // More than the fake machine's 16 GiB can give.
    s.memory_limit = int64_t(100) << 30;
    StartTree t({plot_id_of(60)}, s);
    FarmCore& core = t.core();
    core.scan_directories();
    t.c.log.take();
    StartPlotDecision d;
    d.output_choice = ~1;
    const std::string error = t.start_error(d);
    EXPECT_EQ(error.rfind("Failed to allocate enough memory, at least " +
                              format_gib(core.mining_memory + core.plotting_memory) +
                              "GiB required when temporary files are disabled, but only ",
                          0),
              0u)
        << error;
    EXPECT_EQ(core.plotting_arena.block_size(), 0u);
    EXPECT_FALSE(core.plotter);
}

// A plot starts only in directories, and reuses only temporary files, that
// are still what the scan found under their paths; a directory swapped for a
// link, or a temporary file swapped for another, refuses the start and
// nothing is written.
TEST(PlotStart, WhatChangedSinceTheScanIsNeitherReusedNorWrittenInto)
{
    struct Swap {
        const char* name;
        bool reuse;  // reuse the scanned temporary file, else create one
        std::function<void(const fs::path& temp, const fs::path& elsewhere)> change;
        std::string error;  // after the path
    };
    const Swap swaps[] = {
        {"temporary directory swapped for a link", false,
         [](const fs::path& temp, const fs::path& elsewhere) {
             fs::rename(temp, temp.string() + ".old");
             fs::create_directory_symlink(elsewhere, temp);
         },
         "temp directory \"{temp}\" can not be used: the directory has changed since it was scanned"},
        {"reused temporary file replaced", true,
         [](const fs::path& temp, const fs::path&) {
             write_temp(temp / "new", {});
             fs::rename(temp / "new", temp / "Tarvo.tmp");
         },
         "temp file \"{temp}/Tarvo.tmp\" can not be reused: the file has changed since it was scanned"},
        {"reused temporary file swapped for a link", true,
         [](const fs::path& temp, const fs::path& elsewhere) {
             fs::remove(temp / "Tarvo.tmp");
             fs::create_symlink(elsewhere / "Tarvo.tmp", temp / "Tarvo.tmp");
         },
         "temp file \"{temp}/Tarvo.tmp\" can not be reused: is a symbolic link"},
    };
    for (const Swap& swap : swaps) {
        StartTree t({plot_id_of(70)});
        FarmCore& core = t.core();
        const fs::path elsewhere = t.tree.root / "elsewhere";
        fs::create_directories(elsewhere);
        write_temp(elsewhere / "Tarvo.tmp", {});
        write_temp(t.temp / "Tarvo.tmp", {});
        core.scan_directories();
        StartPlotDecision decision = StartTree::one_new_temp_file();
        if (swap.reuse) {
            const auto at = std::find(core.scanned_paths.begin(), core.scanned_paths.end(), t.temp / "Tarvo.tmp");
            ASSERT_NE(at, core.scanned_paths.end());
            decision.temp_choices = {int64_t(at - core.scanned_paths.begin())};
        }
        const std::vector<uint8_t> before = file_bytes(elsewhere / "Tarvo.tmp");
        swap.change(t.temp, elsewhere);
        std::string expected = swap.error;
        expected.replace(expected.find("{temp}"), 6, t.temp.string());
        EXPECT_EQ(t.start_error(decision), expected) << swap.name;
        EXPECT_EQ(core.plotter_state.load(), 0) << swap.name;
        EXPECT_EQ(file_bytes(elsewhere / "Tarvo.tmp"), before) << swap.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1) << swap.name;
    }
}

// Plot start checks the chosen directories and files before it reserves the
// memory, and creates the plot's files after: whatever their paths lead to by
// then, the files are created in, or taken from, what was checked, and
// nothing is written through a link into a read-only directory.
TEST(PlotStart, ChangesAfterTheChecksReachNoOtherFile)
{
    struct Tree {
        TempTree tree;
        PlottingCore c;
        fs::path temp = tree.root / "temp", plots = tree.root / "plots", readonly = tree.root / "readonly";
        fs::path plot = readonly / hex_name(90, ".fpt");  // a finished plot in a read-only directory

        Tree()
        {
            fs::create_directories(temp);
            fs::create_directories(plots);
            write_plot(plot, {.version = 2, .level = 9, .id_seed = 90});
            write_temp(temp / "Tarvo.tmp", {});
            c.keys.ids = {plot_id_of(80)};
            DirectorySpec t = directory(temp), p = directory(plots);
            t.plots_allowed = 0;
            p.temp_allowed = 0;
            c.build(PlottingCore::plotting_settings(), {t, p, directory(readonly, true)});
        }
        fs::path working() const { return plots / hex_name(80, ".fpt_part"); }
        static void swap_for_link(const fs::path& directory, const fs::path& target)
        {
            fs::rename(directory, directory.string() + ".old");
            fs::create_directory_symlink(target, directory);
        }
        static fs::path old(const fs::path& directory) { return directory.string() + ".old"; }
    };
    struct Case {
        const char* name;
        bool reuse;  // reuse the scanned temporary file, else create one
        std::function<void(Tree&)> change;
        std::string error;  // with {temp} and {plots}; empty: the plot starts
        std::function<void(Tree&)> started;
    };
    const Case cases[] = {
        {"a link at the new temporary file's name", false,
         [](Tree& t) {
             fs::remove(t.temp / "Tarvo.tmp");
             fs::create_symlink(t.plot, t.temp / "Tarvo.tmp");
         },
         "temp file already exists: \"{temp}/Tarvo.tmp\"", nullptr},
        {"a link at the working file's name", false, [](Tree& t) { fs::create_symlink(t.plot, t.working()); },
         "output file already exists: \"{plots}/" + hex_name(80, ".fpt_part") + "\"", nullptr},
        {"the temporary directory swapped for a link", false,
         [](Tree& t) { Tree::swap_for_link(t.temp, t.readonly); }, "",
         [](Tree& t) { EXPECT_TRUE(fs::exists(Tree::old(t.temp) / "Tarvo.tmp")); }},
        {"the output directory swapped for a link", false,
         [](Tree& t) { Tree::swap_for_link(t.plots, t.readonly); }, "",
         [](Tree& t) {
             // The finished plot is checked and renamed where it was made.
             const fs::path made = Tree::old(t.plots);
             EXPECT_TRUE(fs::exists(made / hex_name(80, ".fpt_part")));
             ASSERT_TRUE(t.c.wait_for_plot_end());
             t.c.core->plot_manager_pass();
             EXPECT_TRUE(fs::exists(made / hex_name(80, ".fpt")));
             EXPECT_FALSE(fs::exists(made / hex_name(80, ".fpt_part")));
         }},
        {"a reused temporary file replaced", true,
         [](Tree& t) {
             write_temp(t.temp / "new", {});
             fs::rename(t.temp / "new", t.temp / "Tarvo.tmp");
         },
         "",
         [](Tree& t) {
             // The replacement is not written: the scanned file, now without a name, is.
             const fs::path expected = t.tree.root / "expected";
             write_temp(expected, {});
             EXPECT_EQ(file_bytes(t.temp / "Tarvo.tmp"), file_bytes(expected));
         }},
        {"a reused temporary file swapped for a link", true,
         [](Tree& t) {
             fs::remove(t.temp / "Tarvo.tmp");
             fs::create_symlink(t.plot, t.temp / "Tarvo.tmp");
         },
         "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        FarmCore& core = *t.c.core;
        core.scan_directories();
        StartPlotDecision decision;
        decision.temp_choices = {~0};
        decision.output_choice = ~1;
        if (c.reuse) {
            const auto at = std::find(core.scanned_paths.begin(), core.scanned_paths.end(), t.temp / "Tarvo.tmp");
            ASSERT_NE(at, core.scanned_paths.end());
            decision.temp_choices = {int64_t(at - core.scanned_paths.begin())};
        } else {
            fs::remove(t.temp / "Tarvo.tmp");
            core.scan_directories();
        }
        const std::vector<uint8_t> plot_bytes = file_bytes(t.plot);
        core.plot_file_seams.before_create = [&] { c.change(t); };
        std::string error;
        try {
            core.start_plotting(decision);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::string expected = c.error;
        for (const auto& [key, value] : {std::pair{std::string("{temp}"), t.temp}, {"{plots}", t.plots}})
            if (const size_t at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
        EXPECT_EQ(error, expected);
        EXPECT_EQ(core.plotter_state.load(), expected.empty() ? 1 : 0);
        if (expected.empty() && c.started) c.started(t);
        if (expected.empty()) {
            EXPECT_TRUE(t.c.wait_for_plot_end());
        }
        EXPECT_EQ(file_bytes(t.plot), plot_bytes);
        EXPECT_EQ(std::distance(fs::directory_iterator(t.readonly), fs::directory_iterator()), 1);
    }
}

namespace {

ino_t inode_of(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
}

}  // namespace

// Two clients on one directory. In the moment between making its files and
// locking them, another client may take them for stale files of its own:
// reuse the temporary file, delete the working file, or put a file of its
// own under the working name. The start then fails before plotting, takes
// away only what it holds itself, marks no fault against the directory, and
// the next pass plots there.
TEST(PlotStart, AnotherClientTakingTheNewFilesBeforeTheyAreLockedFailsTheStartCleanly)
{
    struct Case {
        const char* name;
        // What the other client does; it holds what it returns.
        std::function<std::unique_ptr<OtherClientHold>(const fs::path& temp_file, const fs::path& working)> take;
        std::string error;  // with {temp_file} and {working}
        bool temp_file_kept;
        bool before_creation = false;  // else between the creation and the locks
    };
    const Case cases[] = {
        {"it makes the temporary file first",
         [](const fs::path& temp_file, const fs::path&) {
             return std::make_unique<OtherClientHold>(temp_file, O_RDWR | O_CREAT | O_EXCL);
         },
         "temp file already exists: \"{temp_file}\"", true, true},
        {"it reuses the temporary file",
         [](const fs::path& temp_file, const fs::path&) { return std::make_unique<OtherClientHold>(temp_file); },
         "Failed to lock file \"{temp_file}\": ", true},
        {"it deletes the working file",
         [](const fs::path&, const fs::path& working) {
             OtherClientHold deleting(working);
             EXPECT_GE(deleting.fd, 0);
             EXPECT_EQ(::unlink(working.c_str()), 0);
             return std::unique_ptr<OtherClientHold>();
         },
         "file \"{working}\" was removed or replaced before it could be locked", false},
        {"it puts a file of its own under the working name",
         [](const fs::path&, const fs::path& working) {
             EXPECT_EQ(::unlink(working.c_str()), 0);
             return std::make_unique<OtherClientHold>(working, O_RDWR | O_CREAT | O_EXCL);
         },
         "file \"{working}\" was removed or replaced before it could be locked", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartTree t({plot_id_of(100), plot_id_of(101), plot_id_of(102)});
        FarmCore& core = t.core();
        t.give_room();
        const fs::path temp_file = t.temp / "Tarvo.tmp", working = t.plots / hex_name(100, ".fpt_part");

        std::unique_ptr<OtherClientHold> other;
        ino_t held = 0;
        (c.before_creation ? core.plot_file_seams.before_create : core.plot_file_seams.before_lock) = [&] {
            other = c.take(temp_file, working);
            if (other) {
                ASSERT_GE(other->fd, 0);
                struct stat st {};
                ASSERT_EQ(::fstat(other->fd, &st), 0);
                held = st.st_ino;
            }
        };
        EXPECT_EQ(core.plan_next_action(), 5);
        core.plot_file_seams.before_create = nullptr;
        core.plot_file_seams.before_lock = nullptr;
        std::string expected = c.error;
        for (const auto& [key, value] : {std::pair{std::string("{temp_file}"), temp_file}, {"{working}", working}})
            if (const size_t at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
        const std::vector<std::string> lines = t.c.log.take();
        EXPECT_EQ(LogLines::count_prefix(lines, "ERROR: Failed to start plotting: " + expected), 1u);
        EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: A plot could not be written"), 0u);
        EXPECT_EQ(core.plotter_state.load(), 0);
        EXPECT_TRUE(core.disk_scan.write_failures.empty());
        // What the other client holds keeps its name; what this start made
        // and held is gone.
        if (held != 0) {
            EXPECT_EQ(inode_of(c.temp_file_kept ? temp_file : working), held);
        }
        EXPECT_EQ(fs::exists(temp_file), c.temp_file_kept);
        if (c.temp_file_kept) {
            EXPECT_FALSE(fs::exists(working));
        }
        for (const fs::path& d : {t.temp, t.plots})
            for (const auto& entry : fs::directory_iterator(d))
                EXPECT_EQ(entry.path().extension(), entry.path() == temp_file ? ".tmp" : ".fpt_part") << entry.path();

        // Once the other client lets go, the next passes plot there: what it
        // left, empty, is deleted or reused.
        other.reset();
        int64_t next = 1;
        for (int pass = 0; pass < 3 && next == 1; ++pass) next = core.plan_next_action();
        EXPECT_EQ(next, 0);
        EXPECT_EQ(core.plotter_state.load(), 1);
        ASSERT_TRUE(t.c.wait_for_plot_end());
    }
}

// A stale-looking empty file that another client holds locked (its plot
// start has just made it, or taken it from a start of ours in the moment
// before our lock) is neither deleted nor reused. The temporary file's
// directory, where the other client plots, is passed over for a while, told
// as what it is: no plot failed there.
TEST(PlotStart, EmptyFilesAnotherClientHoldsAreNeitherDeletedNorReused)
{
    StartTree t({plot_id_of(110)});
    FarmCore& core = t.core();
    t.give_room();
    const fs::path temp_file = t.temp / "Tarvo.tmp", working = t.plots / hex_name(111, ".fpt_part");
    write_bytes(temp_file, "", 0);
    write_bytes(working, "", 0);
    const ino_t temp_inode = inode_of(temp_file), working_inode = inode_of(working);
    OtherClientHold holds_temp(temp_file), holds_working(working);
    ASSERT_GE(holds_temp.fd, 0);
    ASSERT_GE(holds_working.fd, 0);

    EXPECT_EQ(core.plan_next_action(), 1);
    EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "WARNING: Failed to delete file " + quoted_path(working) +
                                                         ": Failed to lock file "),
              1u);
    EXPECT_EQ(core.plan_next_action(), 5);
    const std::vector<std::string> lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "ERROR: Failed to start plotting: Failed to lock file " +
                                                quoted_path(temp_file)),
              1u);
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: A plot could not be written"), 0u);
    EXPECT_TRUE(LogLines::has(lines, "WARNING: Temporary file " + quoted_path(temp_file) +
                                         " is in use by another process, no new plot goes to directory " +
                                         quoted_path(t.temp) + " for 1h 0m 0s or until it changes"));
    EXPECT_EQ(core.plan_next_action(), 3600);
    EXPECT_TRUE(t.c.log.take().empty());
    EXPECT_EQ(inode_of(temp_file), temp_inode);
    EXPECT_EQ(inode_of(working), working_inode);
    EXPECT_EQ(fs::file_size(temp_file), 0u);
    EXPECT_EQ(core.plotter_state.load(), 0);
}
