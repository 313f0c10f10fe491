#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace pool {

// The first directory below root (walked recursively, links not followed)
// named "linux", "linux_x64" or "linux_amd64"; empty when there is none.
std::filesystem::path find_os_directory(const std::filesystem::path& root);

// "autoupdate_backup_%y%m%d%I%M%S" of a local time.
std::string backup_directory_name(const std::tm& local_time);

// Where an install may be stopped or made to fail, for tests: before the file
// at a target name is kept in the backup, before its replacement is written
// under a temporary name, and before that temporary name replaces it.
enum class InstallStep { keep_old, write_new, replace };
using InstallHook = std::function<void(InstallStep step, const std::filesystem::path& target)>;

// Names that an install uses for a file it has not finished writing; the
// next install removes what an interrupted one left.
inline constexpr const char* install_temporary_prefix = ".autoupdate_tmp_";

// Installs the tree below source into destination. Directories are created;
// every other entry is written under a temporary name in its target's folder,
// flushed, and renamed over the target, so each name leads to a whole file,
// old or new, at every moment. A target that exists is first kept at the same
// relative path in a backup folder (a hard link, or a copy where the file
// system refuses the link); that folder is `backup` when it is free, else the
// first free "<backup>_2", "<backup>_3", ..., created for this install alone,
// so nothing already in a backup is ever replaced. Installs into one
// destination take turns, and each removes the temporary names an
// interrupted one left. Returns the backup folder, empty when nothing was
// replaced.
//
// A link that would point outside destination (absolute, or leaving the tree
// through "..") refuses the whole release ("unsafe link in update archive")
// before anything is touched. Any other failure puts back every file it had
// replaced and throws std::runtime_error naming the file, the system's error
// and the backup folder.
std::filesystem::path install_release_files(const std::filesystem::path& source,
                                            const std::filesystem::path& destination,
                                            const std::filesystem::path& backup, const InstallHook& hook = {});

}  // namespace pool
