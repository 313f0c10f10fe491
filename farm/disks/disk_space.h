#pragma once

// The room a storage directory's file system still offers, and which file
// system that is, so that directories on one disk share one budget.

#include <cstdint>
#include <filesystem>
#include <system_error>

struct DiskSpace {
    uint64_t available = 0;  // bytes the file system still takes
    uint64_t device = 0;     // equal numbers: one file system
};

// Asks the system about a directory's file system; tests pass their own.
class DiskProbe {
public:
    virtual ~DiskProbe() = default;
    // The directory is named by its path after the links that name the
    // directory itself are followed. Sets `ec` when the system cannot tell.
    virtual DiskSpace space(const std::filesystem::path& directory, std::error_code& ec) const = 0;
};

// The real one: the links, then the file system's free space and device.
const DiskProbe& system_disk_probe();
