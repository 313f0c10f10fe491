/*
 * Opens a name under a directory descriptor, keeps the descriptor only when fstat shows a regular
 * file, and turns a failed open's errno into message text.
 */
#include "runtime/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/message_text.h"

namespace runtime {

int open_regular_file(int directory_fd, const char* name, int flags)
{
    const int fd = ::openat(directory_fd, name, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the fstat error is saved and put back for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string open_regular_file_error(int error_number)
{
    // O_NOFOLLOW on a link gives ELOOP, which the system words as a loop.
    if (error_number == EINVAL) return "not a regular file";
    if (error_number == ELOOP) return "is a symbolic link";
    return error_text(error_number);
}

}  // namespace runtime
