#pragma once

#include <filesystem>

namespace pool {

// Unpacks an update archive (any format and compression the archive library
// reads) into the target directory, which must exist. Entry names are taken
// relative to the target; an absolute name, a ".." component, a link whose
// target lies outside the target directory, writing through a link, and
// entries that are neither files, directories nor links are refused. The
// process's working directory is not changed. Throws std::runtime_error:
// "failed to open archive file", or the reader's or writer's error text.
void unpack_release_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

// A symbolic link named link_name (relative to a tree) whose target, read from
// the link's own directory, stays inside that tree: not empty, not absolute,
// and not leaving it through "..".
bool is_contained_link(const std::filesystem::path& link_name, const std::filesystem::path& link_target);

}  // namespace pool
