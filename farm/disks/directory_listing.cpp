/*
 * Lists a directory's entries through open, fdopendir and readdir behind the DirectoryLister
 * interface. Each entry carries its full path and the type readdir reported, and "." and ".." are
 * left out.
 */
#include "farm/disks/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace fs = std::filesystem;

namespace {

fs::file_type type_of(unsigned char d_type)
{
    switch (d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_BLK: return fs::file_type::block;
    case DT_CHR: return fs::file_type::character;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    // DT_UNKNOWN and any other value map to none, so none means readdir did not report the type.
    default: return fs::file_type::none;
    }
}

class SystemDirectoryLister final : public DirectoryLister {
public:
    std::vector<Entry> list(const fs::path& directory, std::error_code& ec) const override
    {
        ec.clear();
        // Never blocks on a fifo that took the directory's place.
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            ec.assign(errno, std::generic_category());
            return {};
        }
        // Once fdopendir succeeds, the DIR owns fd and closedir closes it. Only when fdopendir
        // fails is fd closed by hand.
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
        if (!dir) {
            ec.assign(errno, std::generic_category());
            ::close(fd);
            return {};
        }
        std::vector<Entry> entries;
        for (;;) {
            // errno is cleared before each readdir because a null return means either the end or
            // an error, told apart only by errno. An error discards the entries gathered so far.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno == 0) return entries;
                ec.assign(errno, std::generic_category());
                return {};
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            entries.push_back({directory / entry->d_name, type_of(entry->d_type)});
        }
    }
};

}  // namespace

const DirectoryLister& system_directory_lister()
{
    static const SystemDirectoryLister lister;
    return lister;
}
