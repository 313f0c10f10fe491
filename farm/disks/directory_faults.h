#pragma once

// Storage directories that new plots pass over for a while: one whose disk
// has gone, one that may not be entered, and one where a plot could not be
// started or written.

#include <filesystem>
#include <optional>

// Whether a directory is a mount point by what the system shows: its device
// is not that of its parent. The root directory, its own parent, never is;
// nor is a bind mount within one file system. Nothing when the system cannot
// tell.
std::optional<bool> on_own_device(const std::filesystem::path& directory);
