#pragma once

// Which file systems lie where: the mounts this process sees, so that the
// scan can tell which disks lie at or below a path it could not walk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct MountedFileSystem {
    std::filesystem::path mount_point;
    uint64_t device = 0;  // as a file's status gives it
};

// The mounts listed in a mount table's text (the form of
// /proc/self/mountinfo), in its order; nothing when a line cannot be read.
std::optional<std::vector<MountedFileSystem>> parse_mount_table(const std::string& text);

// The mounts of this process; nothing when the table cannot be read.
std::optional<std::vector<MountedFileSystem>> read_mount_table();

// `path` made absolute and lexically normal, with as much of it as leads
// somewhere resolved to its real location (links followed) and the rest
// appended as written.
std::filesystem::path resolved_as_far_as_possible(const std::filesystem::path& path);

// The devices of the file system that holds `path` (the deepest mount point
// that is a prefix of it) and of every file system mounted at or below it.
// `path` is taken as resolved_as_far_as_possible gives it.
std::set<uint64_t> devices_at_or_below(const std::filesystem::path& path,
                                       const std::vector<MountedFileSystem>& mounts);
