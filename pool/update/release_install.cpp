#include "pool/update/release_install.h"

#include "pool/update/release_archive.h"
#include "runtime/message_text.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace pool {

namespace fs = std::filesystem;

fs::path find_os_directory(const fs::path& root)
{
    static const char* const names[] = {"linux", "linux_x64", "linux_amd64"};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory() || it->is_symlink())
            continue;
        const fs::path name = it->path().filename();
        for (const char* os : names)
            if (name == os)
                return it->path();
    }
    return {};
}

bool passes_internal_tests(const fs::path& program)
{
    std::string path = program.string();
    std::string option = "--internal-tests";
    char* argv[] = {path.data(), option.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string backup_directory_name(const std::tm& local_time)
{
    char name[80];
    const size_t length = std::strftime(name, sizeof(name), "autoupdate_backup_%y%m%d%I%M%S", &local_time);
    return std::string(name, length);
}

void install_release_files(const fs::path& source, const fs::path& destination, const fs::path& backup)
{
    // Every link is checked before the first file moves, so a refused
    // release leaves the program's folder as it was. The archive's own check
    // holds links inside the unpack folder, which lies above this tree.
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() && !is_contained_link(it->path().lexically_relative(source), fs::read_symlink(it->path())))
            throw std::runtime_error("unsafe link in update archive: " +
                                     quoted_path(it->path().lexically_relative(source)));
    }
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(source);
        const fs::path target = destination / relative;
        if (it->is_directory() && !it->is_symlink()) {
            fs::create_directories(target);
            continue;
        }
        if (fs::exists(fs::symlink_status(target))) {
            const fs::path kept = backup / relative;
            fs::create_directories(kept.parent_path());
            fs::rename(target, kept);
        }
        fs::copy(it->path(), target, fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    }
}

}  // namespace pool
