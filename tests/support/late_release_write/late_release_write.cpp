// Preloaded into a run of the loopback update test (LD_PRELOAD). Opening a
// downloaded release archive for writing - a file "update.zip" two levels
// below a directory named by 40 hex digits, an info-hash - takes half a
// second, once per file, and says so on standard error. The BitTorrent library
// checks a piece's hash from the blocks it still holds in memory, so the
// torrent counts as complete while the archive is not yet written. The
// library opens its files with open64; the test that preloads this checks the
// line on standard error, so a library that opens them otherwise shows.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

bool is_release_download(const std::string& path)
{
    const std::string name = "/update.zip";
    if (path.size() < name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0)
        return false;
    // <info-hash>/<folder>/update.zip
    const size_t folder = path.rfind('/', path.size() - name.size() - 1);
    if (folder == std::string::npos || folder < 41)
        return false;
    const size_t hash = folder - 40;
    if (path[hash - 1] != '/')
        return false;
    for (size_t i = hash; i < folder; ++i)
        if (std::strchr("0123456789abcdef", path[i]) == nullptr)
            return false;
    return true;
}

void hold_back(const char* path, int flags)
{
    if ((flags & (O_WRONLY | O_RDWR)) == 0 || !is_release_download(path))
        return;
    static std::mutex mutex;
    static std::set<std::string> held;
    {
        std::lock_guard lock(mutex);
        if (!held.insert(path).second)
            return;
    }
    std::fprintf(stderr, "late_release_write: holding back %s\n", path);
    ::usleep(500000);
}

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list arguments)
{
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return has_mode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int open64(const char* path, int flags, ...)
{
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    hold_back(path, flags);
    return next(path, flags, mode);
}

}  // extern "C"
