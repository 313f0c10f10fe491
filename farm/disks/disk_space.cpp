/*
 * Gives the farm its one system probe: a directory's path is resolved through the symbolic links
 * that name it, then the file system under it is asked for its free bytes and, through stat, its
 * device number, so that callers can group directories by device.
 */
#include "farm/disks/disk_space.h"

#include <sys/stat.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace {

class SystemDiskProbe final : public DiskProbe {
public:
    // A relative link target counts from the link's own directory, and a
    // chain of links is followed only so far.
    static DiskSpace measure(fs::path path, std::error_code& ec)
    {
        // After 40 links in a row the walk stops with too_many_symbolic_link_levels instead of
        // looping on a cycle.
        for (int links = 0;; ++links) {
            const fs::file_status status = fs::symlink_status(path, ec);
            if (ec) return {};
            if (!fs::is_symlink(status)) break;
            if (links == 40) {
                ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
                return {};
            }
            const fs::path target = fs::read_symlink(path, ec);
            if (ec) return {};
            path = target.is_absolute() ? target : path.parent_path() / target;
        }
        const fs::space_info space = fs::space(path, ec);
        if (ec) return {};
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            ec = std::error_code(errno, std::generic_category());
            return {};
        }
        // Each failure above leaves `ec` set and returns a zeroed DiskSpace.
        return {space.available, uint64_t(st.st_dev)};
    }

    DiskSpace space(const fs::path& directory, std::error_code& ec) const override
    {
        return measure(directory, ec);
    }
};

}  // namespace

const DiskProbe& system_disk_probe()
{
    static const SystemDiskProbe probe;
    return probe;
}
