#include "pool/update/release_install.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "runtime/message_text.h"

#include "tests/pool/update/update_fixtures.h"

namespace {

using namespace update_fixtures;

// The message an install fails with; empty when it succeeds.
std::string install_failure(const fs::path& source, const fs::path& program, const fs::path& backup,
                            const pool::InstallHook& hook = {})
{
    try {
        pool::install_release_files(source, program, backup, hook);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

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
// link replaced by a link, a folder added, a file of the user's own, a file
// that replaces a folder holding a file of the user's own, and a folder that
// replaces a file.
class ReleaseFiles : public testing::Test {
protected:
    ReleaseFiles()
    {
        write_text(source / "client", "new client", 0755);
        write_text(source / "lib/helper.so", "new helper");
        write_text(source / "added.txt", "added");
        fs::create_directories(source / "empty/dir");
        fs::create_symlink("lib/helper.so", source / "helper.so");
        write_text(source / "data", "new data file");
        write_text(source / "docs/readme.txt", "new readme");
    }

    // A program folder holding the installed release.
    fs::path old_program(const std::string& name) const
    {
        const fs::path program = dir / name;
        write_text(program / "client", "old client", 0755);
        write_text(program / "lib/helper.so", "old helper");
        fs::create_symlink("lib/old.so", program / "helper.so");
        write_text(program / "plots.txt", "user's own file");
        write_text(program / "data/words.txt", "old words");
        write_text(program / "data/notes.txt", "user's notes");
        write_text(program / "docs", "old docs");
        return program;
    }

    static const std::map<std::string, std::string>& old_release()
    {
        static const std::map<std::string, std::string> files = {{"client", "old client"},
                                                                 {"lib", "/"},
                                                                 {"lib/helper.so", "old helper"},
                                                                 {"helper.so", "-> lib/old.so"},
                                                                 {"plots.txt", "user's own file"},
                                                                 {"data", "/"},
                                                                 {"data/words.txt", "old words"},
                                                                 {"data/notes.txt", "user's notes"},
                                                                 {"docs", "old docs"}};
        return files;
    }
    static const std::map<std::string, std::string>& new_release()
    {
        static const std::map<std::string, std::string> files = {
            {"client", "new client"}, {"lib", "/"},       {"lib/helper.so", "new helper"},
            {"added.txt", "added"},   {"empty", "/"},     {"empty/dir", "/"},
            {"helper.so", "-> lib/helper.so"}, {"plots.txt", "user's own file"},
            {"data", "new data file"}, {"docs", "/"}, {"docs/readme.txt", "new readme"}};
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

    // The entries at and below `name`.
    static std::map<std::string, std::string> subtree(const std::map<std::string, std::string>& tree,
                                                      const std::string& name)
    {
        std::map<std::string, std::string> found;
        for (const auto& [path, content] : tree)
            if (path == name || path.rfind(name + "/", 0) == 0)
                found[path] = content;
        return found;
    }

    // Whether a file named `name` holding `content` lies anywhere in a backup
    // folder, under a temporary name included.
    static bool in_a_backup(const fs::path& program, const std::string& name, const std::string& content)
    {
        for (const auto& entry : fs::directory_iterator(program))
            if (entry.path().filename().string().rfind(pool::install_backup_prefix, 0) == 0)
                for (const auto& [path, text] : tree_of(entry.path()))
                    if (fs::path(path).filename() == name && text == content)
                        return true;
        return false;
    }

    // The entries below the folder `name`, relative to it.
    static std::map<std::string, std::string> subtree_below(const std::map<std::string, std::string>& tree,
                                                            const std::string& name)
    {
        std::map<std::string, std::string> found;
        for (const auto& [path, content] : subtree(tree, name))
            if (path != name)
                found[path.substr(name.size() + 1)] = content;
        return found;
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
                                                                   {"helper.so", "-> lib/old.so"},
                                                                   {"data", "/"},
                                                                   {"data/words.txt", "old words"},
                                                                   {"data/notes.txt", "user's notes"},
                                                                   {"docs", "old docs"}}));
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
// file or folder, old or new, the user's file is at its name or, once the new
// file holds that name, in a backup; the next install completes and removes
// what the killed one left, while each old file stays in a backup.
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
        for (const std::string swapped : {"data", "docs"}) {
            EXPECT_TRUE(subtree(left, swapped) == subtree(old_release(), swapped) ||
                        subtree(left, swapped) == subtree(new_release(), swapped))
                << swapped;
        }
        const bool notes_in_place = left.count("data/notes.txt") == 1;
        EXPECT_TRUE(notes_in_place || (left.count("data") == 1 && left.at("data") == "new data file" &&
                                       in_a_backup(program, "notes.txt", "user's notes")));

        pool::install_release_files(source, program, backup);
        EXPECT_EQ(installed(program), new_release());
        // Only an old folder on its way into a backup keeps its temporary name.
        for (const std::string& name : temporary_names(program)) {
            EXPECT_EQ(name.rfind(pool::install_backup_prefix, 0), 0u) << name;
            EXPECT_EQ(tree_of(program / name), subtree_below(old_release(), "data")) << name;
        }
        EXPECT_TRUE(in_a_backup(program, "notes.txt", "user's notes"));
        std::map<std::string, std::string> kept;
        for (const auto& entry : fs::directory_iterator(program))
            if (entry.path().filename().string().rfind("autoupdate_backup_", 0) == 0)
                for (const auto& [name, content] : tree_of(entry.path()))
                    if (old_release().count(name) != 0 && old_release().at(name) == content)
                        kept[name] = content;
        for (const char* name : {"client", "lib", "lib/helper.so", "helper.so", "docs"})
            EXPECT_EQ(kept.count(name), 1u) << name;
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
        const std::string message =
            install_failure(source, program, backup, [&](pool::InstallStep, const fs::path& target) {
                if (step++ == fail_at) {
                    failed = target;
                    throw fs::filesystem_error("write", target, std::make_error_code(std::errc::no_space_on_device));
                }
            });
        EXPECT_EQ(message.rfind("No space left on device: " + quoted_path(failed), 0), 0u) << message;
        EXPECT_EQ(tree_of(program, {"autoupdate_backup_"}), old_release());
        EXPECT_EQ(temporary_names(program), std::vector<std::string>{});
        if (fs::exists(backup)) {
            EXPECT_NE(message.find("; backup in " + quoted_path(backup)), std::string::npos) << message;
        }
    }
}

// On real file systems: a program folder too small for the new program, for
// a file that replaces a folder of the user's and for a folder that replaces
// a file, and a subfolder on a file system of its own, where a backup cannot
// be a link and an old folder there cannot move into the backup.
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
        write_text(program / "data/notes.txt", "user's notes");
        write_text(program / "docs", "old docs");
        // The old folder, on the second file system, with a pipe and its own
        // permissions.
        write_text(program / "lib/addons/own.txt", "own addon");
        if (::mkfifo((program / "lib/addons/pipe").c_str(), 0600) != 0)
            return std::string("skip: no pipes here");
        fs::permissions(program / "lib/addons", fs::perms(0750));
        write_text(source / "lib/addons", "new addons");
        const std::map<std::string, std::string> before = tree_of(program);

        // Each round has one entry too large for the space left.
        struct Round {
            std::string too_large;
            std::string failed;
        };
        const std::vector<Round> rounds = {
            {"client", "client"}, {"data", "data"}, {"docs/readme.txt", "docs/readme.txt"}};
        for (const Round& round : rounds) {
            write_text(source / "client", std::string(64 * 1024, 'n'), 0755);
            write_text(source / "data", "new data file");
            write_text(source / "docs/readme.txt", "new readme");
            write_text(source / round.too_large, std::string(160 * 1024, 'n'), 0755);
            const std::string message = install_failure(source, program, program / "autoupdate_backup_1");
            check(message.find("No space left on device: " + quoted_path(program / round.failed)) == 0,
                  round.too_large + ": full disk message: " + message);
            check(tree_of(program, {"autoupdate_backup_"}) == before,
                  round.too_large + ": the full disk left a changed program folder");
            check(temporary_names(program).empty(), round.too_large + ": temporary names left after the full disk");
        }

        write_text(source / "client", std::string(64 * 1024, 'n'), 0755);
        write_text(source / "docs/readme.txt", "new readme");
        // A failure after the new file took the old folder's name trades back.
        const std::string message = install_failure(
            source, program, program / "autoupdate_backup_1", [&](pool::InstallStep step, const fs::path& target) {
                if (target == program / "lib/helper.so" && step == pool::InstallStep::write_new)
                    throw fs::filesystem_error("write", target, std::make_error_code(std::errc::io_error));
            });
        check(message.find("Input/output error") == 0, "injected failure message: " + message);
        check(tree_of(program, {"autoupdate_backup_"}) == before, "the failure left a changed program folder");
        check(temporary_names(program).empty(), "temporary names left after the failure");

        // An earlier install killed while it copied an old folder into its
        // backup left the copy cut short; one killed just after moving an old
        // folder there left it whole under a temporary name.
        write_text(program / "autoupdate_backup_0/lib/.autoupdate_tmp_copy_AbC123/part", "cut short");
        write_text(program / "autoupdate_backup_0/lib/.autoupdate_tmp_XyZ789/whole", "old folder");
        const fs::path backup = pool::install_release_files(source, program, program / "autoupdate_backup_1");
        check(!fs::exists(program / "autoupdate_backup_0/lib/.autoupdate_tmp_copy_AbC123"),
              "a copy cut short is left in a backup");
        check(read_text(program / "autoupdate_backup_0/lib/.autoupdate_tmp_XyZ789/whole") == "old folder",
              "an old folder on its way into a backup is removed");
        check(read_text(program / "client") == std::string(64 * 1024, 'n'), "new client not installed");
        check(read_text(program / "lib/helper.so") == "new helper", "new helper not installed");
        check(read_text(program / "data") == "new data file", "new data file not installed");
        check(read_text(program / "docs/readme.txt") == "new readme", "new docs folder not installed");
        check(read_text(backup / "client") == std::string(64 * 1024, 'o'), "old client not in the backup");
        check(read_text(backup / "lib/helper.so") == "old helper", "old helper not kept across file systems");
        check(read_text(backup / "data/notes.txt") == "user's notes", "the user's notes not in the backup");
        check(read_text(backup / "docs") == "old docs", "old docs not in the backup");
        check(read_text(program / "lib/addons") == "new addons", "new addons file not installed");
        check(read_text(backup / "lib/addons/own.txt") == "own addon", "the old addons folder not in the backup");
        check(fs::status(backup / "lib/addons").permissions() == fs::perms(0750),
              "the old addons folder's permissions not kept in the backup");
        check(temporary_names(program) == std::vector<std::string>{"autoupdate_backup_0/lib/.autoupdate_tmp_XyZ789"},
              "temporary names left after the install");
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

// A release folder where the program folder has a link to a folder
// elsewhere is refused before anything is touched: no leftover is removed
// there or here, and no file is replaced.
TEST(ReleaseInstall, AReleaseFolderAtALinkIsRefusedBeforeAnythingIsTouched)
{
    for (const std::string linked : {"data", "lib/plugins"}) {
        SCOPED_TRACE(linked);
        ScratchDir dir;
        const fs::path source = dir / "release/linux";
        const fs::path program = dir / "program";
        const fs::path elsewhere = dir / "elsewhere";
        write_text(source / "client", "new client", 0755);
        write_text(source / linked / "words.txt", "new words");
        write_text(program / "client", "old client", 0755);
        write_text(program / ".autoupdate_tmp_left", "left by an install");
        write_text(elsewhere / "words.txt", "their words");
        write_text(elsewhere / ".autoupdate_tmp_theirs", "not the install's");
        fs::create_directories((program / linked).parent_path());
        fs::create_symlink(fs::relative(elsewhere, (program / linked).parent_path()), program / linked);
        const auto program_before = tree_of(program);
        const auto elsewhere_before = tree_of(elsewhere);

        const std::string message = install_failure(source, program, program / "autoupdate_backup_1");
        EXPECT_EQ(message, "Not a directory: " + quoted_path(program / linked));
        EXPECT_EQ(tree_of(program), program_before);
        EXPECT_EQ(tree_of(elsewhere), elsewhere_before);
    }
}

// Entries named like a backup folder at the top, or like a temporary name at
// any depth, refuse the release before anything is touched; an earlier
// backup stays as it was made.
TEST(ReleaseInstall, EntriesNamedLikeTheInstallsOwnRefuseTheRelease)
{
    struct Case {
        std::string file;  // a file of the release, with its folders
        std::string link;  // or a link of that name, when not empty
        bool refused;
        std::string named;  // the name the refusal shows
    };
    const std::vector<Case> cases = {
        {"autoupdate_backup_OLD/client", "", true, "autoupdate_backup_OLD"},
        {"autoupdate_backup_new", "", true, "autoupdate_backup_new"},
        {".autoupdate_tmp_abcdef", "", true, ".autoupdate_tmp_abcdef"},
        {"lib/.autoupdate_tmp_abcdef", "", true, "lib/.autoupdate_tmp_abcdef"},
        {"lib/.autoupdate_tmp_dir/helper.so", "", true, "lib/.autoupdate_tmp_dir"},
        {".autoupdate_tmp_link", "client", true, ".autoupdate_tmp_link"},
        {"lib/autoupdate_backup_notes.txt", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir dir;
        const fs::path source = dir / "release/linux";
        const fs::path program = dir / "program";
        write_text(source / "client", "new client", 0755);
        if (c.link.empty())
            write_text(source / c.file, "release file");
        else
            fs::create_symlink(c.link, source / c.file);
        write_text(program / "client", "old client", 0755);
        write_text(program / "autoupdate_backup_OLD/client", "kept client", 0755);
        const auto before = tree_of(program);

        const std::string message = install_failure(source, program, program / "autoupdate_backup_NEW");
        if (c.refused) {
            EXPECT_EQ(message, "unsafe name in update archive: " + quoted_path(c.named));
            EXPECT_EQ(tree_of(program), before);
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(read_text(program / c.file), "release file");
            EXPECT_EQ(read_text(program / "autoupdate_backup_OLD/client"), "kept client");
        }
    }
}

// A folder the install added that the rollback cannot remove (the program
// folder has become read-only) is named in the failure.
TEST(ReleaseInstall, AFolderTheRollbackCannotRemoveIsNamed)
{
    ScratchDir dir;
    const fs::path source = dir / "release/linux";
    const fs::path program = dir / "program";
    fs::create_directories(source / "empty");
    write_text(source / "z.txt", "new");
    write_text(program / "client", "old client", 0755);
    const std::string result = run_with_private_mounts([&] {
        std::string refused;
        const std::string message = install_failure(
            source, program, program / "autoupdate_backup_1", [&](pool::InstallStep step, const fs::path& target) {
                if (step != pool::InstallStep::write_new)
                    return;
                if (::mount(program.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    ::mount(nullptr, program.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                    refused = std::strerror(errno);
                throw fs::filesystem_error("write", target, std::make_error_code(std::errc::no_space_on_device));
            });
        if (!refused.empty())
            return "skip: no read-only bind mount here (" + refused + ")";
        if (message.find("not put back: Read-only file system: " + quoted_path(program / "empty")) ==
            std::string::npos)
            return "message does not name the folder: " + message;
        return std::string();
    });
    if (result.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
