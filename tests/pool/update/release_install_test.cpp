#include "pool/update/release_install.h"

#include <gtest/gtest.h>

#include "tests/pool/update/update_fixtures.h"

namespace {

using namespace update_fixtures;

TEST(ReleaseInstall, FindsTheFirstOsDirectoryAtAnyDepthButNotAFile)
{
    struct Case {
        std::vector<std::string> directories;
        std::vector<std::string> files;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"linux"}, {}, "linux"},
        {{"r/1.2/linux_amd64"}, {}, "r/1.2/linux_amd64"},
        {{"r/windows", "r/linux_x64"}, {"r/linux"}, "r/linux_x64"},
        {{"r/windows"}, {"r/linux", "linux_x64"}, ""},
        {{"r/linuxes", "r/Linux"}, {}, ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        for (const auto& d : c.directories)
            fs::create_directories(dir / d);
        for (const auto& f : c.files)
            write_text(dir / f, "not a directory");
        const fs::path found = pool::find_os_directory(dir.path());
        EXPECT_EQ(found.empty() ? "" : found.lexically_relative(dir.path()).string(), c.expected);
    }
}

TEST(ReleaseInstall, BackupNameUsesTwelveHourClock)
{
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 9;
    EXPECT_EQ(pool::backup_directory_name(t), "autoupdate_backup_240305020709");
}

TEST(ReleaseInstall, ReplacedFilesGoToBackupNewOnesAreJustCopied)
{
    ScratchDir dir;
    const fs::path source = dir / "release/linux";
    const fs::path program = dir / "program";
    const fs::path backup = program / "autoupdate_backup_240305020709";
    write_text(source / "client", "new client", 0755);
    write_text(source / "lib/helper.so", "new helper");
    write_text(source / "added.txt", "added");
    fs::create_directories(source / "empty/dir");
    write_text(program / "client", "old client", 0755);
    write_text(program / "lib/helper.so", "old helper");
    write_text(program / "plots.txt", "user's own file");

    pool::install_release_files(source, program, backup);

    EXPECT_EQ(read_text(program / "client"), "new client");
    EXPECT_NE(fs::status(program / "client").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_text(program / "lib/helper.so"), "new helper");
    EXPECT_EQ(read_text(program / "added.txt"), "added");
    EXPECT_TRUE(fs::is_directory(program / "empty/dir"));
    EXPECT_EQ(read_text(program / "plots.txt"), "user's own file");
    EXPECT_EQ(read_text(backup / "client"), "old client");
    EXPECT_EQ(read_text(backup / "lib/helper.so"), "old helper");
    EXPECT_FALSE(fs::exists(backup / "added.txt"));
    EXPECT_FALSE(fs::exists(backup / "plots.txt"));
}

TEST(ReleaseInstall, LinksThatLeaveTheProgramFolderRefuseTheRelease)
{
    // Links inside the unpack folder but outside the installed one, and
    // absolute links, are refused before any file moves; a link within the
    // installed tree is kept as a link.
    const char* const refused[] = {"../outside", "../../release/secret", "lib/../../outside", "/etc/passwd"};
    for (const char* target : refused) {
        SCOPED_TRACE(target);
        ScratchDir dir;
        const fs::path source = dir / "release/linux";
        const fs::path program = dir / "program";
        write_text(source / "client", "new client", 0755);
        fs::create_symlink(target, source / "escape");
        write_text(program / "client", "old client", 0755);
        EXPECT_THROW(pool::install_release_files(source, program, program / "backup"), std::runtime_error);
        EXPECT_EQ(read_text(program / "client"), "old client");
        EXPECT_FALSE(fs::exists(fs::symlink_status(program / "escape")));
        EXPECT_FALSE(fs::exists(program / "backup"));
    }

    ScratchDir dir;
    const fs::path source = dir / "release/linux";
    const fs::path program = dir / "program";
    write_text(source / "lib/helper.so", "new helper");
    fs::create_symlink("lib/helper.so", source / "helper.so");
    fs::create_directories(source / "bin");
    fs::create_symlink("../lib/helper.so", source / "bin/helper.so");
    fs::create_directories(program);
    pool::install_release_files(source, program, program / "backup");
    EXPECT_EQ(fs::read_symlink(program / "bin/helper.so"), "../lib/helper.so");
    EXPECT_EQ(read_text(program / "helper.so"), "new helper");
}

}  // namespace
