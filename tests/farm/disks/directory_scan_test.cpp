// Whole directory scans over a small tree: which files are found, recorded,
// counted, warned about, queued for testing and included in mining.

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "farm/disks/directory_listing.h"
#include "farm/disks/mount_table.h"
#include "lookup/plot_file.h"
#include "runtime/message_text.h"
#include "tests/farm/disks/private_mounts.h"
#include "tests/farm/disks/steered_lister.h"
#include "tests/farm/farm_test_support.h"

using namespace farm_test;

namespace {

// A core over given directories, with no plot manager or tester thread: the
// test drives its scans and passes.
struct ScanCore {
    FakeLockedMemory memory;
    FakeKeyProvider keys;
    LogLines log;
    std::unique_ptr<FarmCore> core;

    void build(FarmSettings settings, std::vector<DirectorySpec> dirs)
    {
        FarmCorePlatform platform;
        platform.locked_memory = &memory;
        platform.key_provider = &keys;
        platform.start_plot_manager = false;
        platform.start_testing_thread = false;
        core = std::make_unique<FarmCore>(settings, dirs, std::vector<GPUSpec>{}, std::nullopt, log.callback(),
                                          platform);
        log.take();
    }

    // A core over `dirs` that rescans hourly (with the settings given,
    // `lister` steering its walks where given) after two planning passes:
    // the first scans and acts, the second acts on what the first left.
    FarmCore& plan_twice(std::vector<DirectorySpec> dirs, const DirectoryLister* lister = nullptr,
                         FarmSettings settings = small_settings())
    {
        settings.rescan_interval = 3600;
        build(settings, std::move(dirs));
        core->disk_scan.lister = lister;
        core->plan_next_action();
        core->plan_next_action();
        return *core;
    }

    std::set<fs::path> recorded() const
    {
        return std::set<fs::path>(core->scanned_paths.begin(), core->scanned_paths.end());
    }
};

struct TreeHolder {
    TempTree tree;
};

// The core over a tree of its own; the core goes before the tree.
struct ScanFixture : TreeHolder, ScanCore {
    fs::path a() const { return tree.root / "a"; }
    fs::path b() const { return tree.root / "b"; }
};

// What each file of the tree is, and how the first scan takes it.
struct TreeFile {
    const char* name;                        // under the tree root; "a/" writable, "b/" read-only
    std::function<void(const fs::path&)> write;
    bool recorded;
};

}  // namespace

class DirectoryScanTree : public ::testing::TestWithParam<int32_t> {};

TEST_P(DirectoryScanTree, FirstScanRecordsCountsWarnsQueuesAndIncludes)
{
    ScanFixture f;
    // The suite's name holds a "/": the tree is still one folder of its own,
    // removed whole at the end.
    EXPECT_EQ(f.tree.root.parent_path(), fs::temp_directory_path());
    const std::string id1 = hex_name(1, ".fpt");
    std::string lower_id3 = hex_name(3, "");
    for (char& c : lower_id3) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string mismatched = lower_id3 + ".fpt";  // holds plot 4
    const std::vector<TreeFile> files = {
        {"a/sub/X.fpt", [](const fs::path& p) { write_plot(p, {.id_seed = 1}); }, true},
        {"b/X.fpt", [](const fs::path& p) { write_plot(p, {.id_seed = 1}); }, true},  // same id
        {"a/c10.fpt", [](const fs::path& p) { write_plot(p, {.version = 2, .level = 9, .id_seed = 2}); }, true},
        {"a/part.fpt_part",
         [](const fs::path& p) {
             write_plot(p, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .check_matches = false});
         },
         true},
        {"a/done.fpt_part", [](const fs::path& p) { write_plot(p, {.version = 2, .level = 9, .id_seed = 5}); }, false},
        {"a/t1/Tarvo.tmp", [](const fs::path& p) { write_temp(p, {}); }, true},
        {"a/t2/Tarvo.tmp", [](const fs::path& p) { write_temp(p, {.count = 0}); }, true},
        {"a/junk.fpt", [](const fs::path& p) { write_temp(p, {}); }, false},
        {"a/notes.fpt", [](const fs::path& p) { write_bytes(p, "just some notes here", 20); }, false},
        {"a/tiny.spt", [](const fs::path& p) { write_bytes(p, "1234567", 7); }, false},
        {"a/short.fpt", [](const fs::path& p) { write_bytes(p, "TRVOPLOT and more...", 20); }, true},
        {"a/dangling.fpt", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }, false},
        {"a/v3.fpt", [](const fs::path& p) { write_plot(p, {.version = 3, .id_seed = 6}); }, true},
        {"a/keyless.fpt", [](const fs::path& p) { write_plot(p, {.keys = false, .id_seed = 7}); }, true},
        {"a/badkind.fpt", [](const fs::path& p) { write_plot(p, {.key_kind = bad_kind, .id_seed = 8}); }, true},
        {"a/badkeys.fpt",
         [](const fs::path& p) {
             write_plot(p, {.key_kind = delegated, .delegated_case = inconsistent_key, .id_seed = 9});
         },
         true},
        {"a/readme.txt", [](const fs::path& p) { write_bytes(p, "TRVOPLOT", 8); }, false},
        {"b/deleg.fpt",
         [](const fs::path& p) { write_plot(p, {.key_kind = delegated, .delegated_case = registered_key, .id_seed = 10}); },
         true},
        {"a/foreign.fpt",
         [](const fs::path& p) { write_plot(p, {.key_kind = delegated, .delegated_case = foreign_key, .id_seed = 11}); },
         true},
    };
    for (const TreeFile& file : files) {
        std::string name = file.name;
        if (name.find("X.fpt") != std::string::npos) name.replace(name.find("X.fpt"), 5, id1);
        file.write(f.tree.root / name);
    }
    write_plot(f.a() / mismatched, {.id_seed = 4});

    FarmSettings s = small_settings();
    s.read_threads_copy = GetParam();
    s.no_testing = 0;
    s.check_plots = 1;
    DirectorySpec readonly = directory(f.b(), true);
    f.build(s, {directory(f.a()), readonly});
    f.core->scan_directories();
    const std::vector<std::string> lines = f.log.take();

    std::set<fs::path> expected;
    for (const TreeFile& file : files) {
        std::string name = file.name;
        if (name.find("X.fpt") != std::string::npos) name.replace(name.find("X.fpt"), 5, id1);
        if (file.recorded) expected.insert(f.tree.root / name);
    }
    expected.insert(f.a() / mismatched);
    EXPECT_EQ(f.recorded(), expected);

    const ScanCounters& c = f.core->scan_counters;
    EXPECT_EQ(c.total_plots, 8u);  // X twice, c10, keyless, badkind, deleg, foreign, mismatched
    EXPECT_EQ(c.unrelated_files, 2u);
    EXPECT_EQ(c.unsupported_version_files, 1u);
    EXPECT_EQ(c.keyless_plots, 1u);
    EXPECT_EQ(c.unsupported_key_plots, 1u);
    EXPECT_EQ(c.readonly_testable_plots, 1u);
    EXPECT_EQ(c.unsupported_level_plots, 1u);  // C10 without a GPU
    EXPECT_EQ(c.included_plots, 3u);           // one X, deleg, mismatched
    EXPECT_EQ(c.mineable_plot_count, 3u);
    EXPECT_EQ(c.password_keys, 1u);
    EXPECT_EQ(c.password_plots, 1u);
    EXPECT_EQ(c.new_plots, 0u);

    EXPECT_EQ(f.core->mineable_plots.size(), 3u);
    EXPECT_EQ(f.core->mineable_plot_ids.size(), 3u);
    EXPECT_EQ(f.core->duplicate_plot_ids, std::set<PlotId>{plot_id_of(1)});
    EXPECT_EQ(f.core->password_needed_keys, std::set<std::string>{"key2"});
    EXPECT_FALSE(f.core->first_scan_pending);
    EXPECT_EQ(f.core->first_scan, 0);

    // The delegated plot's keys were completed in memory, to be written back later.
    for (const auto& plot : f.core->mineable_plots) {
        if (plot->path.filename() != "deleg.fpt") continue;
        EXPECT_EQ(plot->keys_changed, 1);
        EXPECT_EQ(plot->header.key_block[0], resolved);
    }

    // With --check-plots every complete plot of a supported level is queued.
    std::set<fs::path> queued;
    for (const TestQueueEntry& e : f.core->testing_queue) queued.insert(e.path);
    EXPECT_EQ(queued, (std::set<fs::path>{f.a() / "sub" / id1, f.b() / id1, f.a() / "keyless.fpt",
                                          f.a() / "badkind.fpt", f.b() / "deleg.fpt", f.a() / "foreign.fpt",
                                          f.a() / mismatched}));

    // Statistics per directory and key text.
    const auto& a_stats = f.core->directory_stats[0];
    EXPECT_EQ(a_stats.at("_").plot_count, 4u);  // X, c10, badkind, mismatched
    EXPECT_EQ(a_stats.at("_").level_counts[0], 3u);
    EXPECT_EQ(a_stats.at("_").level_counts[9], 1u);
    EXPECT_EQ(a_stats.at("").plot_count, 1u);
    EXPECT_EQ(a_stats.at("key2").password_needed, 1);
    EXPECT_EQ(f.core->directory_stats[1].at("key4").untested_count, 1u);
    EXPECT_EQ(f.core->directory_stats[1].at("_").plot_count, 1u);

    auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    for (const std::string& line : std::vector<std::string>{
             "WARNING: 986A8313: " + q(f.a() / "dangling.fpt") + ": No such file or directory",
             "WARNING: Found completed final plot with wrong extension " + q(f.a() / "done.fpt_part") +
                 ", it will be ignored, change extension to \".fpt\" to use this file",
             "WARNING: Found partially copied or damaged temporary file " + q(f.a() / "t2" / "Tarvo.tmp"),
             "WARNING: Found temporary file with strange name " + q(f.a() / "junk.fpt") +
                 ", it will be ignored, delete this file if it is not needed",
             "WARNING: Found partially copied or damaged plot " + q(f.a() / "short.fpt"),
             "WARNING: Plot file name looks like hex " + q(f.a() / mismatched) +
                 " but does not match with embedded plot id \"" + hex_name(4, "") + "\"",
             "ERROR: Invalid plot keys in " + q(f.a() / "badkeys.fpt") +
                 ": Plot keys are inconsistent with plot id (2)",
             "WARNING: Found multiple plots with same plot id \"" + hex_name(1, "") + "\":",
             "WARNING: Found 2 unrelated or corrupted files:",
             "WARNING: Found 1 plot without keys:",
             q(f.a() / "keyless.fpt"),
             "WARNING: Found 1 plot that is unsupported with current GPU configuration",
             "WARNING: Found 1 file with unsupported version:",
             q(f.a() / "v3.fpt"),
             "WARNING: Found 1 plot with unsupported keys:",
             q(f.a() / "badkind.fpt"),
             "WARNING: Found 1 plot applicable for testing but containing directory is specified as readonly",
         })
        EXPECT_TRUE(LogLines::has(lines, line)) << line;
    EXPECT_EQ(LogLines::count_prefix(lines, "Plot \""), 0u);  // inclusion lines only on later scans
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(ByDirectoryAndInBatches, DirectoryScanTree, ::testing::Values(0, 3));

TEST(DirectoryScan, LaterScansIncludeNewPlotsAndReportOnlyWhatWasNotIncluded)
{
    ScanFixture f;
    write_plot(f.a() / hex_name(1, ".fpt"), {.id_seed = 1});
    write_bytes(f.a() / "odd.fpt", "odd", 3);
    f.build(small_settings(), {directory(f.a())});
    f.core->scan_directories();
    EXPECT_EQ(f.core->mineable_plots.size(), 1u);
    f.log.take();

    // An unchanged tree: nothing to say, and unknown files are not reported again.
    f.core->scan_directories();
    EXPECT_TRUE(f.log.take().empty());
    EXPECT_TRUE(f.core->scanned_files[0].seen_at_first_scan);

    const fs::path added = f.a() / hex_name(2, ".fpt");
    write_plot(added, {.id_seed = 2});
    f.core->scan_directories();
    EXPECT_EQ(f.log.take(), (std::vector<std::string>{
                                "Plot \"" + plot_display_path(added) + "\" has been included in mining",
                                "Mineable plots: 2"}));
    EXPECT_EQ(f.core->scan_counters.new_plots, 1u);

    // A finished plot under a working file's name is ignored: it is not new.
    write_plot(f.a() / hex_name(4, ".fpt_part"), {.id_seed = 4});
    f.core->scan_directories();
    EXPECT_TRUE(f.log.take().empty());
    EXPECT_EQ(f.core->scan_counters.new_plots, 1u);

    write_plot(f.a() / "keyless.fpt", {.keys = false, .id_seed = 3});
    f.core->scan_directories();
    EXPECT_EQ(f.log.take(), std::vector<std::string>{"Found 2 new plots, restart the client to view report"});
    f.core->scan_directories();
    EXPECT_TRUE(f.log.take().empty());
}

TEST(DirectoryScan, NoMiningOpensNothing)
{
    ScanFixture f;
    write_plot(f.a() / hex_name(1, ".fpt"), {.id_seed = 1});
    FarmSettings s = small_settings();
    s.no_mining = 1;
    s.run_benchmark = 1;  // keeps the engine
    f.build(s, {directory(f.a())});
    f.core->scan_directories();
    EXPECT_TRUE(f.core->engine);
    EXPECT_TRUE(f.core->mineable_plots.empty());
    EXPECT_EQ(f.core->scan_counters.mineable_plot_count, 1u);
}

TEST(DirectoryScan, SizeLimitsFailedDeletionsUnknownSpaceAndVerboseEnumeration)
{
    ScanFixture f;
    write_plot(f.a() / "x.fpt_part", {.version = 2, .level = 9, .completed = 0, .sealed = 0});
    write_temp(f.a() / "Tarvo.tmp", {});
    write_bytes(f.a() / "other.dat", "nothing at all here", 19);
    DirectorySpec limited = directory(f.a());
    limited.size_limit = 1000;  // less than the files take
    DirectorySpec roomy = directory(f.b());
    fs::create_directories(f.b());
    roomy.size_limit = 1 << 20;
    roomy.plot_count_limit = 7;
    const fs::path missing = f.tree.root / "missing";
    DirectorySpec missing_limited = directory(f.tree.root / "missing too");
    missing_limited.size_limit = 1 << 30;
    FarmSettings s = small_settings();
    s.verbosity = 2;
    f.build(s, {limited, roomy, directory(missing), missing_limited});
    {
        std::lock_guard lock(f.core->scan_mutex);
        f.core->failed_deletions.insert(f.a() / "Tarvo.tmp");
    }
    f.core->scan_directories();
    const auto lines = f.log.take();

    EXPECT_EQ(f.core->directory_states[0].free_bytes, 0u);
    EXPECT_EQ(f.core->directory_states[1].free_bytes, uint64_t(1 << 20));
    EXPECT_EQ(f.core->directory_states[1].plot_count_limit, 7u);
    EXPECT_EQ(f.core->directory_states[2].free_bytes, ~uint64_t{0});
    EXPECT_EQ(f.core->directory_states[2].plot_count_limit, ~uint64_t{0});
    // A missing directory's space stays unknown, whatever its limit.
    EXPECT_EQ(f.core->directory_states[3].free_bytes, ~uint64_t{0});
    EXPECT_TRUE(LogLines::has(lines, "(0.00 GiB available)"));
    EXPECT_TRUE(LogLines::has(lines, "ERROR: Failed to enumerate files in directory \"" + missing.string() + "\""));
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Failed to retrieve free space of directory \"" +
                                                missing.string() + "\": "),
              1u);
    // -vv reads every file: other.dat is read and counted as unrelated.
    EXPECT_EQ(f.core->scan_counters.unrelated_files, 1u);
    EXPECT_EQ(f.recorded(), std::set<fs::path>{f.a() / "x.fpt_part"});
    EXPECT_EQ(f.core->directory_bytes[0], fs::file_size(f.a() / "x.fpt_part"));
}

// One file that cannot be read is reported once, with its path and the
// system's reason, and left out; the scan, and the first scan's report, go on.
TEST(DirectoryScan, AFileThatCannotBeReadIsReportedOnceAndLeftOut)
{
    ScanFixture f;
    write_plot(f.a() / hex_name(1, ".fpt"), {});
    fs::create_directories(f.a() / "dir.fpt");  // not a regular file: skipped
    ASSERT_EQ(::mkfifo((f.a() / "pipe.fpt").c_str(), 0600), 0);  // never opened, so never waited on
    const fs::path unreadable = f.a() / "locked.fpt";
    if (::geteuid() != 0) {
        write_plot(unreadable, {});
        fs::permissions(unreadable, fs::perms::none);
    } else {
        // Root reads any ordinary file; a write-only kernel attribute still refuses.
        const fs::path write_only = "/sys/bus/pci/rescan";
        const int fd = ::open(write_only.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        if (fd >= 0 || errno != EACCES) GTEST_SKIP() << "no file here refuses reading";
        fs::create_symlink(write_only, unreadable);
    }
    f.build(small_settings(), {directory(f.a())});
    const std::string warning = "WARNING: Failed to open or read file \"" + unreadable.string() + "\": Permission denied";
    f.core->scan_directories();
    auto lines = f.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, warning), 1u);
    EXPECT_TRUE(LogLines::has(lines, "Directories summary:"));
    EXPECT_EQ(f.recorded(), std::set<fs::path>{f.a() / hex_name(1, ".fpt")});
    EXPECT_EQ(f.core->scan_counters.total_plots, 1u);
    EXPECT_FALSE(f.core->first_scan_pending);

    f.core->scan_directories();
    EXPECT_EQ(LogLines::count_prefix(f.log.take(), "WARNING: Failed to open or read file"), 0u);
    EXPECT_EQ(f.recorded(), std::set<fs::path>{f.a() / hex_name(1, ".fpt")});
}

// A file that vanishes between the listing and the reading is reported the
// same way and left out.
TEST(DirectoryScan, AFileThatVanishesBeforeItIsReadIsLeftOut)
{
    ScanFixture f;
    f.build(small_settings(), {directory(f.a())});
    const fs::path gone = f.a() / hex_name(1, ".fpt");
    f.core->found_paths[0] = {gone};
    f.core->read_file_headers(0, 0);
    f.core->read_file_headers(0, 0);
    EXPECT_EQ(f.log.take(), std::vector<std::string>{"WARNING: Failed to open or read file \"" + gone.string() +
                                                     "\": No such file or directory"});
    EXPECT_TRUE(f.core->scanned_files.empty());
}

// Links that lead back up the tree end the walk instead of repeating it, and
// a file reached by several paths, or found by two directories, counts once,
// with the directory that really holds it.
TEST(DirectoryScan, LinkLoopsEndAndEachFileCountsOnce)
{
    ScanFixture f;
    const fs::path plot = f.a() / hex_name(1, ".fpt");
    const fs::path deep = f.a() / "d" / hex_name(2, ".fpt");
    const fs::path inner = f.a() / "sub" / hex_name(3, ".fpt");
    write_plot(plot, {.id_seed = 1});
    write_plot(deep, {.id_seed = 2});
    write_plot(inner, {.id_seed = 3});
    fs::create_directory_symlink(".", f.a() / "d" / "x");
    fs::create_directory_symlink(".", f.a() / "d" / "y");
    fs::create_directory_symlink(f.a(), f.a() / "loop");
    fs::create_hard_link(plot, f.a() / "d" / "same.fpt");
    DirectorySpec limited = directory(f.a());
    limited.size_limit = int64_t(3 * fs::file_size(plot));
    f.build(small_settings(), {limited, directory(f.a() / "sub")});
    f.core->scan_directories();
    const auto lines = f.log.take();

    std::map<fs::path, uint64_t> recorded;
    for (size_t i = 0; i < f.core->scanned_files.size(); ++i)
        recorded[f.core->scanned_paths[i]] = f.core->scanned_files[i].directory_index;
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded.count(plot) + recorded.count(f.a() / "d" / "same.fpt"), 1u);
    EXPECT_EQ(recorded.at(deep), 0u);
    EXPECT_EQ(recorded.at(inner), 1u);
    EXPECT_EQ(f.core->scan_counters.total_plots, 3u);
    EXPECT_EQ(f.core->directory_bytes[0], 2 * fs::file_size(plot));
    EXPECT_EQ(f.core->directory_states[0].free_bytes, fs::file_size(plot));
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: 986A8313"), 0u);
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Found multiple plots"), 0u);
}

// A file or directory that a read-only directory reaches is read-only by
// every path: a hard link in a writable directory neither loses the file nor
// lets it be reused, whichever directory comes first, and whatever the
// read-only directory calls it.
TEST(DirectoryScan, ReadOnlyHoldsForEveryNameOfAFile)
{
    for (const bool writable_first : {true, false}) {
        ScanFixture f;
        const fs::path w = f.a(), r = f.b();
        fs::create_directories(w);
        fs::create_directories(r);
        const fs::path stale = r / hex_name(1, ".fpt_part");
        write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
        fs::create_hard_link(stale, w / "other.fpt_part");
        write_plot(r / "notes.txt", {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 2});
        fs::create_hard_link(r / "notes.txt", w / hex_name(2, ".fpt_part"));
        write_temp(r / "Tarvo.tmp", {});
        fs::create_hard_link(r / "Tarvo.tmp", w / "Tarvo.tmp");
        FarmSettings s = small_settings();
        s.rescan_interval = 3600;
        const std::vector<DirectorySpec> writable_then_readonly = {directory(w), directory(r, true)};
        f.build(s, writable_first ? writable_then_readonly
                                  : std::vector<DirectorySpec>{directory(r, true), directory(w)});
        const size_t wd = writable_first ? 0 : 1;

        EXPECT_EQ(f.core->plan_next_action(), 3600) << writable_first;
        EXPECT_EQ(LogLines::count_prefix(f.log.take(), "File deleted"), 0u);
        for (const fs::path& kept : {stale, w / "other.fpt_part", r / "notes.txt", w / "Tarvo.tmp"})
            EXPECT_TRUE(fs::exists(kept)) << kept;
        ASSERT_FALSE(f.core->scanned_files.empty());
        for (size_t i = 0; i < f.core->scanned_files.size(); ++i)
            EXPECT_EQ(f.core->scanned_files[i].readonly, 1) << f.core->scanned_paths[i];
        // Its temporary file is the read-only directory's, so none is placed in w.
        EXPECT_EQ(f.core->directory_states[wd].readonly, 0);
        EXPECT_EQ(f.core->directory_states[wd].temp_name_taken, 1);
    }
}

// A writable directory that is a bind mount of a read-only directory's
// subdirectory is read-only itself: nothing in it is deleted and no
// temporary file goes there, whichever directory comes first. Runs only
// where the test may mount.
TEST(DirectoryScan, ReadOnlyHoldsThroughABindMount)
{
    TempTree tree;
    const fs::path r = tree.root / "r", w = tree.root / "w";
    fs::create_directories(r / "sub");
    fs::create_directories(w);
    const fs::path stale = r / "sub" / hex_name(1, ".fpt_part");
    write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
    write_temp(r / "sub" / "Tarvo.tmp", {});

    for (const bool writable_first : {true, false}) {
        // Bits of the exit status: 1 a file was deleted, 2 the bind mount
        // was writable, 4 a temporary file was planned there.
        const std::optional<int> result = with_bind_mount(r / "sub", w, [&] {
            FarmSettings s = small_settings();
            s.rescan_interval = 3600;
            ScanCore c;
            c.build(s, writable_first ? std::vector<DirectorySpec>{directory(w), directory(r, true)}
                                      : std::vector<DirectorySpec>{directory(r, true), directory(w)});
            FarmCore& core = *c.core;
            core.plan_next_action();
            core.plan_next_action();
            int faults = 0;
            if (!fs::exists(stale) || !fs::exists(w / "Tarvo.tmp")) faults |= 1;
            if (core.directory_states[writable_first ? 0 : 1].readonly == 0) faults |= 2;
            TempChoices choices{};
            for (DirectoryState& state : core.directory_states) state.free_bytes = ~uint64_t{0} - 1;
            if (plan_temp_files(core.directory_states, core.scanned_files, choices) != 0) faults |= 4;
            return faults;
        });
        if (!result) GTEST_SKIP() << "this machine lets no test mount (no mount namespace): bind mounts not tried";
        EXPECT_EQ(*result, 0) << "writable first: " << writable_first;
    }
    EXPECT_TRUE(fs::exists(stale));
}

// Links into the kernel's own file systems are not followed: the walk stays
// in the storage directory, quietly.
TEST(DirectoryScan, TheWalkStaysOutOfKernelFileSystems)
{
    ScanFixture f;
    const fs::path plot = f.a() / hex_name(1, ".fpt");
    write_plot(plot, {.id_seed = 1});
    size_t links = 0;
    for (const char* target : {"/proc", "/sys", "/dev", "/dev/pts"}) {
        if (!fs::exists(target)) continue;
        fs::create_directory_symlink(target, f.a() / ("k" + std::to_string(links++)));
    }
    if (links == 0) GTEST_SKIP() << "no kernel file system to link to";
    f.build(small_settings(), {directory(f.a())});
    f.core->scan_directories();
    const auto lines = f.log.take();
    EXPECT_EQ(f.recorded(), std::set<fs::path>{plot});
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: 986A8313"), 0u);
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Failed"), 0u);
}

namespace {

std::string error_message(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

// A subtree that cannot be read costs only itself: it is left out with one
// warning naming it, told again only when it fails otherwise or fails anew
// after it was read, and every other directory is scanned, mined and planned.
// A storage directory that cannot be read is left out alone.
TEST(DirectoryScan, ASubtreeThatCannotBeReadCostsOnlyItself)
{
    for (const int error : {EIO, EBADMSG, EMFILE}) {
        SCOPED_TRACE(error_message(error));
        ScanFixture f;
        const fs::path bad = f.a() / "bad";
        const fs::path good = f.a() / hex_name(1, ".fpt"), hidden = bad / hex_name(2, ".fpt"),
                       deeper = bad / "deeper" / hex_name(3, ".fpt"), other = f.b() / hex_name(4, ".fpt");
        for (uint8_t seed = 1; const fs::path& plot : {good, hidden, deeper, other})
            write_plot(plot, {.id_seed = seed++});
        SteeredLister lister;
        lister.failing[bad] = error;
        FarmSettings s = small_settings();
        s.rescan_interval = 3600;
        f.build(s, {directory(f.a()), directory(f.b())});
        f.core->disk_scan.lister = &lister;
        const auto warning = [&](int e) {
            return "WARNING: Failed to enumerate files in directory \"" + bad.string() + "\": " + error_message(e) +
                   ", files in it will be ignored";
        };

        // The pass runs to its end, and the first scan reports and lets mining start.
        EXPECT_EQ(f.core->plan_next_action(), 3600);
        auto lines = f.log.take();
        EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: Failed to enumerate"), 1u);
        EXPECT_TRUE(LogLines::has(lines, warning(error)));
        EXPECT_TRUE(LogLines::has(lines, "Directories summary:"));
        EXPECT_EQ(LogLines::count_prefix(lines, "ERROR"), 0u);
        EXPECT_FALSE(f.core->first_scan_pending);
        EXPECT_EQ(f.recorded(), (std::set<fs::path>{good, other}));
        EXPECT_EQ(f.core->mineable_plots.size(), 2u);

        EXPECT_EQ(f.core->plan_next_action(), 3600);
        EXPECT_EQ(LogLines::count_prefix(f.log.take(), "WARNING: Failed to enumerate"), 0u);

        lister.failing[bad] = ENOMEM;
        f.core->scan_directories();
        EXPECT_EQ(f.log.take(), std::vector<std::string>{warning(ENOMEM)});

        lister.failing.clear();
        f.core->scan_directories();
        EXPECT_EQ(f.recorded(), (std::set<fs::path>{good, hidden, deeper, other}));
        EXPECT_EQ(LogLines::count_prefix(f.log.take(), "WARNING"), 0u);

        lister.failing[bad] = error;
        f.core->scan_directories();
        EXPECT_EQ(LogLines::count_prefix(f.log.take(), warning(error)), 1u);
        EXPECT_EQ(f.recorded(), (std::set<fs::path>{good, other}));
    }

    ScanFixture f;
    const fs::path kept = f.a() / hex_name(1, ".fpt");
    write_plot(kept, {.id_seed = 1});
    write_plot(f.b() / hex_name(2, ".fpt"), {.id_seed = 2});
    SteeredLister lister;
    lister.failing[f.b()] = EIO;
    f.build(small_settings(), {directory(f.a()), directory(f.b())});
    f.core->disk_scan.lister = &lister;
    f.core->scan_directories();
    const auto lines = f.log.take();
    EXPECT_TRUE(LogLines::has(lines, "ERROR: Failed to enumerate files in directory \"" + f.b().string() + "\""));
    EXPECT_EQ(f.recorded(), std::set<fs::path>{kept});
    EXPECT_FALSE(f.core->first_scan_pending);
}

// A read-only directory whose walk cannot reach everything (a subtree it
// cannot list or may not enter) keeps its whole disk unwritten for that scan:
// a writable directory on that disk loses no file, not even one of its own,
// takes no plot, and a plot there is queued as read-only, so the tester
// writes no keys into it, whatever name leads to it. The writable directory
// is told once. When the walk is whole again, only what it reaches stays
// read-only.
TEST(DirectoryScan, AReadOnlyDirectoryReadInPartKeepsItsDiskUnwritten)
{
    for (const int error : {EIO, EACCES}) {
        SCOPED_TRACE(error_message(error));
        ScanFixture f;
        const fs::path w = f.a(), r = f.b(), bad = r / "bad";
        const fs::path hidden = bad / hex_name(1, ".fpt_part"), linked = w / hex_name(1, ".fpt_part"),
                       own = w / hex_name(2, ".fpt_part"), plot = w / hex_name(3, ".fpt");
        for (uint8_t seed = 1; const fs::path& stale : {hidden, own})
            write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = seed++});
        fs::create_hard_link(hidden, linked);
        write_plot(plot, {.id_seed = 3});
        SteeredLister lister;
        lister.failing[bad] = error;
        FarmSettings s = small_settings();
        s.rescan_interval = 3600;
        s.check_plots = 1;
        s.no_testing = 0;
        f.build(s, {directory(w), directory(r, true)});
        f.core->disk_scan.lister = &lister;
        const auto told = [&](int cause) {
            return "WARNING: Directory " + quoted_path(w) + " lies on the disk of readonly directory " +
                   quoted_path(r) + ", which could not be read in full (" + quoted_path(bad) + ": " +
                   error_message(cause) + "): nothing will be written or deleted in it until it can";
        };

        EXPECT_EQ(f.core->plan_next_action(), 3600);
        EXPECT_EQ(LogLines::count_prefix(f.log.take(), told(error)), 1u);
        EXPECT_EQ(f.core->directory_states[0].readonly, 1);
        EXPECT_EQ(f.core->directory_states[0].held, 1);
        {
            std::lock_guard lock(f.core->state_mutex);
            ASSERT_EQ(f.core->testing_queue.size(), 1u);
            EXPECT_EQ(f.core->testing_queue[0].path, plot);
            EXPECT_EQ(f.core->testing_queue[0].readonly, 1);
        }
        EXPECT_EQ(f.core->plan_next_action(), 3600);
        EXPECT_EQ(LogLines::count_prefix(f.log.take(), told(error)), 0u);
        // Another cause is told anew.
        lister.failing[bad] = ENOMEM;
        EXPECT_EQ(f.core->plan_next_action(), 3600);
        EXPECT_EQ(LogLines::count_prefix(f.log.take(), told(ENOMEM)), 1u);
        for (const fs::path& kept : {hidden, linked, own}) EXPECT_TRUE(fs::exists(kept)) << kept;

        lister.failing.clear();
        EXPECT_EQ(f.core->plan_next_action(), 1);
        EXPECT_EQ(f.log.take(), std::vector<std::string>{"File deleted \"" + plot_display_path(own) + "\""});
        EXPECT_EQ(f.core->directory_states[0].readonly, 0);
        EXPECT_EQ(f.core->directory_states[0].held, 0);
        f.core->plan_next_action();
        EXPECT_TRUE(fs::exists(linked));
        EXPECT_TRUE(fs::exists(hidden));
    }
}

// The same through a bind mount, and only for that disk: a writable directory
// bind-mounted from a subtree of a read-only directory that the walk cannot
// list keeps its stale file, while a writable directory on a disk of its
// own loses its stale file as usual. Runs only where the test may mount.
TEST(DirectoryScan, AReadOnlyDirectoryReadInPartCostsOnlyItsOwnDisk)
{
    TempTree tree;
    const fs::path r = tree.root / "r", w = tree.root / "w", other = tree.root / "other";
    for (const fs::path& dir : {r / "bad" / "sub", w, other}) fs::create_directories(dir);
    const fs::path stale = r / "bad" / "sub" / hex_name(1, ".fpt_part");
    write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});

    // Bits of the exit status: 1 the bind-mounted stale file was deleted, 2
    // the bind mount was writable, 4 the other disk was read-only or kept its
    // stale file.
    const std::optional<int> result = with_bind_mount(r / "bad" / "sub", w, [&] {
        if (!mount_memory_disk(other, "1M")) return cannot_mount;
        const fs::path own = other / hex_name(2, ".fpt_part");
        write_plot(own, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 2});
        SteeredLister lister;
        lister.failing[r / "bad"] = EIO;
        ScanCore c;
        FarmCore& core = c.plan_twice({directory(w), directory(other), directory(r, true)}, &lister);
        int faults = 0;
        if (!fs::exists(stale)) faults |= 1;
        if (core.directory_states[0].readonly == 0) faults |= 2;
        if (core.directory_states[1].readonly != 0 || fs::exists(own)) faults |= 4;
        ::umount(other.c_str());
        return faults;
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount: the read-only disk's bind mount was not tried";
    EXPECT_EQ(*result, 0);
    EXPECT_TRUE(fs::exists(stale));
}

// A read-only directory's subfolder that cannot be read holds the mount point
// of a second disk (named with a space, which the mount table escapes), and
// a writable directory is a bind mount of a folder on that disk: what lies
// there may be reached through the read-only directory, so the writable
// directory keeps its stale file, takes nothing and its plot is queued as
// read-only; the warning names the subfolder and why it could not be read.
// Runs only where the test may mount.
TEST(DirectoryScan, ADiskMountedBelowAnUnreadSubfolderOfAReadOnlyDirectoryIsHeld)
{
    TempTree tree;
    const fs::path r = tree.root / "r", locked = r / "locked", disk = locked / "m disk", w = tree.root / "w";
    for (const fs::path& dir : {disk, w}) fs::create_directories(dir);
    const std::optional<int> result = in_own_mount_namespace([&] {
        if (!mount_memory_disk(disk, "1M")) return cannot_mount;
        const fs::path folder = disk / "f";
        fs::create_directories(folder);
        if (::mount(folder.c_str(), w.c_str(), nullptr, MS_BIND, nullptr) != 0) return cannot_mount;
        const fs::path stale = w / hex_name(1, ".fpt_part"), plot = w / hex_name(2, ".fpt");
        write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
        write_plot(plot, {.id_seed = 2});
        SteeredLister lister;
        lister.failing[locked] = EACCES;
        FarmSettings s = small_settings();
        s.check_plots = 1;
        s.no_testing = 0;
        ScanCore c;
        FarmCore& core = c.plan_twice({directory(w), directory(r, true)}, &lister, s);
        ChildChecks check;
        check(fs::exists(stale), "the stale file on the disk below the unread subfolder was kept");
        check(core.directory_states[0].readonly == 1 && core.directory_states[0].held == 1, "w is held");
        {
            std::lock_guard lock(core.state_mutex);
            check(core.testing_queue.size() == 1 && core.testing_queue[0].readonly == 1, "w's plot is read-only");
        }
        const std::string told = "WARNING: Directory " + quoted_path(w) + " lies on the disk of readonly " +
                                 "directory " + quoted_path(r) + ", which could not be read in full (" +
                                 quoted_path(locked) + ": Permission denied): nothing will be written or " +
                                 "deleted in it until it can";
        check(LogLines::count_prefix(c.log.take(), told) == 1, "told once, with the subfolder and its error");
        return check.status();
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount: the disk below the unread subfolder was not tried";
    EXPECT_EQ(*result, 0);
}

// A writable directory that is an overlay whose layers lie on the disk of a
// read-only directory that could not be read in full is held, and told so
// like any other directory on that disk. Runs only where the test may mount
// an overlay.
TEST(DirectoryScan, AWritableOverlayOnTheDiskOfAnUnreadReadOnlyDirectoryIsToldHeld)
{
    TempTree tree;
    const fs::path a = tree.root / "a", w = tree.root / "w";
    for (const fs::path& dir : {a, w}) fs::create_directories(dir);
    const std::optional<int> result = in_own_mount_namespace([&] {
        if (!mount_memory_disk(a, "1M")) return cannot_mount;
        const fs::path r = a / "r", locked = r / "locked";
        for (const fs::path& dir : {locked, a / "lower", a / "upper", a / "work"}) fs::create_directories(dir);
        const std::string layers = "lowerdir=" + (a / "lower").string() + ",upperdir=" + (a / "upper").string() +
                                   ",workdir=" + (a / "work").string();
        if (::mount("overlay", w.c_str(), "overlay", 0, layers.c_str()) != 0) return cannot_mount;
        const fs::path stale = w / hex_name(1, ".fpt_part");
        write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
        SteeredLister lister;
        lister.failing[locked] = EACCES;
        ScanCore c;
        FarmCore& core = c.plan_twice({directory(w), directory(r, true)}, &lister);
        ChildChecks check;
        check(fs::exists(stale), "w's stale file is kept");
        check(core.directory_states[0].held == 1, "w is held");
        const std::string told = "WARNING: Directory " + quoted_path(w) + " lies on the disk of readonly " +
                                 "directory " + quoted_path(r) + ", which could not be read in full";
        check(LogLines::count_prefix(c.log.take(), told) == 1, "told once");
        return check.status();
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount an overlay: not tried";
    EXPECT_EQ(*result, 0);
}

// A read-only directory that cannot be reached at all (its parent may not be
// entered) needs no free space and holds its disk: a writable directory there
// keeps its stale file and its hard link to the read-only directory's plot is
// queued as read-only, while a directory on another disk loses its stale
// file as usual. The scan runs as an unprivileged user in a mount namespace
// of its own; the test is skipped where either is refused.
TEST(DirectoryScan, AReadOnlyDirectoryThatCannotBeReachedHoldsItsDisk)
{
    TempTree tree;
    const fs::path disk = tree.root / "disk", other = tree.root / "other";
    for (const fs::path& dir : {disk, other}) fs::create_directories(dir);
    const std::optional<int> result = in_own_mount_namespace([&] {
        if (!mount_memory_disk(disk, "1M") || !mount_memory_disk(other, "1M")) return cannot_mount;
        const fs::path closed = disk / "closed", r = closed / "r", w = disk / "w";
        for (const fs::path& dir : {r, w}) fs::create_directories(dir);
        const fs::path plot = r / hex_name(1, ".fpt"), linked = w / hex_name(1, ".fpt"),
                       stale = w / hex_name(2, ".fpt_part"), other_stale = other / hex_name(3, ".fpt_part");
        write_plot(plot, {.id_seed = 1});
        fs::create_hard_link(plot, linked);
        write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 2});
        write_plot(other_stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 3});
        for (const fs::path& mine : {w, stale, other, other_stale})
            if (::chown(mine.c_str(), 65534, 65534) != 0) return cannot_mount;
        fs::permissions(closed, fs::perms::owner_all);
        if (!become_unprivileged()) return cannot_mount;

        FarmSettings s = small_settings();
        s.rescan_interval = 3600;
        s.check_plots = 1;
        s.no_testing = 0;
        ScanCore c;
        c.build(s, {directory(w), directory(other), directory(r, true)});
        FarmCore& core = *c.core;
        ChildChecks check;
        check(core.plan_next_action() == 1, "the pass deletes a stale file");
        check(!fs::exists(other_stale), "the other disk's stale file is deleted");
        check(core.plan_next_action() == 3600, "then nothing is left to delete");
        check(fs::exists(stale), "the stale file on the unreachable directory's disk is kept");
        check(core.directory_states[0].held == 1, "w is held");
        {
            std::lock_guard lock(core.state_mutex);
            check(core.testing_queue.size() == 1 && core.testing_queue[0].path == linked &&
                      core.testing_queue[0].readonly == 1,
                  "the linked plot is queued as read-only");
        }
        const auto lines = c.log.take();
        const std::string told = "WARNING: Directory " + quoted_path(w) + " lies on the disk of readonly " +
                                 "directory " + quoted_path(r) + ", which could not be read in full (" +
                                 quoted_path(r) + ": Permission denied): nothing will be written or deleted in " +
                                 "it until it can";
        check(LogLines::count_prefix(lines, told) == 1, "told once, naming the directory and its error");
        check(LogLines::count_prefix(lines, "WARNING: Failed to retrieve free space of directory " +
                                                quoted_path(r)) == 1,
              "the unknown free space is told once");
        return check.status();
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount or change its user: not tried";
    EXPECT_EQ(*result, 0);
}

// The disks at or below a path: the deepest mount above it (the one on top
// there, whatever the table's order), every mount beneath it, compared by
// whole path components, with the table's escapes read back.
TEST(DirectoryScan, TheMountTableTellsTheDisksAtOrBelowAPath)
{
    const std::optional<std::vector<MountedFileSystem>> mounts = parse_mount_table(
        "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "22 21 8:2 / /srv rw - ext4 /dev/sda2 rw\n"
        "23 22 8:3 / /srv/r/m\\040disk rw - ext4 /dev/sda3 rw\n"
        "24 22 8:4 /f /srv/r/locked/deep/er rw - ext4 /dev/sda4 rw\n"
        "25 22 8:5 / /srv/rx rw - ext4 /dev/sda5 rw\n"
        "26 22 8:6 / /srv rw - tmpfs none rw\n"
        "27 28 8:7 / /stack rw - tmpfs none rw\n"
        "28 21 8:8 / /stack rw - tmpfs none rw\n");
    ASSERT_TRUE(mounts);
    const auto dev = [](unsigned minor) { return uint64_t(makedev(8, minor)); };
    struct Case {
        const char* path;
        std::set<uint64_t> devices;
    };
    const Case cases[] = {
        {"/srv/r/locked", {dev(6), dev(4)}},
        {"/srv/r", {dev(6), dev(3), dev(4)}},
        {"/srv/r/m disk/x", {dev(3)}},
        {"/srv", {dev(2), dev(3), dev(4), dev(5), dev(6)}},
        {"/home/x", {dev(1)}},
        {"/stack/x", {dev(7)}},
    };
    for (const Case& c : cases) EXPECT_EQ(devices_at_or_below(c.path, *mounts), c.devices) << c.path;
    // An overlay's layers, with the table's octal escapes and then the
    // overlay's own backslash escapes read back; a relative name stays empty.
    const std::optional<std::vector<MountedFileSystem>> overlays = parse_mount_table(
        "30 1 0:40 / /ov rw shared:1 - overlay overlay rw,lowerdir=/l/a\\134:b:/l/c:rel,"
        "upperdir=/u\\134\\054x,workdir=/w\n");
    ASSERT_TRUE(overlays);
    EXPECT_EQ(overlays->at(0).layers, (std::vector<fs::path>{"/l/a:b", "/l/c", "", "/u,x"}));
    EXPECT_FALSE(parse_mount_table("21 1 8:1 / /a\\04 rw - ext4 x rw\n"));
    EXPECT_FALSE(parse_mount_table("21 1 garbled\n"));

    // A path that cannot be followed to its end keeps what could be.
    TempTree tree;
    fs::create_directories(tree.root / "real");
    fs::create_directory_symlink(tree.root / "real", tree.root / "link");
    EXPECT_EQ(resolved_as_far_as_possible(tree.root / "link" / "gone" / ".." / "gone" / "deeper"),
              fs::canonical(tree.root) / "real" / "gone" / "deeper");
}

// However deep the tree, the walk holds one directory open at a time: 1,500
// levels go through with a few dozen descriptors to spare. Every level holds
// a file made before its subdirectory and one made after, named anew on each
// level, so that in any listing order (by creation, by a hash of the name)
// the subdirectory is seldom a level's last entry. The tree is made and
// removed level by level through descriptors, not by ever longer paths.
TEST(DirectoryScan, ADeepTreeIsWalkedWithFewDescriptors)
{
    constexpr int depth = 1500;
    ScanFixture f;
    fs::create_directories(f.a());
    const auto sibling = [](int level, const char* side) { return side + std::to_string(level); };
    int at = ::open(f.a().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int level = 0; level < depth; ++level) {
        const auto make_file = [&](const char* side) {
            return ::close(::openat(at, sibling(level, side).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        };
        ASSERT_EQ(make_file("before"), 0) << level;
        ASSERT_EQ(::mkdirat(at, "d", 0700), 0) << level;
        ASSERT_EQ(make_file("after"), 0) << level;
        const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = below;
        ASSERT_GE(at, 0) << level;
    }
    fs::path bottom = f.a();
    for (int level = 0; level < depth; ++level) bottom /= "d";
    const fs::path top_plot = f.a() / hex_name(1, ".fpt"), bottom_plot = bottom / hex_name(2, ".fpt");
    write_plot(top_plot, {.id_seed = 1});
    write_plot(bottom_plot, {.id_seed = 2});
    f.build(small_settings(), {directory(f.a())});

    const auto open_now = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, rlim_t(open_now) + 48);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::exception_ptr failure;
    try {
        f.core->scan_directories();
    } catch (...) {
        failure = std::current_exception();
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_FALSE(failure);
    EXPECT_EQ(f.recorded(), (std::set<fs::path>{top_plot, bottom_plot}));
    EXPECT_EQ(LogLines::count_prefix(f.log.take(), "WARNING"), 0u);

    f.core.reset();
    fs::remove(bottom_plot);
    for (int level = depth - 1; level >= 0; --level) {
        const int above = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = above;
        ASSERT_GE(at, 0);
        ::unlinkat(at, "d", AT_REMOVEDIR);
        ::unlinkat(at, sibling(level, "before").c_str(), 0);
        ::unlinkat(at, sibling(level, "after").c_str(), 0);
    }
    ::close(at);
}

// A subdirectory that becomes a file between the listing of its parent and
// the walk's step into it is passed over for this scan; the next scan takes
// what stands there now.
TEST(DirectoryScan, ADirectoryTurnedIntoAFileMidWalkIsTakenAtTheNextScan)
{
    ScanFixture f;
    const fs::path kept = f.a() / hex_name(1, ".fpt"), swapped = f.a() / hex_name(2, ".fpt");
    write_plot(kept, {.id_seed = 1});
    fs::create_directories(swapped / "inner");
    SteeredLister lister;
    bool done = false;
    lister.after_listing[f.a()] = [&] {
        if (done) return;
        done = true;
        fs::remove_all(swapped);
        write_plot(swapped, {.id_seed = 2});
    };
    f.build(small_settings(), {directory(f.a())});
    f.core->disk_scan.lister = &lister;
    f.core->scan_directories();
    EXPECT_EQ(f.recorded(), std::set<fs::path>{kept});
    EXPECT_EQ(LogLines::count_prefix(f.log.take(), "WARNING"), 0u);
    f.core->scan_directories();
    EXPECT_EQ(f.recorded(), (std::set<fs::path>{kept, swapped}));
}

// A subdirectory that may not be entered is passed over quietly, and the
// rest of its storage directory is scanned. The scan runs as an unprivileged
// user, whom the directory's mode keeps out even when the test runs as root.
TEST(DirectoryScan, ASubdirectoryThatMayNotBeEnteredIsPassedOver)
{
    ScanFixture f;
    const fs::path kept = f.a() / hex_name(1, ".fpt"), locked = f.a() / "locked";
    write_plot(kept, {.id_seed = 1});
    write_plot(locked / hex_name(2, ".fpt"), {.id_seed = 2});
    fs::permissions(locked, fs::perms::none);
    const std::optional<int> result = as_unprivileged_user([&] {
        f.build(small_settings(), {directory(f.a())});
        f.core->scan_directories();
        ChildChecks check;
        check(f.recorded() == std::set<fs::path>{kept}, "only the plot outside the locked folder is recorded");
        check(LogLines::count_prefix(f.log.take(), "WARNING") == 0, "the locked folder is passed over quietly");
        return check.status();
    });
    fs::permissions(locked, fs::perms::owner_all);
    if (!result) GTEST_SKIP() << "this machine lets the test run as no unprivileged user";
    EXPECT_EQ(*result, 0);
}

// An entry whose status cannot be read (a dangling link, a loop of links) is
// told with its path once while it stays so, and again when it breaks anew.
TEST(DirectoryScan, AnEntryWhoseStatusCannotBeReadIsToldOnceByItsPath)
{
    ScanFixture f;
    fs::create_directories(f.a());
    const fs::path dangling = f.a() / hex_name(1, ".fpt"), target = f.a() / "target";
    fs::create_symlink(target, dangling);
    fs::create_symlink(f.a() / "loop2", f.a() / "loop1");
    fs::create_symlink(f.a() / "loop1", f.a() / "loop2");
    const auto warning = [](const fs::path& path, int error) {
        return "WARNING: 986A8313: \"" + path.string() + "\": " + error_message(error);
    };
    f.build(small_settings(), {directory(f.a())});
    f.core->scan_directories();
    auto lines = f.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING: 986A8313"), 3u);
    for (const std::string& line :
         {warning(dangling, ENOENT), warning(f.a() / "loop1", ELOOP), warning(f.a() / "loop2", ELOOP)})
        EXPECT_TRUE(LogLines::has(lines, line)) << line;

    f.core->scan_directories();
    EXPECT_EQ(LogLines::count_prefix(f.log.take(), "WARNING: 986A8313"), 0u);

    write_plot(target, {.id_seed = 1});
    f.core->scan_directories();
    EXPECT_EQ(LogLines::count_prefix(f.log.take(), "WARNING: 986A8313"), 0u);
    EXPECT_EQ(f.recorded(), std::set<fs::path>{dangling});

    fs::remove(target);
    f.core->scan_directories();
    EXPECT_EQ(LogLines::count_prefix(f.log.take(), "WARNING: 986A8313"), 1u);
}

namespace {

// Runs `body` in a child process with a mount namespace of its own in which
// the ext4 image is mounted read-only on `target` through a loop device.
// Returns the child's exit status, or nothing when this machine lets no test
// mount a loop device.
std::optional<int> with_loop_mount(const fs::path& image, const fs::path& target, const std::function<int()>& body)
{
    return in_own_mount_namespace([&] {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (control < 0 || backing < 0) return cannot_mount;
        // Another process may take the free device first: ask again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) break;
            const std::string device = "/dev/loop" + std::to_string(number);
            const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
            if (loop < 0) break;
            if (::ioctl(loop, LOOP_SET_FD, backing) != 0) {
                ::close(loop);
                continue;
            }
            loop_info64 info{};
            info.lo_flags = LO_FLAGS_AUTOCLEAR;  // detached when it is unmounted
            ::ioctl(loop, LOOP_SET_STATUS64, &info);
            const bool mounted = ::mount(device.c_str(), target.c_str(), "ext4", MS_RDONLY, nullptr) == 0;
            if (!mounted) ::ioctl(loop, LOOP_CLR_FD);
            ::close(loop);
            if (!mounted) break;
            const int result = body();
            ::umount(target.c_str());
            return result;
        }
        return cannot_mount;
    });
}

}  // namespace

// On a real ext4 disk with one damaged directory block and one damaged
// directory inode, the one directory cannot be read and the other's status
// cannot be read (checksum errors); the scan leaves both subtrees out with
// one warning naming each, and takes the rest of the disk. Runs only where
// mkfs.ext4 and debugfs exist and the test may mount a loop device.
TEST(DirectoryScan, DamagedDirectoriesOnARealDiskCostOnlyTheirSubtrees)
{
    TempTree tree;
    const fs::path content = tree.root / "content", image = tree.root / "disk.img", disk = tree.root / "disk";
    const std::string hidden_name = hex_name(2, ".fpt");
    write_plot(content / hex_name(1, ".fpt"), {.id_seed = 1});
    write_plot(content / "bad" / hidden_name, {.id_seed = 2});
    write_plot(content / "good" / hex_name(3, ".fpt"), {.id_seed = 3});
    write_plot(content / "lost" / "sub" / hex_name(4, ".fpt"), {.id_seed = 4});
    fs::create_directories(disk);
    const fs::path where = tree.root / "where";
    const std::string make = "mkfs.ext4 -q -F -b 1024 -O metadata_csum -d '" + content.string() + "' '" +
                             image.string() + "' 4M >/dev/null 2>&1 && debugfs -R 'imap /lost' '" + image.string() +
                             "' >'" + where.string() + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 or debugfs cannot make and read an image here";
    // debugfs: "located at block 69, offset 0x0100"
    std::ifstream where_in(where);
    const std::string located((std::istreambuf_iterator<char>(where_in)), {});
    uint64_t inode_block = 0, inode_offset = 0;
    const size_t block_at = located.find("located at block ");
    ASSERT_NE(block_at, std::string::npos) << located;
    ASSERT_EQ(std::sscanf(located.c_str() + block_at, "located at block %lu, offset %lx", &inode_block, &inode_offset),
              2)
        << located;

    std::string bytes;
    {
        std::ifstream in(image, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = bytes.find(hidden_name);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(hidden_name, at + 1), std::string::npos);
    {
        std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
        // The damaged directory's one block is the one that holds its plot's
        // name: its first entry's record length becomes 0.
        out.seekp(std::streamoff(at / 1024 * 1024 + 4));
        out.write("\0\0", 2);
        // The other directory's inode gets another modification time.
        out.seekp(std::streamoff(inode_block * 1024 + inode_offset + 0x10));
        out.write("\x11\x22\x33\x44", 4);
    }

    // Bits of the exit status: 1 the scan failed, 2 the warnings did not
    // come once naming each damaged directory, 4 the rest was not recorded,
    // 8 a warning came again on the next scan, 16 a storage directory whose
    // own inode is damaged was not told as such where its temporary file
    // would go.
    const std::set<fs::path> readable = {disk / hex_name(1, ".fpt"), disk / "good" / hex_name(3, ".fpt")};
    const std::optional<int> result = with_loop_mount(image, disk, [&] {
        ScanFixture f;
        f.build(small_settings(), {directory(disk)});
        int faults = 0;
        try {
            f.core->scan_directories();
            const auto lines = f.log.take();
            const std::string unreadable =
                "WARNING: Failed to enumerate files in directory " + quoted_path(disk / "bad") + ": ";
            const std::string unknown = "WARNING: 986A8313: " + quoted_path(disk / "lost") + ": ";
            if (LogLines::count_prefix(lines, "WARNING") != 2 || LogLines::count_prefix(lines, unreadable) != 1 ||
                LogLines::count_prefix(lines, unknown) != 1)
                faults |= 2;
            if (f.recorded() != readable) faults |= 4;
            f.core->scan_directories();
            if (LogLines::count_prefix(f.log.take(), "WARNING") != 0) faults |= 8;

            ScanFixture g;
            g.build(small_settings(), {directory(disk / "lost")});
            g.core->scan_directories();
            const auto damaged = g.log.take();
            const std::string told = "WARNING: Failed to read status of temporary file name " +
                                     quoted_path(disk / "lost" / "Tarvo.tmp") + ": ";
            if (LogLines::count_prefix(damaged, told) != 1 ||
                LogLines::count_prefix(damaged, "WARNING: Found unrelated") != 0 ||
                g.core->directory_states[0].temp_name_taken != 1)
                faults |= 16;
        } catch (...) {
            faults |= 1;
        }
        return faults;
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount a loop device: the damaged disk was not tried";
    EXPECT_EQ(*result, 0);
}

// A read-only directory that cannot be reached, named through a symbolic
// link on another disk that leads into a folder that may not be entered
// (absolutely, relatively, or with ".." after the link, which the system
// takes after following it): the link itself can be read, so the disk the
// directory lies on is known, and a writable directory on that disk is held
// and keeps its stale file. Runs as an unprivileged user in a mount namespace
// of its own; skipped where either is refused.
TEST(DirectoryScan, AReadOnlyDirectoryNamedThroughALinkThatCannotBeFollowedHoldsItsDisk)
{
    struct Case {
        const char* what;
        const char* target;  // of tree/ln; relative to the tree when not starting with '/'
        const char* named;   // the read-only directory, under the tree
    };
    const Case cases[] = {
        {"absolute link", "/disk/closed/r", "ln"},
        {"relative link", "disk/closed/r", "ln"},
        {"dot-dot after a link", "/disk/closed/x", "ln/../r"},
        {"link to the folder that may not be entered", "/disk/closed", "ln/r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        const fs::path disk = tree.root / "disk", link = tree.root / "ln";
        fs::create_directories(disk);
        const std::optional<int> result = in_own_mount_namespace([&] {
            if (!mount_memory_disk(disk, "1M")) return cannot_mount;
            const fs::path closed = disk / "closed", w = disk / "w";
            for (const fs::path& dir : {closed / "r", closed / "x", w}) fs::create_directories(dir);
            const std::string target = c.target;
            fs::create_directory_symlink(target[0] == '/' ? tree.root.string() + target : target, link);
            const fs::path stale = w / hex_name(2, ".fpt_part");
            write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 2});
            for (const fs::path& mine : {w, stale})
                if (::chown(mine.c_str(), 65534, 65534) != 0) return cannot_mount;
            fs::permissions(closed, fs::perms::owner_all);
            if (!become_unprivileged()) return cannot_mount;

            ScanCore sc;
            FarmCore& core = sc.plan_twice({directory(w), directory(tree.root / c.named, true)});
            ChildChecks check;
            check(fs::exists(stale), "the stale file on the disk the link leads to is kept");
            check(core.directory_states[0].held == 1, "w is held");
            return check.status();
        });
        if (!result) GTEST_SKIP() << "this machine lets no test mount or change its user: not tried";
        EXPECT_EQ(*result, 0);
    }
}

// An overlay mounted below a read-only directory, its layers on another disk
// where a writable directory holds hard links to the overlay's upper files.
// Whether the walk cannot read the folder above the overlay or reads it all,
// the writable directory's names lead to files reached (or reachable) through
// the read-only directory: its stale file is kept and its plot is read-only.
// Runs only where the test may mount an overlay.
TEST(DirectoryScan, FilesBehindAnOverlayBelowAReadOnlyDirectoryStayUntouched)
{
    for (const bool unread : {true, false}) {
        SCOPED_TRACE(unread ? "folder above the overlay unread" : "all read");
        TempTree tree;
        const fs::path a = tree.root / "a", x = tree.root / "x";
        for (const fs::path& dir : {a, x}) fs::create_directories(dir);
        const std::optional<int> result = in_own_mount_namespace([&] {
            if (!mount_memory_disk(a, "1M") || !mount_memory_disk(x, "1M")) return cannot_mount;
            const fs::path r = a / "r", locked = r / "locked", ov = locked / "ov", w = x / "w";
            for (const fs::path& dir : {ov, x / "lower", x / "upper", x / "work", w}) fs::create_directories(dir);
            const std::string layers = "lowerdir=" + (x / "lower").string() + ",upperdir=" + (x / "upper").string() +
                                       ",workdir=" + (x / "work").string();
            if (::mount("overlay", ov.c_str(), "overlay", 0, layers.c_str()) != 0) return cannot_mount;
            const fs::path stale = ov / hex_name(1, ".fpt_part"), plot = ov / hex_name(2, ".fpt");
            write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
            write_plot(plot, {.id_seed = 2});
            const fs::path w_stale = w / stale.filename(), w_plot = w / plot.filename();
            fs::create_hard_link(x / "upper" / stale.filename(), w_stale);
            fs::create_hard_link(x / "upper" / plot.filename(), w_plot);
            SteeredLister lister;
            if (unread) lister.failing[locked] = EACCES;
            FarmSettings s = small_settings();
            s.check_plots = 1;
            s.no_testing = 0;
            ScanCore c;
            FarmCore& core = c.plan_twice({directory(w), directory(r, true)}, &lister, s);
            ChildChecks check;
            check(fs::exists(w_stale), "w's stale file, reachable through the overlay, is kept");
            {
                std::lock_guard lock(core.state_mutex);
                for (const TestQueueEntry& entry : core.testing_queue)
                    check(entry.path != w_plot || entry.readonly == 1, "w's plot is queued as read-only");
            }
            return check.status();
        });
        if (!result) GTEST_SKIP() << "this machine lets no test mount an overlay: not tried";
        EXPECT_EQ(*result, 0);
    }
}

// An overlay whose layers lie on two disks shows its folders with numbers of
// its own, which may equal those of folders on its layers' disks; here the
// overlay's root and the other directory are both number 2 of their disks.
// A writable overlay (upper layer on disk a beside the read-only directory,
// lower on b) shares nothing with a read-only directory read in full: it is
// neither held nor read-only, and its stale file goes. A read-only overlay
// (lower layer on disk a beside the writable directory, upper on b) shows
// a's files under numbers of its own, so the writable directory on a is
// held, told once that the overlay holds it for as long as it is read
// through, and keeps its stale file; where a folder in that overlay could
// not be read as well, the hold is told by that folder. Runs only where the
// test may mount an overlay.
TEST(DirectoryScan, ADirectoryBesideAnOverlaysLayerIsHeldOnlyBehindAReadOnlyOverlay)
{
    struct Case {
        const char* name;
        bool writable_overlay;
        bool unread_inside;  // a folder in the read-only overlay cannot be listed
    };
    const Case cases[] = {
        {"the writable directory is the overlay", true, false},
        {"the read-only directory is", false, false},
        {"the read-only directory is, and a folder in it is unread", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const fs::path a = tree.root / "a", b = tree.root / "b", ov = tree.root / "ov";
        for (const fs::path& dir : {a, b, ov}) fs::create_directories(dir);
        const std::optional<int> result = in_own_mount_namespace([&] {
            if (!mount_memory_disk(a, "1M") || !mount_memory_disk(b, "1M")) return cannot_mount;
            const fs::path beside = a / "beside";  // number 2 on a
            const fs::path lower = c.writable_overlay ? b / "lower" : a / "lower";
            const fs::path upper = c.writable_overlay ? a / "upper" : b / "upper";
            const fs::path work = c.writable_overlay ? a / "work" : b / "work";
            for (const fs::path& dir : {beside, lower, upper, work}) fs::create_directories(dir);
            const std::string layers =
                "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
            if (::mount("overlay", ov.c_str(), "overlay", 0, layers.c_str()) != 0) return cannot_mount;
            const fs::path w = c.writable_overlay ? ov : beside, r = c.writable_overlay ? beside : ov;
            const fs::path stale = w / hex_name(1, ".fpt_part"), unread = ov / "unread";
            write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
            fs::create_directories(unread);
            SteeredLister lister;
            if (c.unread_inside) lister.failing[unread] = EACCES;
            ScanCore sc;
            FarmCore& core = sc.plan_twice({directory(w), directory(r, true)}, &lister);
            ChildChecks check;
            struct stat ws {}, rs {};
            if (::stat(w.c_str(), &ws) != 0 || ::stat(r.c_str(), &rs) != 0 || ws.st_ino != rs.st_ino)
                return cannot_mount;  // the numbers did not meet on this machine
            const std::string by_overlay = "WARNING: Directory " + quoted_path(w) +
                                           " lies on a disk beneath the overlay " + quoted_path(ov) +
                                           " through which readonly directory " + quoted_path(r) +
                                           " is read, and the overlay's files cannot be told from those of that "
                                           "disk: nothing will be written or deleted in it as long as that lasts";
            const std::string by_unread = "WARNING: Directory " + quoted_path(w) + " lies on the disk of readonly " +
                                          "directory " + quoted_path(r) + ", which could not be read in full (" +
                                          quoted_path(unread) + ": " + error_message(EACCES) +
                                          "): nothing will be written or deleted in it until it can";
            const auto lines = sc.log.take();
            const size_t told = LogLines::count_prefix(lines, "WARNING: Directory " + quoted_path(w));
            if (c.writable_overlay) {
                check(core.directory_states[0].held == 0, "w is not held");
                check(core.directory_states[0].readonly == 0, "w is not read-only");
                check(!fs::exists(stale), "w's stale file goes");
                check(told == 0, "nothing told");
            } else {
                check(core.directory_states[0].held == 1, "w is held");
                check(fs::exists(stale), "w's stale file is kept");
                check(told == 1, "told once");
                check(LogLines::has(lines, c.unread_inside ? by_unread : by_overlay), "told what holds it");
            }
            return check.status();
        });
        if (!result) GTEST_SKIP() << "this machine lets no test mount an overlay, or numbers it otherwise: not tried";
        EXPECT_EQ(*result, 0);
    }
}

// A stale working file in the folder `lower` on the memory disk at x, made
// after 20 other folders so that the numbers of x's files stay apart from
// those of an overlay's own folders.
fs::path stale_in_lower_layer(const fs::path& x, const fs::path& lower)
{
    for (int i = 0; i < 20; ++i) fs::create_directory(x / ("pad" + std::to_string(i)));
    fs::create_directories(lower);
    const fs::path stale = lower / hex_name(1, ".fpt_part");
    write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 1});
    return stale;
}

// A read-only directory that is an overlay, its stale file in a lower layer on
// disk x, where a writable directory holds a hard link to it. However the
// layers are placed or named, the writable directory's name leads to a file
// the read-only directory reached, and is kept: layers on two disks (the
// overlay then shows each file on a device of its own, in no mount table), a
// lower layer's name holding ':' or ',' (the table writes the overlay's own
// backslash escape as \134), a layer named relative to the folder the mount
// was made from. Runs only where the test may mount an overlay.
TEST(DirectoryScan, AnOverlaysFilesStayUntouchedHoweverItsLayersLie)
{
    struct Case {
        const char* name;
        const char* lower;      // the lower layers' folder names on x
        const char* option;     // as the mount option names them
        bool upper_elsewhere;   // upper layer on disk y (else none)
        bool relative;          // layers named from x
    };
    const Case cases[] = {
        {"upper layer on another disk", "lower", "lower", true, false},
        {"colon in the layers' names", "lo:wer", "lo\\:wer", false, false},
        {"comma in the layers' names", "lo,wer", "lo\\,wer", false, false},
        {"layers named relative to the mount's folder", "lower", "lower", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const fs::path x = tree.root / "x", y = tree.root / "y", r = tree.root / "r";
        for (const fs::path& dir : {x, y, r}) fs::create_directories(dir);
        const std::optional<int> result = in_own_mount_namespace([&] {
            if (!mount_memory_disk(x, "1M") || !mount_memory_disk(y, "1M")) return cannot_mount;
            const fs::path w = x / "w", lower = x / c.lower, lower2 = x / (std::string(c.lower) + "2");
            const fs::path lower_stale = stale_in_lower_layer(x, lower);
            for (const fs::path& dir : {w, lower2, y / "upper", y / "work"}) fs::create_directories(dir);
            const fs::path w_stale = w / lower_stale.filename();
            fs::create_hard_link(lower_stale, w_stale);
            const std::string from = c.relative ? "" : x.string() + "/";
            std::string layers = "lowerdir=" + from + c.option + ":" + from + c.option + "2";
            if (c.upper_elsewhere)
                layers = "lowerdir=" + from + c.option + ",upperdir=" + (y / "upper").string() +
                         ",workdir=" + (y / "work").string();
            const fs::path here = fs::current_path();
            if (c.relative) fs::current_path(x);
            if (::mount("overlay", r.c_str(), "overlay", 0, layers.c_str()) != 0) return cannot_mount;
            fs::current_path(here);
            ScanCore sc;
            sc.plan_twice({directory(w), directory(r, true)});
            ChildChecks check;
            check(fs::exists(r / lower_stale.filename()), "the read-only directory shows the file");
            check(fs::exists(w_stale), "w's stale file, reached through the overlay, is kept");
            return check.status();
        });
        if (!result) GTEST_SKIP() << "this machine lets no test mount an overlay: not tried";
        EXPECT_EQ(*result, 0);
    }
}

// A read-only directory that is an overlay showing a stale file from a lower
// layer on disk x, where a writable directory holds a hard link to it; the
// link must be kept however the overlay reaches x: through a second overlay
// whose lower layer is the first one, or with the writable directory itself
// an overlay on x. Runs only where the test may mount an overlay.
TEST(DirectoryScan, AnOverlaysFilesStayUntouchedHoweverTheOverlayReachesItsDisk)
{
    enum class Way { nested, writable_overlay_beside };
    const std::pair<Way, const char*> cases[] = {
        {Way::nested, "an overlay whose lower layer is an overlay on x"},
        {Way::writable_overlay_beside, "the writable directory an overlay of its own on x"},
    };
    for (const auto& [way, name] : cases) {
        SCOPED_TRACE(name);
        TempTree tree;
        const fs::path x = tree.root / "x", y = tree.root / "y", o1 = tree.root / "o1", r = tree.root / "r",
                       wo = tree.root / "wo";
        for (const fs::path& dir : {x, y, o1, r, wo}) fs::create_directories(dir);
        const std::optional<int> result = in_own_mount_namespace([&] {
            if (!mount_memory_disk(x, "1M") || !mount_memory_disk(y, "1M")) return cannot_mount;
            const fs::path lower = x / "lower";
            const fs::path lower_stale = stale_in_lower_layer(x, lower);
            for (const fs::path& dir : {x / "w", x / "upper", x / "work"}) fs::create_directories(dir);
            fs::path w = x / "w";
            if (way == Way::writable_overlay_beside) {
                fs::create_hard_link(lower_stale, x / "upper" / lower_stale.filename());
                const std::string wl = "lowerdir=" + (x / "pad0").string() + ",upperdir=" + (x / "upper").string() +
                                       ",workdir=" + (x / "work").string();
                if (::mount("overlay", wo.c_str(), "overlay", 0, wl.c_str()) != 0) return cannot_mount;
                w = wo;
            } else {
                fs::create_hard_link(lower_stale, w / lower_stale.filename());
            }
            fs::create_directories(y / "a");
            fs::create_directories(y / "b");
            const std::string first = "lowerdir=" + lower.string() + ":" + (y / "a").string();
            if (way == Way::nested) {
                if (::mount("overlay", o1.c_str(), "overlay", 0, first.c_str()) != 0) return cannot_mount;
                const std::string second = "lowerdir=" + o1.string() + ":" + (y / "b").string();
                if (::mount("overlay", r.c_str(), "overlay", 0, second.c_str()) != 0) return cannot_mount;
            } else {
                if (::mount("overlay", r.c_str(), "overlay", 0, first.c_str()) != 0) return cannot_mount;
            }
            const fs::path w_stale = w / lower_stale.filename();
            ScanCore sc;
            sc.plan_twice({directory(w), directory(r, true)});
            ChildChecks check;
            check(fs::exists(r / lower_stale.filename()), "the read-only directory shows the file");
            check(fs::exists(w_stale), "w's stale file, a second name of one the read-only directory shows, is kept");
            return check.status();
        });
        if (!result) GTEST_SKIP() << "this machine lets no test mount an overlay: not tried";
        EXPECT_EQ(*result, 0);
    }
}

// A read-only directory that cannot be reached lies on a memory disk that was
// moved on top of another one already mounted at the same place: the disk
// on top is the one mounted earlier, so the mount table lists it first. A
// writable directory on that disk is held and keeps its stale file. Runs as
// an unprivileged user in a mount namespace of its own; skipped where either
// is refused.
TEST(DirectoryScan, AReadOnlyDirectoryThatCannotBeReachedOnADiskMovedOnTopHoldsThatDisk)
{
    TempTree tree;
    const fs::path stage = tree.root / "stage", p = tree.root / "p";
    for (const fs::path& dir : {stage, p}) fs::create_directories(dir);
    const std::optional<int> result = in_own_mount_namespace([&] {
        if (!mount_memory_disk(stage, "1M") || !mount_memory_disk(p, "1M")) return cannot_mount;
        if (::mount(stage.c_str(), p.c_str(), nullptr, MS_MOVE, nullptr) != 0) return cannot_mount;
        const fs::path closed = p / "closed", r = closed / "r", w = p / "w";
        for (const fs::path& dir : {r, w}) fs::create_directories(dir);
        const fs::path stale = w / hex_name(2, ".fpt_part");
        write_plot(stale, {.version = 2, .level = 9, .completed = 0, .sealed = 0, .id_seed = 2});
        for (const fs::path& mine : {w, stale})
            if (::chown(mine.c_str(), 65534, 65534) != 0) return cannot_mount;
        fs::permissions(closed, fs::perms::owner_all);
        if (!become_unprivileged()) return cannot_mount;

        ScanCore c;
        FarmCore& core = c.plan_twice({directory(w), directory(r, true)});
        ChildChecks check;
        check(fs::exists(stale), "the stale file on the disk on top is kept");
        check(core.directory_states[0].held == 1, "w is held");
        return check.status();
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount, move a mount or change its user: not tried";
    EXPECT_EQ(*result, 0);
}
