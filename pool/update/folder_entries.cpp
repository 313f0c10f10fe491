#include "pool/update/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pool {

namespace {

void keep_first(int& first, int error)
{
    if (first == 0)
        first = error;
}

int remove_folder_at(int parent, const std::string& name, dev_t device);

// Removes every entry of an open folder; the first error met, 0 when all went.
int remove_entries(int folder, dev_t device)
{
    int first = 0;
    for (const std::string& name : entry_names(folder, &first)) {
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
    int folder = -1;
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
        folder = ::openat(path_handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            first = errno;
    }
    // One descriptor a level while the folders below go: a deep tree goes
    // as far as the descriptor limit allows.
    ::close(path_handle);
    if (folder >= 0) {
        first = remove_entries(folder, device);
        ::close(folder);
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        keep_first(first, errno);
    return first;
}

}  // namespace

std::vector<std::string> entry_names(int folder, int* first_error)
{
    int ignored = 0;
    int& kept = first_error != nullptr ? *first_error : ignored;
    std::vector<std::string> names;
    const int reading = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = reading < 0 ? nullptr : ::fdopendir(reading);
    if (listing == nullptr) {
        keep_first(kept, errno);
        if (reading >= 0)
            ::close(reading);
        return names;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0)
                keep_first(kept, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

int remove_entry_at(int parent, const std::string& name)
{
    if (::unlinkat(parent, name.c_str(), 0) == 0)
        return 0;
    if (errno == ENOENT)
        return 0;
    if (errno != EISDIR)
        return errno;
    struct stat info {};
    if (::fstat(parent, &info) != 0)
        return errno;
    return remove_folder_at(parent, name, info.st_dev);
}

}  // namespace pool
