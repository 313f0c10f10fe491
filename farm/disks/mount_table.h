#pragma once

// Which file systems lie where: the mounts this process sees, so that the
// scan can tell which disks lie at or below a path it could not walk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct MountedFileSystem {
    std::filesystem::path mount_point;
    uint64_t device = 0;  // as a file's status gives it
    uint64_t id = 0;      // the mount's own number in the table
    uint64_t parent = 0;  // the number of the mount it lies on
    // An overlay's lower and upper folders, as its options name them; empty
    // for one named relative to a folder that cannot be known.
    std::vector<std::filesystem::path> layers;
};

// Stands for every device: an overlay's layer named relative to a folder
// that cannot be known may lie on any.
inline constexpr uint64_t any_device = ~uint64_t{0};

// The mounts listed in a mount table's text (the form of
// /proc/self/mountinfo), in its order; nothing when a line cannot be read.
std::optional<std::vector<MountedFileSystem>> parse_mount_table(const std::string& text);

// The mounts of this process; nothing when the table cannot be read.
std::optional<std::vector<MountedFileSystem>> read_mount_table();

// `path` made absolute, followed one name at a time as the system follows it
// (each link read and followed where it stands, ".." taken after it) for as
// long as the names can be looked at, and the rest appended as written.
std::filesystem::path resolved_as_far_as_possible(const std::filesystem::path& path);

// The devices of the file system that holds `path` (the one on top at the
// deepest mount point that is a prefix of it) and of every file system
// mounted at or below it.
// `path` is taken as resolved_as_far_as_possible gives it.
std::set<uint64_t> devices_at_or_below(const std::filesystem::path& path,
                                       const std::vector<MountedFileSystem>& mounts);

// For each overlay, by its device, the devices its layers lie on (any_device
// for a layer named relatively): the overlay shows their files on devices of
// its own. Layers that cannot be looked at (those of a container's own root,
// say) are left out.
std::map<uint64_t, std::set<uint64_t>> overlay_layer_devices(const std::vector<MountedFileSystem>& mounts);
