#include "pool/update/unpacked_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runtime/message_text.h"

namespace pool {
namespace fs = std::filesystem;

namespace {

void keep_first(int& first, int error)
{
    if (first == 0)
        first = error;
}

// The names in an open folder, read through a handle of its own.
std::vector<std::string> entry_names(int folder, int& first_error)
{
    std::vector<std::string> names;
    const int reading = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = reading < 0 ? nullptr : ::fdopendir(reading);
    if (listing == nullptr) {
        keep_first(first_error, errno);
        if (reading >= 0)
            ::close(reading);
        return names;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0)
                keep_first(first_error, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

int remove_folder_at(int parent, const std::string& name, dev_t device);

// Removes every entry of an open folder; the first error met, 0 when all went.
int remove_entries(int folder, dev_t device)
{
    int first = 0;
    for (const std::string& name : entry_names(folder, first)) {
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            continue;
        if (errno == EISDIR)
            keep_first(first, remove_folder_at(folder, name, device));
        else if (errno != ENOENT)
            keep_first(first, errno);
    }
    return first;
}

// Removes the folder `name` of the open folder `parent` with everything in
// it; the first error met, 0 when all went or it was not there.
int remove_folder_at(int parent, const std::string& name, dev_t device)
{
    // A path handle opens the folder whatever its permissions, and never a
    // link.
    const int path_handle = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path_handle < 0)
        return errno == ENOENT ? 0 : errno;
    int first = 0;
    struct stat info {};
    if (::fstat(path_handle, &info) != 0) {
        first = errno;
    } else if (info.st_dev == device) {  // a file system mounted here is not ours to empty
        if ((info.st_mode & S_IRWXU) != S_IRWXU) {
            // A path handle cannot be changed itself; its name below
            // /proc/self/fd leads to exactly this folder. A refusal shows in
            // the removal below.
            const std::string own_name = "/proc/self/fd/" + std::to_string(path_handle);
            ::chmod(own_name.c_str(), (info.st_mode & 07777) | S_IRWXU);
        }
        const int folder = ::openat(path_handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            first = errno;
        } else {
            first = remove_entries(folder, device);
            ::close(folder);
        }
    }
    ::close(path_handle);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        keep_first(first, errno);
    return first;
}

// Opens the save folder, or gives the error (none when it is not there).
int open_save_folder(const fs::path& save_folder, dev_t& device, int& error)
{
    const int folder = ::open(save_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (folder >= 0 && ::fstat(folder, &info) == 0) {
        device = info.st_dev;
        return folder;
    }
    error = errno == ENOENT ? 0 : errno;  // nothing there, nothing left behind
    if (folder >= 0)
        ::close(folder);
    return -1;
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
    dev_t device = 0;
    int error = 0;
    const int folder = open_save_folder(save_folder, device, error);
    if (folder >= 0) {
        error = remove_folder_at(folder, name, device);
        ::close(folder);
    }
    report(save_folder, name, error, log);
}

void remove_unpacked_copies(const fs::path& save_folder, const std::set<std::string>& kept,
                            const std::function<void(const std::string&)>& log)
{
    dev_t device = 0;
    int error = 0;
    const int folder = open_save_folder(save_folder, device, error);
    if (folder < 0)
        return;  // the install that follows reports a save folder it cannot use
    for (const std::string& name : entry_names(folder, error)) {
        struct stat info {};
        if (!is_unpacked_copy_name(name) || kept.count(name) != 0 ||
            ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            continue;
        report(save_folder, name, remove_folder_at(folder, name, device), log);
    }
    ::close(folder);
}

}  // namespace pool
