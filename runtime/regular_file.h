#pragma once

// Opening a file that a storage directory holds. Anything may stand under a
// file's name by the time it is opened (a pipe, a device, a link swapped in),
// so the open never waits and only a regular file is kept.

#include <fcntl.h>

#include <filesystem>
#include <string>

namespace runtime {

// Opens `name` relative to the directory `directory_fd` (AT_FDCWD: the
// working directory) with `flags` (O_RDONLY or O_RDWR, perhaps O_NOFOLLOW)
// plus O_NONBLOCK and O_CLOEXEC. Returns the descriptor, or -1 with errno set;
// something other than a regular file is closed again and gives EINVAL.
int open_regular_file(int directory_fd, const char* name, int flags);

inline int open_regular_file(const std::filesystem::path& path, int flags)
{
    return open_regular_file(AT_FDCWD, path.c_str(), flags);
}

// The text for the error of a failed open_regular_file.
std::string open_regular_file_error(int error_number);

}  // namespace runtime
