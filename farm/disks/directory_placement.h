#pragma once

// Where the storage directories really are. A file found through a link may
// lie in another storage directory, or in a read-only one; the device and
// inode of each directory above its real location tell which.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "farm/disks/scan_records.h"
#include "farm/farm_settings.h"

// The identity of what a path names, links followed; false when the system
// cannot tell.
bool identify(const std::filesystem::path& path, FileIdentity& out);

class DirectoryPlacement {
public:
    DirectoryPlacement() = default;
    explicit DirectoryPlacement(std::span<const DirectorySpec> directories);

    struct Place {
        // The storage directory nearest above the real location (the lowest
        // index when one directory is given twice).
        std::optional<uint64_t> home;
        // A read-only storage directory holds the real location.
        bool readonly = false;
        // The real location was found (the path still leads somewhere).
        bool located = true;
    };

    Place of_file(const std::filesystem::path& path);
    // A directory, which holds itself.
    Place of_directory(const std::filesystem::path& path);

private:
    Place walk_up(const std::filesystem::path& real_directory);

    std::map<FileIdentity, std::vector<uint64_t>> roots_;
    std::vector<uint8_t> readonly_;
    std::map<std::filesystem::path, Place> cache_;  // by real directory
};
