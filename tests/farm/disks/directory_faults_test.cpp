// Directories that new plots pass over for now: a disk unmounted under the
// client, a directory the client may not enter, and a directory where a plot
// could not be started or written.
// Faults are made on real file systems (memory file systems mounted in a
// mount namespace of the test's own, skipped where the machine refuses one);
// free space comes from a stand-in so that plots of full size fit.

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "farm/disks/directory_faults.h"
#include "plotter/plotter_config.h"
#include "runtime/message_text.h"
#include "tests/farm/disks/plot_manager_test_support.h"
#include "tests/farm/disks/private_mounts.h"

using namespace farm_test;

namespace {

constexpr uint64_t GB = 1000000000;
constexpr int64_t rescan = 3600;

DirectorySpec temp_directory(const fs::path& path)
{
    DirectorySpec d = directory(path);
    d.plots_allowed = 0;
    return d;
}

DirectorySpec plot_directory(const fs::path& path)
{
    DirectorySpec d = directory(path);
    d.temp_allowed = 0;
    return d;
}

// A plotting core over `directories`, each with 1000 GB free, the first
// `roomier` of them with 2000 GB so that planning prefers them.
struct FaultCore {
    FakeDisks disks;
    PlottingCore c;

    FaultCore(const std::vector<DirectorySpec>& directories, size_t roomier, std::vector<PlotId> ids)
    {
        for (size_t d = 0; d < directories.size(); ++d)
            disks.set(directories[d].path, (d < roomier ? 2000 : 1000) * GB, d + 1);
        c.keys.ids = std::move(ids);
        c.disks = &disks;
        c.build(PlottingCore::plotting_settings(), directories);
    }
    FarmCore& core() { return *c.core; }
};

std::string missing_disk_warning(const fs::path& path)
{
    return "WARNING: Directory " + quoted_path(path) +
           " is no longer a mount point, its disk is missing: nothing will be created there until it returns";
}

std::string write_failure_warning(const fs::path& path)
{
    return "WARNING: A plot could not be written in directory " + quoted_path(path) +
           ", no new plot goes there for 1h 0m 0s or until it changes";
}

std::vector<fs::path> plot_file_paths(const FarmCore& core)
{
    std::vector<fs::path> paths;
    for (const auto& [d, path] : core.plot_files) paths.push_back(path);
    return paths;
}

}  // namespace

// An output disk unmounted under the client leaves its mount point as an
// empty folder of the disk beneath. Nothing is planned or started there, one
// warning says so, and the directory is taken back when its disk returns. A
// directory that never was a mount point, and the root directory, are never
// taken for one whose disk is missing.
TEST(DirectoryFaults, AVanishedMountTakesNoPlotUntilItsDiskReturns)
{
    TempTree tree;
    const fs::path temp = tree.root / "temp", disk = tree.root / "disk";
    fs::create_directories(temp);
    fs::create_directories(disk);
    EXPECT_EQ(on_own_device("/"), std::optional<bool>(false));
    EXPECT_EQ(on_own_device(temp), std::optional<bool>(false));

    const std::optional<int> result = in_own_mount_namespace([&] {
        if (!mount_memory_disk(disk, "1m")) return cannot_mount;
        ChildChecks check;
        FaultCore f({temp_directory(temp), plot_directory(disk)}, 0, {plot_id_of(1)});
        FarmCore& core = f.core();
        core.scan_directories();
        check(on_own_device(disk) == std::optional<bool>(true), "the mounted disk is a mount point");
        check(core.directory_states[1].disk_missing == 0, "mounted: not missing");
        f.c.log.take();

        check(::umount2(disk.c_str(), MNT_DETACH) == 0, "unmount");
        for (int pass = 0; pass < 2; ++pass) check(core.plan_next_action() == rescan, "the pass waits for the disk");
        auto lines = f.c.log.take();
        check(std::count(lines.begin(), lines.end(), missing_disk_warning(disk)) == 1, "one warning in two passes");
        check(LogLines::count_prefix(lines, "Start plotting") == 0, "no plot started");
        check(LogLines::count_prefix(lines, "No more plotting") == 0, "plotting goes on");
        check(core.plotter_state.load() == 0, "nothing in progress");
        check(core.directory_states[0].disk_missing == 0, "a plain folder is never missing its disk");

        std::string refused;
        try {
            core.start_plotting(PlotDirectories::one_new_temp_file());
        } catch (const std::exception& e) {
            refused = e.what();
        }
        check(refused == "output directory " + quoted_path(disk) + " can not be used: its disk is missing",
              "plot start refuses: " + refused);
        check(fs::is_empty(disk), "nothing created on the disk beneath");
        check(!fs::exists(temp / "Tarvo.tmp"), "no temporary file either");

        check(mount_memory_disk(disk, "1m"), "mount again");
        core.scan_directories();
        lines = f.c.log.take();
        check(LogLines::has(lines, "Directory " + quoted_path(disk) + " is a mount point again, its disk is back"),
              "the return is told");
        check(core.directory_states[1].disk_missing == 0, "taken back");
        check(!passes_over_directories(core.directory_states), "nothing passed over");
        TempChoices choices{};
        const uint64_t k = plan_temp_files(core.directory_states, core.scanned_files, choices);
        check(k == 1 && choose_output_directory(core.directory_states, core.scanned_files,
                                                std::span<const int64_t>(choices.data(), k), temp_space_per_file(1),
                                                9) == std::optional<uint64_t>(1),
              "planned again");
        return check.status();
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount (no mount namespace): vanished mounts not tried";
    EXPECT_EQ(*result, 0);
}

// A read-only disk refuses the start of a plot, whether it holds the output
// or a temporary file, before any file of the plot is made: it is passed over
// with one warning and the next pass starts the plot on the other
// directories.
TEST(DirectoryFaults, ADirectoryWhereAPlotCouldNotStartIsPassedOver)
{
    struct Case {
        const char* name;
        bool output_fails;  // else a temporary directory fails
    };
    for (const Case& c : {Case{"read-only output disk", true}, Case{"read-only temporary disk", false}}) {
        TempTree tree;
        const fs::path bad = tree.root / "bad", temp = tree.root / "temp", plots = tree.root / "plots";
        for (const fs::path& d : {bad, temp, plots}) fs::create_directories(d);

        const std::optional<int> result = in_own_mount_namespace([&] {
            if (!mount_memory_disk(bad, "1m", MS_RDONLY)) return cannot_mount;
            ChildChecks check;
            const std::vector<DirectorySpec> dirs =
                c.output_fails ? std::vector<DirectorySpec>{plot_directory(bad), temp_directory(temp), plot_directory(plots)}
                               : std::vector<DirectorySpec>{temp_directory(bad), temp_directory(temp), plot_directory(plots)};
            FaultCore f(dirs, 1, {plot_id_of(1), plot_id_of(2)});
            FarmCore& core = f.core();

            check(core.plan_next_action() == 5, "the first start fails");
            const auto lines = f.c.log.take();
            check(LogLines::has(lines, std::string("ERROR: Failed to start plotting: ") +
                                           (c.output_fails ? "output" : "temp") + " directory " + quoted_path(bad) +
                                           " can not be used: " + error_text(EROFS)),
                  "the failure names the directory");
            check(std::count(lines.begin(), lines.end(), write_failure_warning(bad)) == 1, "one warning");

            check(fs::is_empty(temp), "the failed start made no file");
            check(core.plan_next_action() == 0, "the next pass starts a plot");
            check(core.plotter_state.load() != 0, "a plot runs");
            const std::vector<fs::path> files = plot_file_paths(core);
            check(std::none_of(files.begin(), files.end(), [&](const fs::path& p) { return p.parent_path() == bad; }),
                  "nothing of it on the failed disk");
            check(core.plot_output_directory == 2, "written to the other plot directory");
            check(core.plotter_state.load() == 0 || f.c.wait_for_plot_end(), "the plot ends");
            const auto later = f.c.log.take();
            check(std::count(later.begin(), later.end(), write_failure_warning(bad)) == 0, "still one warning");
            return check.status();
        });
        if (!result) GTEST_SKIP() << "this machine lets no test mount (no mount namespace): read-only disks not tried";
        EXPECT_EQ(*result, 0) << c.name;
    }
}

// A temporary disk that reports room it cannot give fails the plot while its
// temporary file is allocated: that directory is passed over, and the next
// plot uses the other temporary directory alone.
TEST(DirectoryFaults, ADirectoryWhereAPlotCouldNotBeWrittenIsPassedOver)
{
    TempTree tree;
    const fs::path small = tree.root / "small", temp = tree.root / "temp", plots = tree.root / "plots";
    for (const fs::path& d : {small, temp, plots}) fs::create_directories(d);
    const uint64_t allocation = plotter::temp_file_allocation_size(2, small_plotter_geometry());
    ASSERT_GT(allocation, uint64_t(64) << 10);

    const std::optional<int> result = in_own_mount_namespace([&] {
        if (!mount_memory_disk(small, "16k")) return cannot_mount;
        ChildChecks check;
        FaultCore f({temp_directory(small), temp_directory(temp), plot_directory(plots)}, 0,
                    {plot_id_of(1), plot_id_of(2)});
        FarmCore& core = f.core();

        check(core.plan_next_action() == 0, "the first plot starts");
        check(core.plot_files.size() == 3, "with both temporary files");
        check(f.c.wait_for_plot_end(), "the plot ends");
        check(core.plot_manager_pass() == 5, "it failed");
        const auto lines = f.c.log.take();
        check(LogLines::count_prefix(lines, "ERROR: Plotting failed: Failed to write file " +
                                                quoted_path(small / "Tarvo.tmp")) == 1,
              "the failure names the file");
        check(std::count(lines.begin(), lines.end(), write_failure_warning(small)) == 1, "one warning");

        // The failed plot's working file goes first, then the next plot starts.
        int64_t delay = 1;
        for (int pass = 0; pass < 3 && delay == 1; ++pass) delay = core.plan_next_action();
        check(delay == 0, "the next plot starts");
        check(plot_file_paths(core) == std::vector<fs::path>{temp / "Tarvo.tmp", core.plot_working_path},
              "on the other temporary directory alone");
        check(fs::exists(small / "Tarvo.tmp"), "the failed directory's temporary file is left alone");
        check(f.c.wait_for_plot_end(), "the plot ends");
        return check.status();
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount (no mount namespace): full disks not tried";
    EXPECT_EQ(*result, 0);
}

// A directory passed over after a failure is tried again once the rescan
// interval has passed, or sooner when the scan finds its free space or its
// identity changed. While it is passed over and nothing else can take the
// plot, the pass waits instead of ending the plotting. Failures that name no
// file of the plot pass nothing over.
TEST(DirectoryFaults, APassedOverDirectoryIsTriedAgainAfterTheRescanIntervalOrWhenItChanges)
{
    TempTree tree;
    const fs::path temp = tree.root / "temp", a = tree.root / "a", b = tree.root / "b";
    for (const fs::path& d : {temp, a, b}) fs::create_directories(d);
    FaultCore f({temp_directory(temp), plot_directory(a), plot_directory(b)}, 0, {});
    FarmCore& core = f.core();
    FarmCore::TimePoint now{};
    core.disk_scan.clock = [&] { return now; };
    core.scan_directories();
    f.c.log.take();

    // What a plot failure would carry: the error of a write to one of its files.
    const auto fail_in = [&](const fs::path& directory) {
        StartPlotDecision d = PlotDirectories::one_new_temp_file();
        core.plot_working_path = directory / hex_name(1, ".fpt_part");
        d.output_choice = ~int64_t(directory == a ? 1 : 2);
        core.note_plot_files(d);
        core.pass_over_failed_directories(std::make_exception_ptr(std::runtime_error(
            "Failed to write file " + quoted_path(core.plot_working_path) + ": No space left on device")));
    };
    const auto passed_over = [&] {
        core.scan_directories();
        std::vector<uint64_t> over;
        for (uint64_t d = 0; d < core.directory_states.size(); ++d)
            if (core.directory_states[d].write_failed) over.push_back(d);
        return over;
    };

    // Failures that name no file of the plot, or only another file.
    core.pass_over_failed_directories(std::make_exception_ptr(std::runtime_error("scripted phase failure")));
    core.pass_over_failed_directories(std::make_exception_ptr(
        std::runtime_error("Failed to write file " + quoted_path(b / "other.fpt_part") + ": Input/output error")));
    EXPECT_EQ(passed_over(), std::vector<uint64_t>{});
    EXPECT_TRUE(f.c.log.take().empty());

    // Free space that moves with other programs' writes is no change; room
    // made there is.
    constexpr uint64_t GiB = uint64_t(1) << 30;
    uint64_t a_free = 1000 * GB;
    struct Case {
        const char* name;
        std::function<void()> change;
        bool still_passed_over;
    };
    const Case cases[] = {
        {"a second before the rescan interval", [&] { now += std::chrono::seconds(rescan - 1); }, true},
        {"at the rescan interval", [&] { now += std::chrono::seconds(rescan); }, false},
        {"room made there", [&] { f.disks.set(a, a_free += GiB, 2); }, false},
        {"less than a gibibyte of room made", [&] { f.disks.set(a, a_free += GiB - 1, 2); }, true},
        {"its free space fell", [&] { f.disks.set(a, a_free -= 100 * GB, 2); }, true},
        {"another directory under its name",
         [&] {
             fs::rename(a, tree.root / "a.old");
             fs::create_directories(a);
         },
         false},
    };
    for (const Case& c : cases) {
        fail_in(a);
        EXPECT_EQ(f.c.log.take(), std::vector<std::string>{write_failure_warning(a)}) << c.name;
        EXPECT_EQ(passed_over(), std::vector<uint64_t>{1}) << c.name;
        TempChoices choices{};
        const uint64_t k = plan_temp_files(core.directory_states, core.scanned_files, choices);
        EXPECT_EQ(choose_output_directory(core.directory_states, core.scanned_files,
                                          std::span<const int64_t>(choices.data(), k), temp_space_per_file(1), 9),
                  std::optional<uint64_t>(2))
            << c.name;
        c.change();
        EXPECT_EQ(passed_over(), c.still_passed_over ? std::vector<uint64_t>{1} : std::vector<uint64_t>{}) << c.name;
        now += std::chrono::seconds(rescan);
        EXPECT_EQ(passed_over(), std::vector<uint64_t>{}) << c.name;
        EXPECT_TRUE(f.c.log.take().empty()) << c.name;
    }

    // Both plot directories passed over: the pass waits for them and the
    // plotting does not end.
    fail_in(a);
    fail_in(b);
    EXPECT_EQ(core.plan_next_action(), rescan);
    const auto lines = f.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "No more plotting"), 0u);
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Following directories"), 0u);
    EXPECT_EQ(core.plotting_finished, 0);
}

// A writable directory that the client may not enter (as another owner's
// folder of mode 0700 keeps out everyone else) is named once, with the
// system's reason, however many passes find it so. It takes nothing, and no
// advice meant for a farm without temporary directories is given for it;
// the other directories plot as usual, and once it can be entered it takes
// part again. Runs as an unprivileged user, whom the folder's mode keeps
// out even when the test runs as root.
TEST(DirectoryFaults, ADirectoryThatMayNotBeEnteredIsNamedOnceAndTakesNothing)
{
    struct Case {
        const char* name;
        std::vector<DirectorySpec> (*directories)(const fs::path& closed, const fs::path& open);
        bool plots;  // the open directory takes the plot
    };
    const Case cases[] = {
        {"alone", [](const fs::path& closed, const fs::path&) { return std::vector{directory(closed)}; }, false},
        {"the only temporary directory",
         [](const fs::path& closed, const fs::path& open) {
             return std::vector{temp_directory(closed), plot_directory(open)};
         },
         false},
        {"beside a directory that takes both",
         [](const fs::path& closed, const fs::path& open) { return std::vector{directory(closed), directory(open)}; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const fs::path closed = tree.root / "closed", open = tree.root / "open";
        for (const fs::path& d : {closed, open}) {
            fs::create_directories(d);
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
            }
        }
        fs::permissions(closed, fs::perms::none);
        const std::optional<int> result = as_unprivileged_user([&] {
            ChildChecks check;
            FaultCore f(c.directories(closed, open), 0, {plot_id_of(1)});
            FarmCore& core = f.core();
            std::vector<std::string> lines;
            for (int pass = 0; pass < (c.plots ? 1 : 2); ++pass) {
                check(core.plan_next_action() == (c.plots ? 0 : rescan), "the pass waits, or plots elsewhere");
                for (std::string& line : f.c.log.take()) lines.push_back(std::move(line));
            }
            const std::string told = "WARNING: Directory " + quoted_path(closed) + " can not be used: " +
                                     error_text(EACCES) +
                                     ", nothing will be created or deleted in it until it can be entered";
            check(std::count(lines.begin(), lines.end(), told) == 1, "named once with the reason");
            for (const char* unwanted : {"WARNING: Failed to read status of temporary file name",
                                         "WARNING: Following directories", "But no temp directories",
                                         "Use --no-temp", "ERROR", "WARNING: A plot could not be written"})
                check(LogLines::count_prefix(lines, unwanted) == 0, std::string("nothing like: ") + unwanted);
            check(core.directory_states[0].closed == 1, "it takes nothing");
            if (c.plots) {
                check(core.plot_output_directory == 1, "the plot goes to the open directory");
                check(fs::exists(open / "Tarvo.tmp"), "with its temporary file there");
                check(f.c.wait_for_plot_end(), "the plot ends");
            }
            check(core.plotting_finished == 0, "plotting goes on");

            check(::chmod(closed.c_str(), 0700) == 0, "open the folder");
            core.scan_directories();
            check(core.directory_states[0].closed == 0, "it can be used again");
            check(LogLines::count_prefix(f.c.log.take(), "WARNING") == 0, "without another warning");
            return check.status();
        });
        fs::permissions(closed, fs::perms::owner_all);
        if (!result) GTEST_SKIP() << "this machine lets the test run as no unprivileged user";
        EXPECT_EQ(*result, 0);
    }
}
