#include "pool/update/release_install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "runtime/message_text.h"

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

// An installed release and the next one: files replaced, a file added, a
// link replaced by a link, a folder added, and a file of the user's own.
class ReleaseFiles : public testing::Test {
protected:
    ReleaseFiles()
    {
        write_text(source / "client", "new client", 0755);
        write_text(source / "lib/helper.so", "new helper");
        write_text(source / "added.txt", "added");
        fs::create_directories(source / "empty/dir");
        fs::create_symlink("lib/helper.so", source / "helper.so");
    }

    // A program folder holding the installed release.
    fs::path old_program(const std::string& name) const
    {
        const fs::path program = dir / name;
        write_text(program / "client", "old client", 0755);
        write_text(program / "lib/helper.so", "old helper");
        fs::create_symlink("lib/old.so", program / "helper.so");
        write_text(program / "plots.txt", "user's own file");
        return program;
    }

    static const std::map<std::string, std::string>& old_release()
    {
        static const std::map<std::string, std::string> files = {{"client", "old client"},
                                                                 {"lib", "/"},
                                                                 {"lib/helper.so", "old helper"},
                                                                 {"helper.so", "-> lib/old.so"},
                                                                 {"plots.txt", "user's own file"}};
        return files;
    }
    static const std::map<std::string, std::string>& new_release()
    {
        static const std::map<std::string, std::string> files = {
            {"client", "new client"}, {"lib", "/"},       {"lib/helper.so", "new helper"},
            {"added.txt", "added"},   {"empty", "/"},     {"empty/dir", "/"},
            {"helper.so", "-> lib/helper.so"}, {"plots.txt", "user's own file"}};
        return files;
    }

    // The program folder without its backups and temporary names.
    static std::map<std::string, std::string> installed(const fs::path& program)
    {
        return tree_of(program, {"autoupdate_backup_", pool::install_temporary_prefix});
    }

    // The temporary names an install has left anywhere in the folder,
    // backups included.
    static std::vector<std::string> temporary_names(const fs::path& program)
    {
        std::vector<std::string> names;
        for (const auto& entry : tree_of(program))
            if (fs::path(entry.first).filename().string().rfind(pool::install_temporary_prefix, 0) == 0)
                names.push_back(entry.first);
        return names;
    }

    // How many steps a whole install of this release takes.
    int step_count() const
    {
        int steps = 0;
        const fs::path program = old_program("counted");
        pool::install_release_files(source, program, program / "autoupdate_backup_1",
                                    [&](pool::InstallStep, const fs::path&) { ++steps; });
        return steps;
    }

    ScratchDir dir;
    const fs::path source = dir / "release/linux";
};

TEST_F(ReleaseFiles, ReplacedFilesGoToBackupNewOnesAreJustCopied)
{
    const fs::path program = old_program("program");
    const fs::path backup = program / "autoupdate_backup_240305020709";
    EXPECT_EQ(pool::install_release_files(source, program, backup), backup);

    EXPECT_EQ(installed(program), new_release());
    EXPECT_NE(fs::status(program / "client").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(tree_of(backup), (std::map<std::string, std::string>{{"client", "old client"},
                                                                   {"lib", "/"},
                                                                   {"lib/helper.so", "old helper"},
                                                                   {"helper.so", "-> lib/old.so"}}));
    EXPECT_NE(fs::status(backup / "client").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(temporary_names(program).empty());
}

TEST_F(ReleaseFiles, ABackupIsNeverReplaced)
{
    // Installs in one second, or twelve hours apart, want the same backup
    // name; something of that name that is not a backup is left alone too.
    const fs::path program = old_program("program");
    const fs::path backup = program / "autoupdate_backup_240305020709";
    write_text(fs::path(backup.string() + "_2"), "not a backup");
    ASSERT_EQ(pool::install_release_files(source, program, backup), backup);
    write_text(source / "client", "newer client", 0755);
    const fs::path second = pool::install_release_files(source, program, backup);

    EXPECT_EQ(second, fs::path(backup.string() + "_3"));
    EXPECT_EQ(read_text(backup / "client"), "old client");
    EXPECT_EQ(read_text(fs::path(backup.string() + "_2")), "not a backup");
    EXPECT_EQ(read_text(second / "client"), "new client");
    EXPECT_EQ(read_text(program / "client"), "newer client");
}

// A kill can land between any two steps: every name still leads to a whole
// file, old or new, and the next install completes and removes what the
// killed one left, while each old file stays in a backup.
TEST_F(ReleaseFiles, AKillAtAnyStepLeavesWholeFilesAndTheNextInstallCompletes)
{
    const int steps = step_count();
    ASSERT_GE(steps, 8);
    for (int kill_at = 0; kill_at < steps; ++kill_at) {
        SCOPED_TRACE("killed before step " + std::to_string(kill_at));
        const fs::path program = old_program("killed" + std::to_string(kill_at));
        const fs::path backup = program / "autoupdate_backup_240305020709";
        const pid_t child = ::fork();
        if (child == 0) {
            int step = 0;
            pool::install_release_files(source, program, backup, [&](pool::InstallStep, const fs::path&) {
                if (step++ == kill_at)
                    ::_exit(3);
            });
            ::_exit(4);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

        const std::map<std::string, std::string> left = installed(program);
        EXPECT_EQ(left.count("client"), 1u);
        for (const auto& [name, content] : left) {
            const bool is_old = old_release().count(name) != 0 && old_release().at(name) == content;
            const bool is_new = new_release().count(name) != 0 && new_release().at(name) == content;
            EXPECT_TRUE(is_old || is_new) << name << ": " << content;
        }

        pool::install_release_files(source, program, backup);
        EXPECT_EQ(installed(program), new_release());
        EXPECT_EQ(temporary_names(program), std::vector<std::string>{});
        std::map<std::string, std::string> kept;
        for (const auto& entry : fs::directory_iterator(program))
            if (entry.path().filename().string().rfind("autoupdate_backup_", 0) == 0)
                for (const auto& [name, content] : tree_of(entry.path()))
                    if (old_release().count(name) != 0 && old_release().at(name) == content)
                        kept[name] = content;
        EXPECT_EQ(kept.size(), 4u);  // client, lib, lib/helper.so, helper.so
    }
}

// A failure at any step puts the installed release back, and the message
// names the file, the system's error and the backup.
TEST_F(ReleaseFiles, AFailureAtAnyStepPutsTheOldReleaseBack)
{
    const int steps = step_count();
    for (int fail_at = 0; fail_at < steps; ++fail_at) {
        SCOPED_TRACE("failed at step " + std::to_string(fail_at));
        const fs::path program = old_program("failed" + std::to_string(fail_at));
        const fs::path backup = program / "autoupdate_backup_240305020709";
        int step = 0;
        fs::path failed;
        std::string message;
        try {
            pool::install_release_files(source, program, backup, [&](pool::InstallStep, const fs::path& target) {
                if (step++ == fail_at) {
                    failed = target;
                    throw fs::filesystem_error("write", target, std::make_error_code(std::errc::no_space_on_device));
                }
            });
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message.rfind("No space left on device: " + quoted_path(failed), 0), 0u) << message;
        EXPECT_EQ(tree_of(program, {"autoupdate_backup_"}), old_release());
        EXPECT_EQ(temporary_names(program), std::vector<std::string>{});
        if (fs::exists(backup)) {
            EXPECT_NE(message.find("; backup in " + quoted_path(backup)), std::string::npos) << message;
        }
    }
}

// On real file systems: a program folder too small for the new program, and
// a subfolder on a file system of its own, where a backup cannot be a link.
TEST_F(ReleaseFiles, AFullDiskAndASecondFileSystem)
{
    const fs::path program = dir / "program";
    fs::create_directories(program);
    const std::string result = run_with_private_mounts([&] {
        std::string failures;
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok)
                failures += what + "\n";
        };
        if (!mount_small_tmpfs(program, 192 * 1024))
            return std::string("skip: tmpfs refused");
        fs::create_directories(program / "lib");
        if (!mount_small_tmpfs(program / "lib", 64 * 1024))
            return std::string("skip: tmpfs refused");
        write_text(program / "client", std::string(64 * 1024, 'o'), 0755);
        write_text(program / "lib/helper.so", "old helper");
        const std::map<std::string, std::string> before = tree_of(program);

        write_text(source / "client", std::string(160 * 1024, 'n'), 0755);
        std::string message;
        try {
            pool::install_release_files(source, program, program / "autoupdate_backup_1");
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        check(message.find("No space left on device: " + quoted_path(program / "client")) == 0,
              "full disk message: " + message);
        check(tree_of(program, {"autoupdate_backup_"}) == before, "the full disk left a changed program folder");
        check(temporary_names(program).empty(), "temporary names left after the full disk");

        write_text(source / "client", std::string(64 * 1024, 'n'), 0755);
        const fs::path backup = pool::install_release_files(source, program, program / "autoupdate_backup_1");
        check(read_text(program / "client") == std::string(64 * 1024, 'n'), "new client not installed");
        check(read_text(program / "lib/helper.so") == "new helper", "new helper not installed");
        check(read_text(backup / "client") == std::string(64 * 1024, 'o'), "old client not in the backup");
        check(read_text(backup / "lib/helper.so") == "old helper", "old helper not kept across file systems");
        return failures;
    });
    if (result.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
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
