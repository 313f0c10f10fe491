#pragma once

// Scratch directories, archives built with the archive library's writer and
// small shell-script programs for the updater's tests.

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace update_fixtures {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "updater_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

struct Entry {
    std::string name;
    unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
    std::string content;
    unsigned mode = 0644;
    std::string symlink;   // target of an AE_IFLNK entry
    std::string hardlink;  // a hard link to this earlier entry
};

inline Entry file_entry(std::string name, std::string content, unsigned mode = 0644)
{
    return Entry{std::move(name), AE_IFREG, std::move(content), mode, {}, {}};
}
inline Entry dir_entry(std::string name) { return Entry{std::move(name), AE_IFDIR, {}, 0755, {}, {}}; }
inline Entry symlink_entry(std::string name, std::string target)
{
    return Entry{std::move(name), AE_IFLNK, {}, 0777, std::move(target), {}};
}
inline Entry hardlink_entry(std::string name, std::string target)
{
    return Entry{std::move(name), AE_IFREG, {}, 0644, {}, std::move(target)};
}

// Writes the entries as a zip archive or, with tar set, as a POSIX tar.
inline void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool tar = false)
{
    fs::create_directories(path.parent_path());
    struct archive* a = archive_write_new();
    if (tar)
        archive_write_set_format_pax_restricted(a);
    else
        archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot create test archive");
    for (const Entry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (!e.symlink.empty())
            archive_entry_set_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty())
            archive_entry_set_hardlink(entry, e.hardlink.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error(std::string("test archive: ") + archive_error_string(a));
        if (!e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

inline void write_text(const fs::path& path, const std::string& text, unsigned mode = 0644)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Self-test status of a release that never ends its self-tests.
inline constexpr int self_test_hangs = -1;

// A program that ends with status 0 only when its one argument is
// "--internal-tests" and self_test_status is 0; with self_test_hangs its
// self-tests sleep for ten minutes.
inline std::string program_script(int self_test_status, const std::string& version)
{
    const std::string self_test =
        self_test_status == self_test_hangs ? "exec sleep 600" : "exit " + std::to_string(self_test_status);
    return "#!/bin/sh\n# version " + version + "\n[ \"$#\" = 1 ] && [ \"$1\" = --internal-tests ] && " + self_test +
           "\nexit 99\n";
}

// A release archive as published: the program and a data file below
// "<top>/linux_x64", and a file for another system.
inline void write_release(const fs::path& path, const std::string& program_name, int self_test_status,
                          const std::string& version = "2")
{
    write_archive(path, {
                            dir_entry("release/"),
                            dir_entry("release/linux_x64/"),
                            file_entry("release/linux_x64/" + program_name, program_script(self_test_status, version), 0755),
                            file_entry("release/linux_x64/data/words.txt", "words " + version),
                            file_entry("release/windows/" + program_name + ".exe", "MZ"),
                        });
}

// What a tree holds: each relative path with the content of its file, the
// target of its link ("-> target") or "/" for a folder. Folders whose names
// start with one of `skipped` are left out.
inline std::map<std::string, std::string> tree_of(const fs::path& root, const std::vector<std::string>& skipped = {})
{
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        bool skip = false;
        for (const std::string& prefix : skipped)
            skip = skip || it->path().filename().string().rfind(prefix, 0) == 0;
        if (skip) {
            if (it->is_directory() && !it->is_symlink())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            tree[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[name] = "/";
        else if (!it->is_regular_file())
            tree[name] = "|";  // a pipe, a socket or a device: nothing to read
        else
            tree[name] = read_text(it->path());
    }
    return tree;
}

// Runs `body` in a forked child process and returns what it returned (by
// convention, the failures it found; empty when none). A child that ends
// abnormally adds a note of it.
inline std::string run_in_child(const std::function<std::string()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return "pipe: " + std::string(std::strerror(errno));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::string("exception: ") + e.what();
        }
        for (size_t done = 0; done < result.size();) {
            const ssize_t put = ::write(channel[1], result.data() + done, result.size() - done);
            if (put <= 0)
                break;
            done += size_t(put);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof(buffer))) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        result.append(buffer, size_t(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result += "the child ended abnormally";
    return result;
}

// Runs `body` in a child process with a user and mount namespace of its own,
// where it may mount small file systems (tmpfs) that vanish with it. Returns
// what body returned (by convention, the failures it found; empty when none),
// or "skip: " and the reason when the system refuses the namespace.
inline std::string run_with_private_mounts(const std::function<std::string()>& body)
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    return run_in_child([&]() -> std::string {
        const auto map = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.flush();
            return bool(out);
        };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return "skip: no private mount namespace here (" + std::string(std::strerror(errno)) + ")";
        if (!map("/proc/self/setgroups", "deny") || !map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "skip: cannot map the user into the namespace";
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "skip: cannot make the mounts private (" + std::string(std::strerror(errno)) + ")";
        return body();
    });
}

// Mounts a tmpfs of `bytes` on the existing folder (in a private mount
// namespace); false when refused.
inline bool mount_small_tmpfs(const fs::path& folder, size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace update_fixtures
