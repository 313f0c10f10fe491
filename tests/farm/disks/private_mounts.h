#pragma once

// Test bodies that mount and unmount: each runs in a child process with a
// mount namespace of its own, so the machine's mounts stay as they are.

#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace farm_test {

// What a body returns when the machine refuses it a mount.
inline constexpr int cannot_mount = 77;

// The exit status of a test's child; nothing when it could not do what the
// test asked of this machine, -1 when it did not end by itself.
inline std::optional<int> child_status(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == cannot_mount) return std::nullopt;
    return WEXITSTATUS(status);
}

// Runs `body` in a child process with a mount namespace of its own. Returns
// the child's exit status, or nothing when this machine lets no test mount.
inline std::optional<int> in_own_mount_namespace(const std::function<int()>& body)
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            // Without the right to mount here, a user namespace may still give it.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(cannot_mount);
            const auto put = [](const char* file, const std::string& text) {
                const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
                const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
                if (fd >= 0) ::close(fd);
                return ok;
            };
            put("/proc/self/setgroups", "deny");
            if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                ::_exit(cannot_mount);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(cannot_mount);
        ::_exit(body());
    }
    return child_status(pid);
}

// As above, with `source` bind-mounted on `target` first.
inline std::optional<int> with_bind_mount(const std::filesystem::path& source, const std::filesystem::path& target,
                                          const std::function<int()>& body)
{
    return in_own_mount_namespace([&] {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return cannot_mount;
        return body();
    });
}

// A memory file system of `size` bytes mounted on `target` (read-only with
// MS_RDONLY); false when refused.
inline bool mount_memory_disk(const std::filesystem::path& target, const std::string& size, unsigned long flags = 0)
{
    return ::mount("none", target.c_str(), "tmpfs", flags, ("size=" + size).c_str()) == 0;
}

// Makes this process (a test's child) an unprivileged user, nobody (65534),
// when it runs as root, so that a directory's mode keeps it out as it keeps
// out everyone but root. False when the user cannot be changed here (inside
// a user namespace made for a test run without root).
inline bool become_unprivileged()
{
    if (::geteuid() != 0) return true;
    constexpr uid_t nobody = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0;
}

// Runs `body` in a child process as an unprivileged user. Returns the child's
// exit status, or nothing when this machine lets the test change no user.
inline std::optional<int> as_unprivileged_user(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) ::_exit(become_unprivileged() ? body() : cannot_mount);
    return child_status(pid);
}

// Checks inside such a child, where the test framework's own checks do not
// reach the parent: each failure is printed, and status() is the exit code.
struct ChildChecks {
    bool failed = false;
    void operator()(bool ok, const std::string& what)
    {
        if (ok) return;
        std::fprintf(stderr, "check failed in the child: %s\n", what.c_str());
        failed = true;
    }
    int status() const { return failed ? 1 : 0; }
};

}  // namespace farm_test
