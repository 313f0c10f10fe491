#include "pool/update/unpacked_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "pool/update/folder_entries.h"
#include "runtime/message_text.h"

namespace pool {
namespace fs = std::filesystem;

namespace {

// Opens the save folder, or gives the error (none when it is not there).
int open_save_folder(const fs::path& save_folder, int& error)
{
    const int folder = ::open(save_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        error = errno == ENOENT ? 0 : errno;  // nothing there, nothing left behind
    return folder;
}

void report(const fs::path& save_folder, const std::string& name, int error,
            const std::function<void(const std::string&)>& log)
{
    if (error != 0)
        log("WARNING: Failed to remove unpacked update " + quoted_path(save_folder / name) + ": " + error_text(error));
}

}  // namespace

bool is_unpacked_copy_name(const std::string& name)
{
    if (name.size() != 8)
        return false;
    for (const char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void remove_unpacked_copy(const fs::path& save_folder, const std::string& name,
                          const std::function<void(const std::string&)>& log)
{
    int error = 0;
    const int folder = open_save_folder(save_folder, error);
    if (folder >= 0) {
        error = remove_entry_at(folder, name);
        ::close(folder);
    }
    report(save_folder, name, error, log);
}

void remove_unpacked_copies(const fs::path& save_folder, const std::set<std::string>& kept,
                            const std::function<void(const std::string&)>& log,
                            std::optional<std::chrono::seconds> untouched_for)
{
    int error = 0;
    const int folder = open_save_folder(save_folder, error);
    if (folder < 0)
        return;  // the install that follows reports a save folder it cannot use
    for (const std::string& name : entry_names(folder)) {
        struct stat info {};
        if (!is_unpacked_copy_name(name) || kept.count(name) != 0 ||
            ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            continue;
        if (untouched_for && ::time(nullptr) - info.st_mtime < untouched_for->count())
            continue;
        report(save_folder, name, remove_entry_at(folder, name), log);
    }
    ::close(folder);
}

SaveFolderUse::SaveFolderUse(const fs::path& save_folder, const std::set<std::string>& kept,
                             const std::function<void(const std::string&)>& log)
{
    int error = 0;
    folder_ = open_save_folder(save_folder, error);
    if (folder_ < 0)
        return;  // the install that follows reports a save folder it cannot use
    int locked = ::flock(folder_, LOCK_EX | LOCK_NB);
    if (locked == 0)
        remove_unpacked_copies(save_folder, kept, log);
    else if (errno != EWOULDBLOCK && errno != EINTR)
        remove_unpacked_copies(save_folder, kept, log, std::chrono::hours(1));
    // Held shared from here on: another install's clean-up passes the folder
    // by, and waits, if it must, only for a clean-up in progress.
    while ((locked = ::flock(folder_, LOCK_SH)) != 0 && errno == EINTR) {
    }
}

SaveFolderUse::~SaveFolderUse()
{
    if (folder_ >= 0)
        ::close(folder_);
}

}  // namespace pool
