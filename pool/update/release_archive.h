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

}  // namespace pool
