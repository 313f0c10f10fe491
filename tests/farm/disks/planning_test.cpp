// The planning pass: its rules over tables of directories and files, and
// whole passes over small directory trees (deletion, waiting, nothing to do,
// shortages, stops).

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "runtime/message_text.h"
#include "tests/farm/disks/plot_manager_test_support.h"
#include "tests/farm/disks/steered_lister.h"

using namespace farm_test;

namespace {

constexpr uint64_t GB = 1000000000;
constexpr uint64_t none = ~uint64_t{0};

const uint64_t S1 = 249661763584;
const uint64_t S2 = temp_space_per_file(2);
const uint64_t S3 = temp_space_per_file(3);
const uint64_t C10 = 76160000000;

DirectoryState dir(uint64_t free, const char* kind, uint64_t count_limit = none)
{
    DirectoryState d;
    d.free_bytes = free;
    d.plot_count_limit = count_limit;
    d.temp_allowed = std::string(kind).find('t') != std::string::npos;
    d.plots_allowed = std::string(kind).find('p') != std::string::npos;
    d.readonly = std::string(kind).find('r') != std::string::npos;
    d.write_failed = std::string(kind).find('f') != std::string::npos;  // a plot failed there lately
    d.disk_missing = std::string(kind).find('m') != std::string::npos;
    return d;
}

// A directory on file system `device`, which still takes `device_free` bytes
// in all.
DirectoryState on_disk(uint64_t device, uint64_t device_free, const char* kind, uint64_t free = none)
{
    DirectoryState d = dir(free == none ? device_free : free, kind);
    d.file_system = device;
    d.file_system_free = device_free;
    return d;
}

ScannedFile temp_in(uint64_t d, uint64_t size, uint8_t version = 2)
{
    ScannedFile f;
    f.directory_index = d;
    f.file_size = size;
    f.file_type = temp_file;
    f.header_valid = 1;
    f.version = version;
    return f;
}

ScannedFile readonly_file(ScannedFile f)
{
    f.readonly = 1;
    return f;
}

DirectoryState name_taken(DirectoryState d)
{
    d.temp_name_taken = 1;
    return d;
}

ScannedFile plot_in(uint64_t d, bool finished, uint8_t version = 2)
{
    ScannedFile f;
    f.directory_index = d;
    f.file_size = 1000;
    f.file_type = plot_file;
    f.header_valid = 1;
    f.check_value_matches = finished;
    f.version = version;
    f.sealed = finished;
    f.completed = finished;
    f.level = 9;
    return f;
}

// An empty file of ours left by a plot start that was cut short.
ScannedFile empty_in(uint64_t d, int32_t type)
{
    ScannedFile f;
    f.directory_index = d;
    f.file_type = type;
    f.empty = 1;
    return f;
}

std::vector<int64_t> planned(const std::vector<DirectoryState>& dirs, const std::vector<ScannedFile>& files)
{
    TempChoices out{};
    const uint64_t n = plan_temp_files(dirs, files, out);
    return {out.begin(), out.begin() + int64_t(n)};
}

std::vector<uint8_t> file_bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

}  // namespace

TEST(PlanningRules, PlotSizesAndTemporarySpace)
{
    EXPECT_EQ(plot_size_for_level(9), 76160000000u);
    EXPECT_EQ(plot_size_for_level(14), 54090000000u);
    for (int32_t bad : {8, 15, -1}) {
        try {
            plot_size_for_level(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "C383B49A");
        }
    }
    EXPECT_EQ(temp_space_per_file(1), S1);
    EXPECT_EQ(temp_space_per_file(4), 62562250752u);
    EXPECT_EQ(temp_space_per_file(16), 15854481408u);
}

TEST(PlanningRules, TemporaryFilePlans)
{
    struct Case {
        const char* name;
        std::vector<DirectoryState> dirs;
        std::vector<ScannedFile> files;
        std::vector<int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"no temporary directory", {dir(none, "p")}, {}, {}},
        {"one new file", {dir(S1, "t"), dir(0, "p")}, {}, {~0}},
        {"read-only directories take no file", {dir(0, "tr"), dir(S1, "tp")}, {}, {~1}},
        {"one of three directories full", {dir(S3, "t"), dir(10, "t"), dir(S3, "t")}, {}, {}},
        {"a full directory reuses its own file",
         {dir(S2, "t"), dir(10, "t")},
         {temp_in(1, S2)},
         {0, ~0}},
        {"a file that can grow into its space", {dir(S1 - 100, "t")}, {temp_in(0, 100)}, {0}},
        {"a small file in a full directory", {dir(10, "t")}, {temp_in(0, 100)}, {}},
        {"of two large files the smaller", {dir(0, "t")}, {temp_in(0, S1 + 9), temp_in(0, S1 + 1), temp_in(0, S1 + 5)}, {1}},
        {"of two small files the larger", {dir(S1, "t")}, {temp_in(0, 10), temp_in(0, 30), temp_in(0, 20)}, {1}},
        {"a large file before a small one stays", {dir(S1, "t")}, {temp_in(0, S1), temp_in(0, 5)}, {0}},
        {"plot files are not temporary files", {dir(10, "t")}, {plot_in(0, false)}, {}},
        {"two directories on one file system share its bytes",
         {on_disk(7, 2 * S2 - 1, "t"), on_disk(7, 2 * S2 - 1, "t")},
         {},
         {}},
        {"one file system with room for both", {on_disk(7, 2 * S2, "t"), on_disk(7, 2 * S2, "t")}, {}, {~0, ~1}},
        {"a reused file takes only what it lacks from the shared bytes",
         {on_disk(7, S2 + 10, "t"), on_disk(7, S2 + 10, "t")},
         {temp_in(0, S2 - 10)},
         {0, ~1}},
        {"other file systems are apart", {on_disk(7, S2, "t"), on_disk(8, S2, "t")}, {}, {~0, ~1}},
        {"a size limit still applies on a roomy file system",
         {on_disk(7, 4 * S2, "t", S2 - 1), on_disk(7, 4 * S2, "t")},
         {},
         {}},
        {"a read-only file is never reused", {dir(S1, "t")}, {readonly_file(temp_in(0, S1))}, {~0}},
        {"a directory whose temporary name is taken takes no file",
         {name_taken(dir(S1, "t")), dir(S1, "t")},
         {},
         {~1}},
        {"a directory where a plot failed is passed over", {dir(S1, "tf"), dir(S1, "t")}, {}, {~1}},
        {"its file too", {dir(S1, "tf"), dir(S1, "t")}, {temp_in(0, S1)}, {~1}},
        {"so is one whose disk is missing", {dir(S1, "tm"), dir(S1, "t")}, {temp_in(0, S1)}, {~1}},
    };
    for (const Case& c : cases) EXPECT_EQ(planned(c.dirs, c.files), c.expected) << c.name;

    // Seventeen temporary directories: sixteen files of S(16) each.
    const std::vector<DirectoryState> many(17, dir(temp_space_per_file(16), "t"));
    const std::vector<int64_t> sixteen = planned(many, {});
    ASSERT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(sixteen.back(), ~15);
    EXPECT_EQ(planned(std::vector<DirectoryState>(17, dir(temp_space_per_file(16) - 1, "t")), {}).size(), 0u);
    // The same seventeen on one 83 GB file system: no plan at all.
    EXPECT_EQ(planned(std::vector<DirectoryState>(17, on_disk(7, 83 * GB, "t")), {}).size(), 0u);
}

TEST(PlanningRules, FilesToDelete)
{
    struct Case {
        const char* name;
        std::vector<DirectoryState> dirs;
        std::vector<ScannedFile> files;
        std::optional<uint64_t> expected;
    };
    ScannedFile invalid = temp_in(0, 10);
    invalid.header_valid = 0;
    ScannedFile sealed_unfinished = plot_in(0, true);
    sealed_unfinished.completed = 0;
    ScannedFile completed_unsealed = plot_in(0, true);
    completed_unsealed.sealed = 0;
    ScannedFile damaged_finished = plot_in(0, true);
    damaged_finished.check_value_matches = 0;
    const std::vector<Case> cases = {
        {"a stale temporary file", {dir(10, "tp")}, {temp_in(0, 100)}, 0},
        {"a temporary file the plan keeps", {dir(S1, "tp")}, {temp_in(0, 100)}, std::nullopt},
        {"kept only in a complete plan", {dir(S2, "t"), dir(10, "t")}, {temp_in(0, 100)}, 0},
        {"an unfinished plot", {dir(10, "p")}, {plot_in(0, true), plot_in(0, false)}, 1},
        {"sealed but not completed", {dir(10, "p")}, {sealed_unfinished}, 0},
        {"completed but not sealed", {dir(10, "p")}, {completed_unsealed}, 0},
        {"never a finished plot, even a damaged one", {dir(10, "p")}, {plot_in(0, true), damaged_finished}, std::nullopt},
        {"never version 1", {dir(10, "tp")}, {temp_in(0, 5, 1), plot_in(0, false, 1)}, std::nullopt},
        {"never an invalid header", {dir(10, "tp")}, {invalid}, std::nullopt},
        {"never in a read-only directory", {dir(10, "tpr")}, {temp_in(0, 5), plot_in(0, false)}, std::nullopt},
        {"never where the disk is missing", {dir(10, "tpm")}, {temp_in(0, 5), plot_in(0, false)}, std::nullopt},
        {"never where the free space is unknown, and elsewhere as usual",
         {dir(none, "tp"), dir(10, "tp")},
         {temp_in(0, 5), plot_in(0, false), temp_in(1, 5)},
         2},
        {"a failed plot leaves its directory's kept temporary file kept",
         {dir(S2, "tf"), dir(S2, "t")},
         {temp_in(0, S2)},
         std::nullopt},
        {"the lowest index first", {dir(10, "tpr"), dir(10, "tp")}, {temp_in(0, 5), plot_in(1, false), temp_in(1, 5)}, 1},
        {"an empty working file", {dir(10, "p")}, {plot_in(0, true), empty_in(0, plot_file)}, 1},
        {"an empty temporary file no plan keeps", {dir(10, "tp")}, {empty_in(0, temp_file)}, 0},
        {"an empty temporary file the plan keeps", {dir(S1, "tp")}, {empty_in(0, temp_file), empty_in(0, plot_file)}, 1},
        {"never an empty file in a read-only directory",
         {dir(10, "tpr")},
         {empty_in(0, temp_file), empty_in(0, plot_file)},
         std::nullopt},
        {"never a file that lies in a read-only directory",
         {dir(10, "tp")},
         {readonly_file(temp_in(0, 5)), readonly_file(plot_in(0, false))},
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_file_to_delete(c.dirs, c.files), c.expected) << c.name;
}

TEST(PlanningRules, OutputDirectories)
{
    struct Case {
        const char* name;
        std::vector<DirectoryState> dirs;
        std::vector<ScannedFile> files;
        std::vector<int64_t> choices;
        uint64_t temp_space;
        std::optional<uint64_t> expected;
    };
    const uint64_t big = 500 * GB;
    const std::vector<Case> cases = {
        {"equal space: the lower index", {dir(big, "p"), dir(big, "p")}, {}, {}, 0, 0},
        {"the most space", {dir(big, "p"), dir(big + 1, "p")}, {}, {}, 0, 1},
        {"only writable plot directories", {dir(big, "t"), dir(big * 2, "pr"), dir(C10, "p")}, {}, {}, 0, 2},
        {"nothing fits", {dir(C10 - 1, "p")}, {}, {}, 0, std::nullopt},
        {"not where a plot failed lately", {dir(big * 2, "pf"), dir(big, "p")}, {}, {}, 0, 1},
        {"not where the disk is missing", {dir(big * 2, "pm"), dir(big, "p")}, {}, {}, 0, 1},
        {"the plot count limit", {dir(big * 2, "p", 1), dir(big, "p")}, {plot_in(0, true)}, {}, 0, 1},
        {"unfinished plots do not count", {dir(big * 2, "p", 1), dir(big, "p")}, {plot_in(0, false)}, {}, 0, 0},
        {"a new temporary file takes its space", {dir(big, "tp"), dir(big - S1 + 1, "p")}, {}, {~0}, S1, 1},
        {"an existing file takes what it lacks",
         {dir(big, "tp"), dir(big - 100, "p")},
         {temp_in(0, S1 - 50)},
         {0},
         S1,
         0},
        {"the temporary file leaves too little", {dir(C10 + S1 - 1, "tp")}, {}, {~0}, S1, std::nullopt},
        {"a temporary file takes its bytes from every directory of its file system",
         {on_disk(7, C10 + S1 - 1, "t"), on_disk(7, C10 + S1 - 1, "p")},
         {},
         {~0},
         S1,
         std::nullopt},
        {"a plot fits beside it", {on_disk(7, C10 + S1, "t"), on_disk(7, C10 + S1, "p")}, {}, {~0}, S1, 1},
        {"an existing file takes only what it lacks",
         {on_disk(7, C10 + 100, "t"), on_disk(7, C10 + 100, "p")},
         {temp_in(0, S1 - 100)},
         {0},
         S1,
         1},
        {"the room of the file system, not of the directory, decides",
         {on_disk(7, big, "tp"), on_disk(8, big + S1 - 1, "p"), on_disk(7, big, "p")},
         {},
         {~0},
         S1,
         1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_output_directory(c.dirs, c.files, c.choices, c.temp_space, 9), c.expected) << c.name;
}

TEST(PlanningRules, SpaceShortages)
{
    struct Case {
        const char* name;
        std::vector<DirectoryState> dirs;
        std::vector<ScannedFile> files;
        bool expected;
        uint64_t short_count = 0;
        std::vector<uint64_t> plot_dirs = {};
        std::vector<std::pair<uint64_t, uint64_t>> shortfalls = {};
    };
    const uint64_t big = 500 * GB;
    const std::vector<Case> cases = {
        {"no temporary directory", {dir(big, "p"), dir(1, "p")}, {}, true, 0, {0}},
        {"every disk full", {dir(C10 - 1, "p"), dir(S1 - 1, "t")}, {}, false},
        {"a temporary directory short of space", {dir(100, "t"), dir(big, "p")}, {}, true, 1, {1}, {{0, S1 - 100}}},
        {"its existing file lessens the need",
         {dir(100, "t"), dir(big, "p")},
         {temp_in(0, 1000)},
         true,
         1,
         {1},
         {{0, S1 - 1100}}},
        {"one of two short", {dir(S2, "t"), dir(5, "t"), dir(big, "rp"), dir(big, "p")}, {}, true, 1, {3}, {{1, S2 - 5}}},
        {"enough temporary space: nothing to report", {dir(S1, "t"), dir(C10 - 1, "p")}, {}, false},
        {"a plot directory at its count limit", {dir(100, "t"), dir(big, "p", 1)}, {plot_in(1, true)}, false},
        {"two temporary directories on one file system share its bytes",
         {on_disk(7, S2 + 5, "t"), on_disk(7, S2 + 5, "t"), dir(big, "p")},
         {},
         true,
         1,
         {2},
         {{1, S2 - 5}}},
        {"a plot directory counts the temporary files of its file system",
         {on_disk(7, S2 + C10 - 1, "t"), dir(100, "t"), on_disk(7, S2 + C10 - 1, "p"), dir(big, "p")},
         {},
         true,
         1,
         {3},
         {{1, S2 - 100}}},
    };
    for (const Case& c : cases) {
        const auto decision = analyse_space_shortage(c.dirs, c.files, 9);
        ASSERT_EQ(decision != nullptr, c.expected) << c.name;
        if (!decision) continue;
        EXPECT_EQ(decision->kind(), 2);
        EXPECT_EQ(decision->short_temp_directories, c.short_count) << c.name;
        EXPECT_EQ(decision->plot_directories, c.plot_dirs) << c.name;
        EXPECT_EQ(decision->temp_shortfalls, c.shortfalls) << c.name;
    }
}

// --- whole passes ---------------------------------------------------------------------

namespace {

struct PlanningTree {
    TempTree tree;
    FakeDisks disks;
    PlottingCore c;

    PlanningTree() { c.disks = &disks; }

    // A core over `directories` with the small settings, rescanning only once
    // an hour, so that a test runs its passes itself.
    FarmCore& build(const std::vector<DirectorySpec>& directories)
    {
        FarmSettings s = small_settings();
        s.rescan_interval = 3600;
        c.build(s, directories);
        return *c.core;
    }

    fs::path dir(const char* name) const { return tree.root / name; }

    // Directories that report little space, whatever the disk has: each on a
    // roomy file system of its own.
    DirectorySpec limited(const char* name, const char* kind = "tp", bool readonly = false)
    {
        fs::create_directories(dir(name));
        disks.set(dir(name), uint64_t(1) << 50, disks.disks.size() + 1);
        DirectorySpec d = directory(dir(name), readonly);
        d.temp_allowed = std::string(kind).find('t') != std::string::npos;
        d.plots_allowed = std::string(kind).find('p') != std::string::npos;
        d.size_limit = 1 << 20;
        return d;
    }

    // A directory without a size limit on file system `device`, which
    // offers `free` bytes; names starting with 't' take temporary files,
    // the others plots.
    DirectorySpec on_disk(const char* name, uint64_t free, uint64_t device)
    {
        fs::create_directories(dir(name));
        disks.set(dir(name), free, device);
        DirectorySpec d = directory(dir(name));
        d.temp_allowed = name[0] == 't';
        d.plots_allowed = name[0] != 't';
        return d;
    }
};

}  // namespace

TEST(PlanningPass, StaleFilesGoOnePerPassAndNothingElseIsTouched)
{
    PlanningTree t;
    const fs::path a = t.dir("a"), ro = t.dir("ro");
    write_temp(a / "Tarvo.tmp", {});
    write_plot(a / hex_name(1, ".fpt_part"), {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
    write_plot(a / hex_name(2, ".fpt"), {.version = 2, .level = 9, .id_seed = 2});
    write_plot(a / hex_name(3, ".fpt_part"), {.version = 1, .completed = 0, .sealed = 0, .id_seed = 3});
    write_temp(ro / "Tarvo.tmp", {});
    FarmCore& core = t.build({t.limited("a"), t.limited("ro", "tp", true)});

    EXPECT_EQ(core.plan_next_action(), 1);
    EXPECT_EQ(core.plan_next_action(), 1);
    const auto lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "File deleted \""), 2u);
    EXPECT_FALSE(fs::exists(a / "Tarvo.tmp"));
    EXPECT_FALSE(fs::exists(a / hex_name(1, ".fpt_part")));

    // Nothing stale is left: with plotting off, nothing is left to do.
    EXPECT_EQ(core.plan_next_action(), 3600);
    EXPECT_TRUE(LogLines::has(t.c.log.take(), "No more plotting or testing required"));
    for (const fs::path& kept : {a / hex_name(2, ".fpt"), a / hex_name(3, ".fpt_part"), ro / "Tarvo.tmp"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(core.failed_deletions.empty());
}

TEST(PlanningPass, TheFinalCheckAndTheRecheckKeepFilesThatMayNotGo)
{
    PlanningTree t;
    const fs::path part = t.dir("a") / hex_name(1, ".fpt_part");
    write_plot(part, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
    t.c.build(small_settings(), {t.limited("a")});
    FarmCore& core = *t.c.core;
    core.scan_directories();
    ASSERT_EQ(core.scanned_files.size(), 1u);
    t.c.log.take();

    // The scan's record no longer fits what it says: the deletion refuses.
    const ScannedFile scanned = core.scanned_files[0];
    struct Tampering {
        void (*change)(ScannedFile&);
        const char* error;
    };
    const Tampering tamperings[] = {
        {[](ScannedFile& f) { f.file_type = unknown_file; }, "ERROR: Failed to delete file: Unknown file type"},
        {[](ScannedFile& f) { f.header_valid = 0; }, "ERROR: Failed to delete file: Invalid file header"},
        {[](ScannedFile& f) { f.version = 3; }, "ERROR: Failed to delete file: Unsupported file version"},
        {[](ScannedFile& f) { f.sealed = f.completed = 1; }, "ERROR: Failed to delete file: File is a completed plot"},
    };
    for (const Tampering& tampering : tamperings) {
        core.scanned_files[0] = scanned;
        tampering.change(core.scanned_files[0]);
        DeleteFileDecision decision;
        EXPECT_EQ(core.delete_file(decision), 5);
        EXPECT_EQ(t.c.log.take(), std::vector<std::string>{tampering.error});
    }
    core.scanned_files[0] = scanned;

    // The plot was finished after the scan: the final check keeps it, and it
    // is not tried again.
    write_plot(part, {.version = 2, .level = 9, .id_seed = 1});
    EXPECT_EQ(core.plan_from_scan(), 1);
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"WARNING: Failed to delete file \"" + part.string() +
                                                       "\": Final check before delete failed"});
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(core.failed_deletions.count(part), 1u);
    core.scan_directories();
    EXPECT_TRUE(core.scanned_files.empty());
}

TEST(PlanningPass, WaitingStoppingAndNothingToDo)
{
    PlanningTree t;
    write_temp(t.dir("a") / "Tarvo.tmp", {});
    FarmSettings s = small_settings();
    s.verbosity = 1;
    s.no_mining = 1;
    s.no_stop = 1;
    s.rescan_interval = 3600;
    t.c.build(s, {t.limited("a")});
    FarmCore& core = *t.c.core;
    core.scan_directories();
    t.c.log.take();

    // Unknown free space: wait, delete nothing.
    core.directory_states[0].free_bytes = none;
    EXPECT_EQ(core.plan_from_scan(), 10);
    // A temporary file that a complete plan keeps survives with --no-plotting.
    core.directory_states[0].free_bytes = S1;
    EXPECT_EQ(core.plan_from_scan(), 10);
    EXPECT_TRUE(fs::exists(t.dir("a") / "Tarvo.tmp"));
    // Plots still wait for the tester: no message.
    core.testing_queue.push_back({});
    EXPECT_EQ(core.plan_from_scan(), 3600);
    core.testing_queue.clear();
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"No plotting or testing required, keep tracking"});
    EXPECT_EQ(core.plotting_finished, 0);

    // Without --no-stop (and with --no-mining) the client stops at the next
    // pass, which scans nothing.
    core.settings.no_stop = 0;
    EXPECT_EQ(core.plan_from_scan(), 3600);
    EXPECT_EQ(core.plotting_finished, 1);
    // The plot manager does not wait the interval for the stop it asked for;
    // a plot in progress keeps its progress passes.
    const FarmCore::TimePoint later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    core.next_pass_time = later;
    core.plotter_state = 2;
    core.schedule_next_pass(10);
    EXPECT_EQ(core.next_pass_time, later + std::chrono::seconds(10));
    core.plotter_state = 0;
    core.schedule_next_pass(3600);
    EXPECT_LE(core.next_pass_time, std::chrono::steady_clock::now());
    EXPECT_EQ(core.plan_next_action(), 1);
    EXPECT_TRUE(core.is_done());
    // Once stopped, passes keep their pace.
    core.next_pass_time = later;
    core.schedule_next_pass(1);
    EXPECT_EQ(core.next_pass_time, later + std::chrono::seconds(1));
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"No more plotting or testing required"});
}

TEST(PlanningPass, AFinishedPlotManagerOnlyRescans)
{
    PlanningTree t;
    FarmSettings s = small_settings();
    s.rescan_interval = 0;
    t.c.build(s, {t.limited("a")});
    FarmCore& core = *t.c.core;
    EXPECT_EQ(core.plan_next_action(), 60);
    EXPECT_EQ(core.plotting_finished, 1);
    t.c.log.take();
    write_temp(t.dir("a") / "Tarvo.tmp", {});
    // With --no-rescan nothing is scanned any more, so nothing is deleted.
    EXPECT_EQ(core.plan_next_action(), 60);
    EXPECT_TRUE(fs::exists(t.dir("a") / "Tarvo.tmp"));
    EXPECT_TRUE(t.c.log.take().empty());
}

TEST(PlanningPass, AShortageIsPrintedOnceUntilItChanges)
{
    PlanningTree t;
    FarmSettings s = PlottingCore::plotting_settings();
    t.c.build(s, {t.limited("temp", "t"), t.limited("plots", "p")});
    FarmCore& core = *t.c.core;
    core.scan_directories();
    t.c.log.take();

    const auto pass_with = [&](uint64_t temp_free) {
        core.directory_states[0].free_bytes = temp_free;
        core.directory_states[1].free_bytes = 100 * GB;
        EXPECT_EQ(core.plan_from_scan(), 20);
        return t.c.log.take();
    };
    const std::vector<std::string> report = {
        "WARNING: Following directories could contain more plots:",
        "\"" + t.dir("plots").string() + "\"",
        "But there is no enough free space for 1 temp file in temp directories:",
        "Additional " + format_gib(S1 - GB) + "GiB of free space required in \"" + t.dir("temp").string() + "\"",
        "If you want to use less temp files, mark some directories as \"notemp\"",
        "Use --no-temp option if you have 128GiB of RAM or more to disable temp files and plot entirely in RAM",
    };
    EXPECT_EQ(pass_with(GB), report);
    EXPECT_TRUE(pass_with(GB).empty());
    EXPECT_EQ(pass_with(2 * GB).size(), report.size());
    EXPECT_EQ(pass_with(GB), report);
    EXPECT_EQ(core.plotter_state.load(), 0);
}

TEST(PlanningPass, WithoutTemporaryDirectoriesTheShortageSaysSo)
{
    PlanningTree t;
    t.c.build(PlottingCore::plotting_settings(), {t.limited("plots", "p")});
    FarmCore& core = *t.c.core;
    t.c.log.take();
    SpaceShortageDecision decision;
    decision.plot_directories = {0};
    core.report_space_shortage(decision);
    EXPECT_EQ(t.c.log.take(),
              (std::vector<std::string>{
                  "WARNING: Following directories could contain more plots:", "\"" + t.dir("plots").string() + "\"",
                  "But no temp directories were specified",
                  "Use --no-temp option if you have 128GiB of RAM or more to disable temp files and plot entirely in RAM"}));
}

TEST(PlanningPass, AStopRequestIsHonouredBeforeAnyScan)
{
    PlanningTree t;
    FarmSettings s = small_settings();
    s.verbosity = 1;
    t.c.build(s, {t.limited("a")});
    write_temp(t.dir("a") / "Tarvo.tmp", {});
    t.c.log.take();
    EXPECT_EQ(t.c.core->request_stop(), 0);
    EXPECT_EQ(t.c.core->plan_next_action(), 1);
    EXPECT_TRUE(t.c.core->is_done());
    EXPECT_TRUE(t.c.log.take().empty());
    EXPECT_TRUE(fs::exists(t.dir("a") / "Tarvo.tmp"));
}

// Two directories on one file system with room for the temporary file or the
// plot but not both: nothing starts. With one byte more the plot starts, its
// temporary file in the one directory and the plot in the other.
TEST(PlanningPass, DirectoriesOnOneFileSystemShareItsFreeBytes)
{
    for (const uint64_t spare : {uint64_t(0), uint64_t(1)}) {
        SCOPED_TRACE(spare);
        PlanningTree t;
        t.c.keys.ids = {plot_id_of(40)};
        const uint64_t free = S1 + C10 - 1 + spare;
        t.c.build(PlottingCore::plotting_settings(), {t.on_disk("temp", free, 7), t.on_disk("plots", free, 7)});
        FarmCore& core = *t.c.core;
        const int64_t next = core.plan_next_action();
        const auto lines = t.c.log.take();
        if (spare == 0) {
            EXPECT_EQ(next, 3600);
            EXPECT_TRUE(LogLines::has(lines, "No more plotting or testing required"));
            EXPECT_EQ(LogLines::count_prefix(lines, "Start plotting"), 0u);
            EXPECT_EQ(core.plotter_state.load(), 0);
            EXPECT_TRUE(fs::is_empty(t.dir("temp")));
            EXPECT_TRUE(fs::is_empty(t.dir("plots")));
        } else {
            EXPECT_EQ(next, 0);
            EXPECT_EQ(LogLines::count_prefix(lines, "Start plotting"), 1u);
            EXPECT_EQ(core.plot_working_path, t.dir("plots") / hex_name(40, ".fpt_part"));
            EXPECT_TRUE(fs::exists(t.dir("temp") / "Tarvo.tmp"));
            ASSERT_TRUE(t.c.wait_for_plot_end());
        }
    }
}

// A writable directory whose free space cannot be read costs only itself: it
// takes no temporary file and no plot, the plot starts on the healthy
// directories, and a read-only directory needs no free space. Each unknown
// free space is told once.
TEST(PlanningPass, ADirectoryWithUnknownFreeSpaceCostsOnlyItself)
{
    PlanningTree t;
    t.c.keys.ids = {plot_id_of(61)};
    std::vector<DirectorySpec> dirs = {t.on_disk("temp", 1000 * GB, 1), t.on_disk("plots", 1000 * GB, 2)};
    for (const char* unknown : {"t_unknown", "p_unknown", "ro"}) {
        fs::create_directories(t.dir(unknown));
        dirs.push_back(directory(t.dir(unknown), unknown == std::string("ro")));
    }
    t.c.build(PlottingCore::plotting_settings(), dirs);
    FarmCore& core = *t.c.core;

    EXPECT_EQ(core.plan_next_action(), 0);
    const auto lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Failed to retrieve free space of directory"), 3u);
    EXPECT_EQ(LogLines::count_prefix(lines, "Start plotting"), 1u);
    EXPECT_EQ(core.plot_working_path, t.dir("plots") / hex_name(61, ".fpt_part"));
    EXPECT_TRUE(fs::exists(t.dir("temp") / "Tarvo.tmp"));
    EXPECT_TRUE(fs::is_empty(t.dir("t_unknown")));
    EXPECT_TRUE(fs::is_empty(t.dir("p_unknown")));
    ASSERT_TRUE(t.c.wait_for_plot_end());
    EXPECT_EQ(core.plot_manager_pass(), 0);
    t.c.log.take();
    core.scan_directories();
    EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "WARNING: Failed to retrieve free space"), 0u);
}

// Writable directories held at the first pass, because a read-only directory
// on their disk could not be read in full, wait like directories passed over:
// plotting does not end, and the first pass after the read-only directory
// can be read again starts a plot there.
TEST(PlanningPass, DirectoriesHeldForAReadOnlyDirectoryReadInPartPlotOnceItIsRead)
{
    PlanningTree t;
    t.c.keys.ids = {plot_id_of(62)};
    const fs::path locked = t.dir("r") / "locked";
    fs::create_directories(locked);
    DirectorySpec r = t.on_disk("r", 1000 * GB, 3);
    r.readonly = 1;
    r.temp_allowed = r.plots_allowed = 0;
    t.c.build(PlottingCore::plotting_settings(), {t.on_disk("temp", 1000 * GB, 1), t.on_disk("plots", 1000 * GB, 2), r});
    FarmCore& core = *t.c.core;
    SteeredLister lister;
    lister.failing[locked] = EACCES;
    core.disk_scan.lister = &lister;

    EXPECT_EQ(core.plan_next_action(), 3600);
    auto lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "No more plotting"), 0u);
    EXPECT_EQ(LogLines::count_prefix(lines, "Start plotting"), 0u);
    EXPECT_EQ(core.plotting_finished, 0);
    EXPECT_EQ(core.directory_states[0].held, 1);
    EXPECT_EQ(core.directory_states[1].held, 1);
    EXPECT_TRUE(fs::is_empty(t.dir("temp")));

    lister.failing.clear();
    EXPECT_EQ(core.plan_next_action(), 0);
    EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "Start plotting"), 1u);
    EXPECT_EQ(core.plot_working_path, t.dir("plots") / hex_name(62, ".fpt_part"));
    ASSERT_TRUE(t.c.wait_for_plot_end());
    EXPECT_EQ(core.plot_manager_pass(), 0);
}

// a is writable, b read-only, and a/to_b leads into b: what lies in b is
// found once, as b's, and is neither deleted nor reused, whichever path leads
// to it. A writable directory inside b is read-only as well.
TEST(PlanningPass, ReadOnlyDirectoriesStayReadOnlyThroughLinks)
{
    PlanningTree t;
    const fs::path a = t.dir("a"), b = t.dir("b"), inner = t.dir("b/inner");
    const fs::path stale = b / hex_name(1, ".fpt_part");
    write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
    write_temp(b / "Tarvo.tmp", {});
    write_temp(inner / "Tarvo.tmp", {});
    write_plot(a / hex_name(2, ".fpt_part"), {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 2});
    FarmSettings s = small_settings();
    s.rescan_interval = 3600;
    t.c.build(s, {t.limited("a"), t.limited("b", "tp", true), t.limited("b/inner")});
    fs::create_directory_symlink(b, a / "to_b");
    FarmCore& core = *t.c.core;

    // One pass deletes a's own stale plot; the next finds nothing to do.
    EXPECT_EQ(core.plan_next_action(), 1);
    EXPECT_EQ(core.plan_next_action(), 3600);
    const auto lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "File deleted \""), 1u);
    EXPECT_FALSE(fs::exists(a / hex_name(2, ".fpt_part")));
    for (const fs::path& kept : {stale, b / "Tarvo.tmp", inner / "Tarvo.tmp"}) EXPECT_TRUE(fs::exists(kept)) << kept;

    std::map<fs::path, std::pair<uint64_t, uint8_t>> recorded;
    for (size_t i = 0; i < core.scanned_files.size(); ++i)
        recorded[core.scanned_paths[i]] = {core.scanned_files[i].directory_index, core.scanned_files[i].readonly};
    EXPECT_EQ(recorded, (std::map<fs::path, std::pair<uint64_t, uint8_t>>{
                            {stale, {1, 1}}, {b / "Tarvo.tmp", {1, 1}}, {inner / "Tarvo.tmp", {2, 1}}}));
    EXPECT_EQ(core.directory_states[2].readonly, 1);
    EXPECT_EQ(core.directory_states[0].readonly, 0);
    // Only a takes temporary files, and b's temporary file is not a's.
    TempChoices choices{};
    core.directory_states[0].free_bytes = S1;
    EXPECT_EQ(plan_temp_files(core.directory_states, core.scanned_files, choices), 1u);
    EXPECT_EQ(choices[0], ~0);
}

// A file named like the temporary file that is not one of ours is left
// alone: the temporary file goes to the other temporary directory, and a
// decision to create one over it is refused.
TEST(PlanningPass, AForeignFileWithTheTemporaryNameIsNeverWrittenOver)
{
    PlanningTree t;
    t.c.keys.ids = {plot_id_of(41), plot_id_of(42)};
    const fs::path foreign = t.dir("t1") / "Tarvo.tmp";
    write_bytes(foreign, "someone's own notes", 19);
    t.c.build(PlottingCore::plotting_settings(),
              {t.on_disk("t1", 1000 * GB, 1), t.on_disk("t2", 1000 * GB, 2), t.on_disk("plots", 1000 * GB, 3)});
    FarmCore& core = *t.c.core;
    const std::string warning = "WARNING: Found unrelated file with temporary file name \"" + foreign.string() +
                                "\", no temporary file will be placed in this directory";

    EXPECT_EQ(core.plan_next_action(), 0);
    auto lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, warning), 1u);
    EXPECT_EQ(core.directory_states[0].temp_name_taken, 1);
    EXPECT_TRUE(fs::exists(t.dir("t2") / "Tarvo.tmp"));
    ASSERT_TRUE(t.c.wait_for_plot_end());
    EXPECT_EQ(core.plot_manager_pass(), 0);
    EXPECT_EQ(file_bytes(foreign), file_bytes_of("someone's own notes"));

    // Later scans do not repeat the warning; a decision made without the
    // scan's judgement is refused at the start.
    core.scan_directories();
    StartPlotDecision over_it;
    over_it.temp_choices = {~0};
    over_it.output_choice = ~2;
    try {
        core.start_plotting(over_it);
        ADD_FAILURE() << "a plot started over a foreign file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "temp file already exists: \"" + foreign.string() + "\"");
    }
    lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, warning), 0u);
    EXPECT_EQ(core.plotter_state.load(), 0);
    EXPECT_EQ(file_bytes(foreign), file_bytes_of("someone's own notes"));
}

// A kill or Ctrl+C at plot start leaves the temporary file and the working
// file empty. They are the client's own stale files: the empty working file
// and an empty temporary file where no plan keeps one are deleted, an empty
// temporary file where the plan keeps one is reused, and the next plot
// starts by itself; neither is listed as unrelated.
TEST(PlanningPass, EmptyFilesLeftByAPlotStartAreReusedOrDeleted)
{
    PlanningTree t;
    t.c.keys.ids = {plot_id_of(51)};
    const fs::path kept = t.dir("t1") / "Tarvo.tmp", working = t.dir("plots") / hex_name(50, ".fpt_part"),
                   stray = t.dir("plots") / "Tarvo.tmp";
    for (const fs::path& file : {kept, working, stray}) write_bytes(file, "", 0);
    const auto inode = [](const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t kept_inode = inode(kept);
    t.c.build(PlottingCore::plotting_settings(), {t.on_disk("t1", 1000 * GB, 1), t.on_disk("plots", 1000 * GB, 2)});
    FarmCore& core = *t.c.core;

    EXPECT_EQ(core.plan_next_action(), 1);
    auto lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Found"), 0u);
    EXPECT_EQ(core.directory_states[0].temp_name_taken, 0);
    EXPECT_EQ(core.plan_next_action(), 1);
    lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Found"), 0u);
    EXPECT_FALSE(fs::exists(working));
    EXPECT_FALSE(fs::exists(stray));

    EXPECT_EQ(core.plan_next_action(), 0);
    EXPECT_EQ(core.plotter_state.load(), 1);
    ASSERT_TRUE(t.c.wait_for_plot_end());
    EXPECT_EQ(core.plot_manager_pass(), 0);
    EXPECT_EQ(inode(kept), kept_inode);
    EXPECT_GT(fs::file_size(kept), 0u);
    EXPECT_TRUE(fs::exists(core.plot_final_path));

    // A file that is no longer empty when its turn comes stays.
    write_bytes(working, "", 0);
    core.scan_directories();
    write_bytes(working, "written since", 13);
    t.c.log.take();
    EXPECT_EQ(core.plan_from_scan(), 1);
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"WARNING: Failed to delete file \"" + working.string() +
                                                       "\": Final check before delete failed"});
    EXPECT_EQ(file_bytes(working), file_bytes_of("written since"));
}

namespace {

// Lists as the system does, in name order, forwards or backwards.
class SortedLister final : public DirectoryLister {
public:
    explicit SortedLister(bool backwards) : backwards_(backwards) {}
    std::vector<Entry> list(const fs::path& directory, std::error_code& ec) const override
    {
        std::vector<Entry> entries = system_directory_lister().list(directory, ec);
        std::sort(entries.begin(), entries.end(),
                  [&](const Entry& x, const Entry& y) { return backwards_ ? y.path < x.path : x.path < y.path; });
        return entries;
    }

private:
    bool backwards_;
};

}  // namespace

// A finish cut short between the plot's second name and the removal of its
// working name leaves one file under both: whichever name the listing gives
// first, the plot is recorded and mined once, by its final name, and the
// working name goes, but only while it still names that very file.
TEST(PlanningPass, APlotUnderItsFinalAndItsWorkingNameIsMinedByItsFinalName)
{
    for (const bool working_first : {false, true}) {
        for (const bool replaced : {false, true}) {
            SCOPED_TRACE(std::string(working_first ? "working name listed first" : "final name listed first") +
                         (replaced ? ", working name replaced" : ""));
            PlanningTree t;
            const fs::path final_path = t.dir("a") / hex_name(1, ".fpt"),
                           working = t.dir("a") / hex_name(1, ".fpt_part");
            write_plot(final_path, {.version = 2, .level = 9, .id_seed = 1});
            fs::create_hard_link(final_path, working);
            const std::vector<uint8_t> plot = file_bytes(final_path);
            FarmCore& core = t.build({t.limited("a")});
            core.supported_level_mask = 1;
            const SortedLister lister(working_first);
            core.disk_scan.lister = &lister;

            core.scan_directories();
            EXPECT_EQ(core.scanned_paths, std::vector<fs::path>{final_path});
            ASSERT_EQ(core.mineable_plots.size(), 1u);
            EXPECT_EQ(core.mineable_plots[0]->path, final_path);
            EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "WARNING"), 0u);

            if (replaced) {
                fs::remove(working);
                write_plot(working, {.version = 2, .level = 9, .id_seed = 1});
            }
            EXPECT_EQ(core.plan_from_scan(), 1);
            const std::string told = replaced ? "WARNING: Failed to delete file " + quoted_path(working) +
                                                    ": the file has changed since it was scanned"
                                              : "File deleted \"" + plot_display_path(working) + "\"";
            EXPECT_EQ(t.c.log.take(), std::vector<std::string>{told});
            EXPECT_EQ(fs::exists(working), replaced);
            EXPECT_EQ(file_bytes(final_path), plot);
            EXPECT_EQ(core.plan_next_action(), 3600);
            EXPECT_EQ(core.mineable_plots.size(), 1u);
        }
    }
}

// A directory named a second time, by its own path or through a link, is the
// first naming's: a plot takes one temporary file there, a shortage counts it
// once, each later naming is reported once a run with both paths, and a
// read-only later naming makes the directory read-only.
TEST(PlanningPass, ADirectoryNamedTwiceCountsOnce)
{
    PlanningTree t;
    const fs::path a = t.dir("a"), link = t.dir("a_link"), p = t.dir("p");
    fs::create_directories(a);
    fs::create_directories(p);
    fs::create_directory_symlink(a, link);
    t.disks.set(p, uint64_t(1) << 50, 2);
    const auto room_in_a = [&](uint64_t free) {
        t.disks.set(a, free, 1);
        t.disks.set(link, free, 1);
    };
    DirectorySpec plots_only = directory(p);
    plots_only.temp_allowed = 0;
    FarmSettings s = small_settings();
    s.rescan_interval = 3600;

    // One byte short of one temporary file: one short directory, not three.
    room_in_a(S1 - 1);
    t.c.build(s, {directory(a), directory(a), directory(link), plots_only});
    FarmCore& core = *t.c.core;
    core.scan_directories();
    // The same text twice names no other directory to be the same as.
    auto twice = [&](const fs::path& later) {
        const std::string same_as = later == a ? "" : ", same as \"" + a.string() + "\"";
        return "WARNING: Found directory \"" + later.string() + "\" specified twice" + same_as + ", it will be ignored";
    };
    auto lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Found directory "), 2u);
    EXPECT_TRUE(LogLines::has(lines, twice(a)));
    EXPECT_TRUE(LogLines::has(lines, twice(link)));
    const auto shortage = analyse_space_shortage(core.directory_states, core.scanned_files, 9);
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->short_temp_directories, 1u);
    EXPECT_EQ(shortage->temp_shortfalls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}));
    EXPECT_EQ(shortage->plot_directories, std::vector<uint64_t>{3});

    // With room: one temporary file, in the first naming; no second warning.
    room_in_a(S1);
    core.scan_directories();
    EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "WARNING: Found directory "), 0u);
    TempChoices choices{};
    EXPECT_EQ(plan_temp_files(core.directory_states, core.scanned_files, choices), 1u);
    EXPECT_EQ(choices[0], ~0);
    // A decision naming the one file twice is refused before anything is made.
    StartPlotDecision doubled;
    doubled.temp_choices = {~0, ~1};
    doubled.output_choice = ~3;
    EXPECT_THROW(core.start_plotting(doubled), std::runtime_error);
    EXPECT_FALSE(fs::exists(a / "Tarvo.tmp"));

    const fs::path stale = a / hex_name(1, ".fpt_part");
    write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
    t.c.build(s, {directory(a), directory(link, true)});
    EXPECT_EQ(t.c.core->plan_next_action(), 3600);
    EXPECT_EQ(t.c.core->directory_states[0].readonly, 1);
    EXPECT_TRUE(fs::exists(stale));

    // Named once with a trailing separator: no warning. Named with and
    // without one: one warning that names both.
    const fs::path slashed = a / "";
    t.disks.set(slashed, S1, 1);
    t.c.log.take();
    t.c.build(s, {directory(slashed)});
    t.c.core->scan_directories();
    lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Found directory "), 0u);
    t.c.build(s, {directory(a), directory(slashed)});
    t.c.core->scan_directories();
    lines = t.c.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Found directory "), 1u);
    EXPECT_TRUE(LogLines::has(lines, twice(slashed)));
}

// A stale file is deleted only while its path still names the file the scan
// recorded, reached the way the scan reached it; whatever stands there now
// (a link into a read-only directory, a pipe, another file) stays, and so
// does the read-only directory's file.
TEST(PlanningPass, ADeletionRefusesWhatThePathNoLongerNames)
{
    struct Tampering {
        const char* name;
        std::function<void(const fs::path& w, const fs::path& r, const fs::path& stale)> change;
        const char* reason;
    };
    const std::string name = hex_name(1, ".fpt_part");
    const Tampering tamperings[] = {
        {"directory swapped for a link into the read-only directory",
         [](const fs::path& w, const fs::path& r, const fs::path&) {
             fs::rename(w / "sub", w / "old");
             fs::create_directory_symlink(r / "sub", w / "sub");
         },
         "the directory has changed since it was scanned"},
        {"file swapped for a link to the read-only file",
         [&](const fs::path&, const fs::path& r, const fs::path& stale) {
             fs::remove(stale);
             fs::create_symlink(r / "sub" / name, stale);
         },
         "is a symbolic link"},
        {"file swapped for a pipe",
         [](const fs::path&, const fs::path&, const fs::path& stale) {
             fs::remove(stale);
             ASSERT_EQ(::mkfifo(stale.c_str(), 0600), 0);
         },
         "not a regular file"},
        {"file replaced by another one",
         [](const fs::path& w, const fs::path&, const fs::path& stale) {
             write_plot(w / "new", {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
             fs::rename(w / "new", stale);
         },
         "the file has changed since it was scanned"},
    };
    for (const Tampering& tampering : tamperings) {
        PlanningTree t;
        const fs::path w = t.dir("w"), r = t.dir("r");
        const fs::path stale = w / "sub" / name, kept = r / "sub" / name;
        for (const fs::path& file : {stale, kept})
            write_plot(file, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
        FarmCore& core = t.build({t.limited("w"), t.limited("r", "tp", true)});
        core.scan_directories();
        ASSERT_EQ(choose_file_to_delete(core.directory_states, core.scanned_files).value_or(99),
                  uint64_t(std::find(core.scanned_paths.begin(), core.scanned_paths.end(), stale) -
                           core.scanned_paths.begin()))
            << tampering.name;
        t.c.log.take();
        const std::vector<uint8_t> before = file_bytes(kept);

        tampering.change(w, r, stale);
        EXPECT_EQ(core.plan_from_scan(), 1) << tampering.name;
        EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"WARNING: Failed to delete file \"" + stale.string() +
                                                           "\": " + tampering.reason})
            << tampering.name;
        EXPECT_EQ(core.failed_deletions.count(stale), 1u) << tampering.name;
        // Later passes see the new tree and still leave the read-only file alone.
        core.plan_next_action();
        core.plan_next_action();
        EXPECT_EQ(file_bytes(kept), before) << tampering.name;
    }
}

// A file name cannot forge a console line: its control characters show
// escaped wherever the path is printed.
TEST(PlanningPass, FileNamesWithControlCharactersPrintOnOneLine)
{
    PlanningTree t;
    const fs::path a = t.dir("a");
    const fs::path stale = a / "1\n2.fpt_part";
    const fs::path odd = a / "3\x1b[2J\n4.fpt";
    fs::create_directories(a);
    write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
    write_bytes(odd, "nothing of ours at all", 22);
    FarmSettings s = small_settings();
    s.rescan_interval = 3600;
    t.c.build(s, {t.limited("a")});
    EXPECT_EQ(t.c.core->plan_next_action(), 1);
    const auto lines = t.c.log.take();
    for (const std::string& line : lines) EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
    EXPECT_TRUE(LogLines::has(lines, "\"" + a.string() + "/3\\x1B[2J\\n4.fpt\""));
    EXPECT_TRUE(LogLines::has(lines, "File deleted \"" + a.string() + "/1\\n2.fpt_part\""));
    EXPECT_FALSE(fs::exists(stale));
}

// A name is removed only while it leads to the file that was checked: when
// another process swaps it with a finished plot (RENAME_EXCHANGE) between the
// check and the removal, the plot keeps a name and no deletion is reported.
// Should the old name be taken again before what stood there goes back, that
// stays under the private name, which the warning gives; the scan passes over
// such a name.
TEST(PlanningPass, ANameSwappedAfterItsCheckIsNotRemoved)
{
    struct Case {
        const char* name;
        bool twin;              // P.fpt_part is a second name of the finished P.fpt, else a stale working file
        bool name_taken_again;  // a file appears under P.fpt_part once the swapped-in file was moved aside
    };
    const Case cases[] = {
        {"working name beside the final name", true, false},
        {"stale working file", false, false},
        {"stale working file, name taken again", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanningTree t;
        const fs::path a = t.dir("a");
        const fs::path p_final = a / hex_name(1, ".fpt"), p_working = a / hex_name(1, ".fpt_part"),
                       q = a / hex_name(2, ".fpt");
        if (c.twin) {
            write_plot(p_final, {.version = 2, .level = 9, .id_seed = 1});
            fs::create_hard_link(p_final, p_working);
        } else {
            write_plot(p_working, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
        }
        write_plot(q, {.version = 2, .level = 9, .id_seed = 2});
        const std::vector<uint8_t> q_bytes = file_bytes(q);
        FarmCore& core = t.build({t.limited("a")});
        core.scan_directories();
        t.c.log.take();

        const int q_file = ::open(q.c_str(), O_RDONLY | O_CLOEXEC);
        const int directory = ::open(a.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(q_file, 0);
        ASSERT_GE(directory, 0);
        const std::string p_name = p_working.filename().string(), q_name = q.filename().string();
        int swap_error = 0;
        core.plot_file_seams.before_removal = [&] {
            if (::renameat2(directory, p_name.c_str(), directory, q_name.c_str(), RENAME_EXCHANGE) != 0)
                swap_error = errno;
        };
        bool taken = false;
        if (c.name_taken_again)
            core.plot_file_seams.rename_noreplace = [&](int d, const char* from, const char* to) {
                const int moved = ::renameat2(d, from, d, to, RENAME_NOREPLACE);
                if (moved == 0 && !taken) {
                    taken = true;
                    ::close(::openat(d, from, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
                }
                return moved;
            };

        EXPECT_EQ(core.plan_from_scan(), 1);
        const std::vector<std::string> lines = t.c.log.take();
        struct stat st {};
        ASSERT_EQ(::fstat(q_file, &st), 0);
        ::close(q_file);
        ::close(directory);
        if (swap_error != 0) GTEST_SKIP() << "this file system does not swap names: " << error_text(swap_error);

        // Q's file still has its one name, and nothing says a file went.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(LogLines::count_prefix(lines, "File deleted"), 0u);
        ASSERT_EQ(lines.size(), 1u);
        const std::string warning = "WARNING: Failed to delete file " + quoted_path(p_working) +
                                    ": the file has changed since it was scanned";
        fs::path kept_as;
        for (const auto& entry : fs::directory_iterator(a))
            if (entry.path().filename().string().ends_with(".removing")) kept_as = entry.path();
        if (c.name_taken_again) {
            ASSERT_FALSE(kept_as.empty());
            EXPECT_EQ(lines[0].rfind(warning + "; what stood under the name is kept as " + quoted_path(kept_as), 0), 0u)
                << lines[0];
            EXPECT_EQ(file_bytes(kept_as), q_bytes);
            EXPECT_EQ(fs::file_size(p_working), 0u);
        } else {
            EXPECT_EQ(lines[0], warning);
            EXPECT_TRUE(kept_as.empty()) << kept_as;
            EXPECT_EQ(file_bytes(p_working), q_bytes);
        }

        // A file left under a private name by a client that ended between
        // the move and the removal is passed over, whatever it is.
        if (c.twin) {
            core.scan_directories();
            const std::set<fs::path> scanned(core.scanned_paths.begin(), core.scanned_paths.end());
            fs::create_hard_link(p_final, a / ("." + p_name + ".0123456789abcdef.removing"));
            core.scan_directories();
            EXPECT_EQ(std::set<fs::path>(core.scanned_paths.begin(), core.scanned_paths.end()), scanned);
        }
    }
}

// A working name goes only because the plot keeps its final name. When
// another process replaces the final name with another file (a plain rename
// over it) after both names were checked, the working name is the plot's last
// one: removed all the same, it takes the finished plot that a fresh scan
// would have kept as a plot under the wrong extension.
TEST(PlanningPass, AWorkingNameWhoseFinalNameWasReplacedAfterItsCheckIsNotRemoved)
{
    PlanningTree t;
    const fs::path a = t.dir("a");
    const fs::path p_final = a / hex_name(1, ".fpt"), p_working = a / hex_name(1, ".fpt_part"),
                   other = a / "other";
    write_plot(p_final, {.version = 2, .level = 9, .id_seed = 1});
    fs::create_hard_link(p_final, p_working);
    write_bytes(other, "someone's file", 14);
    FarmCore& core = t.build({t.limited("a")});
    core.scan_directories();
    t.c.log.take();
    const int p_file = ::open(p_working.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(p_file, 0);
    core.plot_file_seams.before_removal = [&] { ASSERT_EQ(::rename(other.c_str(), p_final.c_str()), 0); };

    EXPECT_EQ(core.plan_from_scan(), 1);
    const std::vector<std::string> lines = t.c.log.take();
    struct stat st {};
    ASSERT_EQ(::fstat(p_file, &st), 0);
    ::close(p_file);
    EXPECT_GE(st.st_nlink, 1u) << "the finished plot lost its last name";
    EXPECT_EQ(LogLines::count_prefix(lines, "File deleted"), 0u);
}

namespace {

// The private name that a removal of `name` cut short leaves.
fs::path aside_of(const fs::path& name, const char* digits = "0123456789abcdef")
{
    return name.parent_path() / ("." + name.filename().string() + "." + digits + ".removing");
}

void write_text(const fs::path& path, const std::string& text)
{
    write_bytes(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The renames of a file system without the no-replace flag, which put-backs
// then make through a second name.
void without_rename_flag(FarmCore& core)
{
    core.plot_file_seams.rename_noreplace = [](int, const char*, const char*) {
        errno = EINVAL;
        return -1;
    };
}

}  // namespace

// A file left under the private name of a removal cut short goes back under
// its name, one file a pass; the next pass treats it as it treats any file
// under that name: a stale file goes again, a finished plot is mined, a
// foreign file stays, and a second name of a file already back only goes.
TEST(PlanningPass, AFileLeftAsideByACutShortRemovalGoesBackUnderItsName)
{
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& a)> make;  // makes the leftover, returns its name
        bool deleted_next;                                 // the next pass deletes it again
        bool mined_next;
    };
    const Case cases[] = {
        {"stale working plot",
         [](const fs::path& a) {
             const fs::path name = a / hex_name(1, ".fpt_part");
             write_plot(aside_of(name), {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
             return name;
         },
         true, false},
        {"stale temporary file",
         [](const fs::path& a) {
             write_temp(aside_of(a / temp_file_name), {});
             return a / temp_file_name;
         },
         true, false},
        {"finished plot swapped in",
         [](const fs::path& a) {
             const fs::path name = a / hex_name(2, ".fpt");
             write_plot(aside_of(name), {.version = 2, .level = 9, .id_seed = 2});
             return name;
         },
         false, true},
        {"foreign file swapped in",
         [](const fs::path& a) {
             write_text(aside_of(a / temp_file_name), "someone's notes");
             return a / temp_file_name;
         },
         false, false},
        {"second name of a plot already back",
         [](const fs::path& a) {
             const fs::path name = a / hex_name(3, ".fpt");
             write_plot(name, {.version = 2, .level = 9, .id_seed = 3});
             fs::create_hard_link(name, aside_of(name));
             return name;
         },
         false, true},
    };
    for (const bool rename_flag : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (rename_flag ? "" : ", without the no-replace rename"));
            PlanningTree t;
            const fs::path a = t.dir("a");
            fs::create_directories(a);
            const fs::path name = c.make(a), aside = aside_of(name);
            const std::vector<uint8_t> bytes = file_bytes(aside);
            FarmSettings s = small_settings();
            s.rescan_interval = 3600;
            s.verbosity = 2;  // every file is read, but not the one under a private name
            t.c.build(s, {t.limited("a")});
            FarmCore& core = *t.c.core;
            core.supported_level_mask = 1;
            if (!rename_flag) without_rename_flag(core);

            EXPECT_EQ(core.plan_next_action(), 1);
            auto lines = t.c.log.take();
            EXPECT_EQ(core.scan_counters.unrelated_files.load(), 0u);
            EXPECT_EQ(LogLines::count_prefix(lines, "WARNING"), 0u);
            EXPECT_TRUE(LogLines::has(lines, "File restored \"" + plot_display_path(name) + "\""));
            EXPECT_FALSE(fs::exists(aside));
            EXPECT_EQ(file_bytes(name), bytes);
            EXPECT_EQ(fs::hard_link_count(name), 1u);

            EXPECT_EQ(core.plan_next_action(), c.deleted_next ? 1 : 3600);
            lines = t.c.log.take();
            EXPECT_EQ(LogLines::has(lines, "File deleted \"" + plot_display_path(name) + "\""), c.deleted_next);
            EXPECT_EQ(fs::exists(name), !c.deleted_next);
            EXPECT_EQ(core.mineable_plot_paths.count(name), size_t(c.mined_next));
            EXPECT_EQ(LogLines::count_prefix(lines, "File restored"), 0u);
        }
    }
}

// A file left aside whose name another file has taken meanwhile stays, told
// once however many passes find it so, and goes back once the name is free.
TEST(PlanningPass, AFileLeftAsideStaysWhileItsNameIsTaken)
{
    for (const bool rename_flag : {true, false}) {
        SCOPED_TRACE(rename_flag ? "with the no-replace rename" : "without the no-replace rename");
        PlanningTree t;
        const fs::path a = t.dir("a");
        fs::create_directories(a);
        const fs::path name = a / hex_name(1, ".fpt"), aside = aside_of(name);
        write_plot(aside, {.version = 2, .level = 9, .id_seed = 1});
        write_text(name, "another file");
        FarmCore& core = t.build({t.limited("a")});
        core.supported_level_mask = 1;
        if (!rename_flag) without_rename_flag(core);

        std::vector<std::string> lines;
        for (int pass = 0; pass < 3; ++pass) {
            EXPECT_EQ(core.plan_next_action(), 3600);
            for (std::string& line : t.c.log.take()) lines.push_back(std::move(line));
        }
        EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Found file"), 1u);
        EXPECT_TRUE(LogLines::has(lines, "WARNING: Found file " + quoted_path(aside) +
                                             " left by an interrupted deletion of " + quoted_path(name) +
                                             ", it stays there while that name is taken"));
        EXPECT_EQ(LogLines::count_prefix(lines, "File restored"), 0u);
        EXPECT_TRUE(fs::exists(aside));
        EXPECT_TRUE(core.mineable_plot_paths.empty());
        // Nothing else is left to do, and the plot manager only rescans.
        EXPECT_EQ(core.plotting_finished, 1);

        fs::remove(name);
        EXPECT_EQ(core.plan_next_action(), 1);
        EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"File restored \"" + plot_display_path(name) + "\""});
        EXPECT_EQ(core.plan_next_action(), 3600);
        EXPECT_EQ(core.mineable_plot_paths.count(name), 1u);
        EXPECT_FALSE(fs::exists(aside));
    }
}

// Two clients on one directory. While one removes a name, holding the
// file's lock from before the move aside until the unlink, the other's pass
// finds the file under the private name and leaves it alone: the removal
// ends as it began, and neither client tells of a failure. Whether a stale
// working plot goes, or a working name beside its plot's final name. A
// file under a private name whose lock someone holds is put back only once
// the lock can be had.
TEST(PlanningPass, AFileLeftAsideGoesBackOnlyWhileItsLockCanBeHad)
{
    for (const bool twin : {false, true}) {
        SCOPED_TRACE(twin ? "working name beside the final name" : "stale working plot");
        PlanningTree t;
        const fs::path a = t.dir("a");
        fs::create_directories(a);
        const fs::path removed = a / hex_name(1, ".fpt_part"), plot = a / hex_name(1, ".fpt");
        if (twin) {
            write_plot(plot, {.version = 2, .level = 9, .id_seed = 1});
            fs::create_hard_link(plot, removed);
        } else {
            write_plot(removed, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
        }
        FarmCore& first = t.build({t.limited("a")});
        PlottingCore other;
        other.disks = &t.disks;
        FarmSettings s = small_settings();
        s.rescan_interval = 3600;
        other.build(s, {t.limited("a")});
        FarmCore& second = *other.core;
        first.supported_level_mask = second.supported_level_mask = 1;

        fs::path aside;
        int64_t second_pass = 0;
        first.plot_file_seams.rename_noreplace = [&](int d, const char* from, const char* to) {
            const int moved = ::renameat2(d, from, d, to, RENAME_NOREPLACE);
            if (moved == 0 && aside.empty()) {
                aside = a / to;
                second_pass = second.plan_next_action();
            }
            return moved;
        };
        EXPECT_EQ(first.plan_next_action(), 1);
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(second_pass, 3600);
        EXPECT_TRUE(LogLines::has(t.c.log.take(), "File deleted \"" + plot_display_path(removed) + "\""));
        EXPECT_TRUE(first.failed_deletions.empty());
        const std::vector<std::string> seen = other.log.take();
        EXPECT_EQ(LogLines::count_prefix(seen, "WARNING"), 0u);
        EXPECT_EQ(LogLines::count_prefix(seen, "File restored"), 0u);
        EXPECT_FALSE(fs::exists(removed));
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_EQ(fs::exists(plot), twin);
        EXPECT_EQ(second.plan_next_action(), 3600);
        EXPECT_EQ(LogLines::count_prefix(other.log.take(), "WARNING"), 0u);
        if (twin) continue;

        // A lock that stays held keeps the file aside, silently, pass after
        // pass; once it is let go, the file goes back.
        write_plot(aside, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
        OtherClientHold holder(aside);
        ASSERT_GE(holder.fd, 0);
        for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(second.plan_next_action(), 3600);
        EXPECT_EQ(LogLines::count_prefix(other.log.take(), "WARNING"), 0u);
        EXPECT_TRUE(fs::exists(aside));
        EXPECT_FALSE(fs::exists(removed));
        holder.release();
        EXPECT_EQ(second.plan_next_action(), 1);
        EXPECT_EQ(other.log.take(), std::vector<std::string>{"File restored \"" + plot_display_path(removed) + "\""});
        EXPECT_TRUE(fs::exists(removed));
    }
}

// Only a regular file under a private name of exactly the form a removal
// gives, in a directory that may be written, is put back: not one in a
// read-only directory, nor a link, nor a name that only looks alike.
TEST(PlanningPass, OnlyOurOwnFilesLeftAsideInWritableDirectoriesGoBack)
{
    PlanningTree t;
    const fs::path a = t.dir("a"), ro = t.dir("ro");
    fs::create_directories(a);
    fs::create_directories(ro);
    const fs::path plot = t.dir("elsewhere.fpt");
    write_plot(plot, {.version = 2, .level = 9, .id_seed = 1});
    std::vector<fs::path> kept = {
        aside_of(ro / hex_name(2, ".fpt_part")),
        aside_of(a / hex_name(3, ".fpt_part"), "0123456789ABCDEF"),
        aside_of(a / hex_name(4, ".fpt_part"), "0123456789abcde"),
        a / ("." + hex_name(5, ".fpt_part") + ".0123456789abcdef.removed"),
        a / "..0123456789abcdef.removing",
    };
    for (const fs::path& path : kept)
        write_plot(path, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 2});
    const fs::path link = aside_of(a / hex_name(1, ".fpt"));
    fs::create_symlink(plot, link);
    kept.push_back(link);
    FarmCore& core = t.build({t.limited("a"), t.limited("ro", "tp", true)});

    EXPECT_EQ(core.plan_next_action(), 3600);
    EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "File restored"), 0u);
    std::set<fs::path> found;
    for (const fs::path& directory : {a, ro})
        for (const auto& entry : fs::directory_iterator(directory)) found.insert(entry.path());
    EXPECT_EQ(found, std::set<fs::path>(kept.begin(), kept.end()));
    EXPECT_TRUE(fs::is_symlink(link));
}

// The private name is checked again just before the move: a file that took
// it after the scan stays where it is; being under the private name itself,
// it goes back at the next pass.
TEST(PlanningPass, AFileSwappedInUnderThePrivateNameAfterTheScanIsNotMoved)
{
    PlanningTree t;
    const fs::path a = t.dir("a");
    fs::create_directories(a);
    const fs::path name = a / hex_name(1, ".fpt_part"), aside = aside_of(name), other = a / "other";
    write_plot(aside, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
    write_text(other, "swapped in");
    FarmCore& core = t.build({t.limited("a")});
    core.scan_directories();
    t.c.log.take();

    int swap_error = 0;
    core.plot_file_seams.before_put_back = [&] {
        if (::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) != 0) swap_error = errno;
        core.plot_file_seams.before_put_back = nullptr;
    };
    EXPECT_EQ(core.plan_from_scan(), 1);
    if (swap_error != 0) GTEST_SKIP() << "this file system does not swap names: " << error_text(swap_error);
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"WARNING: Failed to restore file " + quoted_path(name) +
                                                       " from " + quoted_path(aside) +
                                                       ": the file has changed since it was scanned"});
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(file_bytes(aside), file_bytes_of("swapped in"));

    EXPECT_EQ(core.plan_next_action(), 1);
    EXPECT_EQ(t.c.log.take(), std::vector<std::string>{"File restored \"" + plot_display_path(name) + "\""});
    EXPECT_EQ(file_bytes(name), file_bytes_of("swapped in"));
    EXPECT_FALSE(fs::exists(aside));
}

// The private name carries the whole name whenever the two fit in one file
// name, so that a file left there goes back under its own name; a name too
// long for that is moved aside under a private name that names nothing.
TEST(PlanningPass, APrivateNameCarriesTheWholeNameOrNone)
{
    for (const size_t length : {size_t(228), size_t(229)}) {
        SCOPED_TRACE(length);
        PlanningTree t;
        const fs::path a = t.dir("a");
        fs::create_directories(a);
        const std::string name = std::string(length - 9, 'x') + ".fpt_part";
        write_plot(a / name, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
        FarmCore& core = t.build({t.limited("a")});
        std::vector<std::string> moved_to;
        core.plot_file_seams.rename_noreplace = [&](int d, const char* from, const char* to) {
            moved_to.push_back(to);
            return ::renameat2(d, from, d, to, RENAME_NOREPLACE);
        };

        EXPECT_EQ(core.plan_next_action(), 1);
        EXPECT_TRUE(LogLines::has(t.c.log.take(), "File deleted \"" + plot_display_path(a / name) + "\""));
        ASSERT_EQ(moved_to.size(), 1u);
        EXPECT_TRUE(moved_to[0].ends_with(".removing")) << moved_to[0];
        EXPECT_EQ(name_before_removal(moved_to[0]), length == 228 ? std::optional(name) : std::nullopt);
    }
}

// A temporary file in a directory with a size limit whose free space cannot
// be read: which files a plan keeps there cannot be told, so the file stays
// as it does in a directory without a limit, and is reused once the space
// can be read again.
TEST(PlanningPass, ATemporaryFileStaysWhileItsSizeLimitedDirectoryHasUnknownSpace)
{
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "with a size limit" : "without a size limit");
        PlanningTree t;
        const fs::path a = t.dir("a");
        fs::create_directories(a);
        write_temp(a / "Tarvo.tmp", {});
        DirectorySpec spec = directory(a);
        if (limited) spec.size_limit = int64_t(1) << 42;
        t.build({spec});
        FarmCore& core = *t.c.core;
        core.plan_next_action();
        core.plan_next_action();
        EXPECT_TRUE(fs::exists(a / "Tarvo.tmp"));
        EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "File deleted"), 0u);
        // With its space known, the file is one a plan keeps.
        t.disks.set(a, uint64_t(1) << 50, 1);
        core.plan_next_action();
        EXPECT_TRUE(fs::exists(a / "Tarvo.tmp"));
    }
}

// The only plot directory, with a size limit, has unknown free space: the
// pass waits for it as it does without a limit, and plotting does not end.
TEST(PlanningPass, ASizeLimitedDirectoryWithUnknownSpaceIsWaitedFor)
{
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "with a size limit" : "without a size limit");
        PlanningTree t;
        t.c.keys.ids = {plot_id_of(63)};
        fs::create_directories(t.dir("a"));
        DirectorySpec spec = directory(t.dir("a"));
        if (limited) spec.size_limit = int64_t(1) << 42;
        t.c.build(PlottingCore::plotting_settings(), {spec});
        FarmCore& core = *t.c.core;
        EXPECT_EQ(core.plan_next_action(), 10);
        EXPECT_EQ(LogLines::count_prefix(t.c.log.take(), "No more plotting"), 0u);
        EXPECT_EQ(core.plotting_finished, 0);
    }
}
