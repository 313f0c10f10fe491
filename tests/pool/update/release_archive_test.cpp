/*
 * Tests pool::unpack_release_archive on zip and tar archives built by the update_fixtures helpers
 * in scratch directories. Ordinary files, modes, empty files and links that stay inside the target
 * are written below it, and the working directory is left unchanged. Any entry that would reach
 * outside the target, or that is a device or FIFO, makes the whole call throw runtime_error. Also
 * covered are the errors for a missing or garbled archive and, inside private mounts with a small
 * tmpfs, a full-disk error that names the file being written.
 */
#include "pool/update/release_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/message_text.h"
#include "tests/pool/update/update_fixtures.h"

namespace {

using namespace update_fixtures;
using pool::unpack_release_archive;

TEST(ReleaseArchive, UnpacksZipBelowTargetWithModesAndInnerLinks)
{
    ScratchDir dir;
    const fs::path target = dir / "out";
    fs::create_directories(target);
    write_archive(dir / "r.zip", {
                                     dir_entry("top/"),
                                     file_entry("top/linux/client", "#!/bin/sh\n", 0755),
                                     file_entry("top/linux/lib/data.bin", std::string(30000, 'x')),
                                     file_entry("top/empty.txt", ""),
                                     symlink_entry("top/linux/current", "lib/data.bin"),
                                 });
    const fs::path cwd = fs::current_path();
    unpack_release_archive(dir / "r.zip", target);

    // Together with the check that no top folder appears in the old working directory, this shows
    // entries were placed relative to the target and not by changing directory.
    EXPECT_EQ(fs::current_path(), cwd);
    EXPECT_EQ(read_text(target / "top/linux/client"), "#!/bin/sh\n");
    EXPECT_EQ(read_text(target / "top/linux/lib/data.bin"), std::string(30000, 'x'));
    EXPECT_TRUE(fs::is_regular_file(target / "top/empty.txt"));
    EXPECT_EQ(fs::file_size(target / "top/empty.txt"), 0u);
    // The 0755 mode from the archive survives, so the client stays executable.
    EXPECT_NE(fs::status(target / "top/linux/client").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The link is kept as a link with its relative text, not replaced by the file it points to.
    EXPECT_EQ(fs::read_symlink(target / "top/linux/current"), "lib/data.bin");
    EXPECT_FALSE(fs::exists(cwd / "top"));
}

TEST(ReleaseArchive, TarWithHardLinkInsideIsUnpacked)
{
    ScratchDir dir;
    fs::create_directories(dir / "out");
    // true selects the tar format.
    write_archive(dir / "r.tar", {file_entry("a/one", "1"), hardlink_entry("a/two", "a/one")}, true);
    unpack_release_archive(dir / "r.tar", dir / "out");
    EXPECT_EQ(read_text(dir / "out/a/two"), "1");
    // The hard link becomes the same file, not a copy.
    EXPECT_TRUE(fs::equivalent(dir / "out/a/one", dir / "out/a/two"));
}

// Each archive holds a harmless file and one entry that would reach outside
// the target or is no file at all; the whole unpack is refused and nothing
// appears outside the target.
TEST(ReleaseArchive, HostileEntriesAreRefused)
{
    ScratchDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    write_text(outside / "victim", "original");

    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool tar;
    };
    const std::vector<Case> cases = {
        {"absolute path", {file_entry((outside / "evil").string(), "x")}, true},
        {"dot-dot path", {file_entry("../outside/evil", "x")}, true},
        {"dot-dot inside path", {file_entry("a/../../outside/evil", "x")}, false},
        {"dot-dot overwrite", {file_entry("../outside/victim", "changed")}, true},
        {"absolute symlink", {symlink_entry("link", outside.string())}, true},
        {"escaping symlink", {symlink_entry("a/link", "../../outside")}, false},
        {"write through symlink", {symlink_entry("link", "."), file_entry("link/evil", "x")}, true},
        {"write through symlink to outside",
         {symlink_entry("link", (outside).string()), file_entry("link/evil", "x")},
         true},
        {"absolute hard link", {hardlink_entry("grab", (outside / "victim").string())}, true},
        {"escaping hard link", {hardlink_entry("grab", "../outside/victim")}, true},
        {"character device", {Entry{"dev", AE_IFCHR, {}, 0644, {}, {}}}, true},
        {"fifo", {Entry{"pipe", AE_IFIFO, {}, 0644, {}, {}}}, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own target and archive, so leftovers from one case cannot affect the
        // next.
        const fs::path target = dir / ("out" + std::to_string(index));
        const fs::path archive = dir / ("a" + std::to_string(index++) + (c.tar ? ".tar" : ".zip"));
        fs::create_directories(target);
        // A harmless file comes first, so the refusal must hold even after part of the archive was
        // accepted.
        std::vector<Entry> entries = {file_entry("ok.txt", "fine")};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        write_archive(archive, entries, c.tar);

        EXPECT_THROW(unpack_release_archive(archive, target), std::runtime_error);
        // Nothing named evil may appear outside the target or beside it, the victim must keep its
        // text, and no refused entry may be left in the target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "evil")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "evil")));
        EXPECT_EQ(read_text(outside / "victim"), "original");
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "grab")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dev")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "pipe")));
    }
}

TEST(ReleaseArchive, MissingOrUnreadableArchiveFails)
{
    ScratchDir dir;
    try {
        unpack_release_archive(dir / "none.zip", dir.path());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to open archive file");
    }
    // 5,000 bytes of one repeated byte form no valid archive; any runtime_error is accepted.
    write_text(dir / "junk.zip", std::string(5000, '\x17'));
    EXPECT_THROW(unpack_release_archive(dir / "junk.zip", dir.path()), std::runtime_error);
}

// A small release that unpacks to more than the temporary folder holds: the
// error names the file it was writing and the system's reason.
TEST(ReleaseArchive, AFullDiskNamesTheFileBeingWritten)
{
    ScratchDir dir;
    const fs::path target = dir / "out";
    fs::create_directories(target);
    // 256 KiB of content cannot fit the 64 KiB tmpfs mounted over the target.
    write_archive(dir / "r.zip", {file_entry("linux/client", std::string(256 * 1024, 'x'), 0755)});
    // The helper returns an empty string on success, a text starting with "skip: " when the mount
    // is not allowed, and otherwise a description of what went wrong.
    const std::string result = run_with_private_mounts([&] {
        if (!mount_small_tmpfs(target, 64 * 1024))
            return std::string("skip: tmpfs refused");
        try {
            unpack_release_archive(dir / "r.zip", target);
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            if (message.find(quoted_path(target / "linux/client")) != std::string::npos &&
                message.find("No space left on device") != std::string::npos)
                return std::string();
            return "message: " + message;
        }
        return std::string("no error");
    });
    // rfind from position 0 tests whether the result starts with "skip: ".
    if (result.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
