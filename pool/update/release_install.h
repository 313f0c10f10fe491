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

// Where an install may be stopped or made to fail, for tests: before the entry
// at a target name is kept in the backup, before its replacement is written
// under a temporary name, before that replacement takes the target's name,
// and, where the two were swapped, before the old entry goes on to the backup
// (a folder) or away (a file already kept there).
enum class InstallStep { keep_old, write_new, replace, put_away_old };
using InstallHook = std::function<void(InstallStep step, const std::filesystem::path& target)>;

// Names that an install uses for an entry it has not finished writing, or for
// an old entry on its way to the backup; the next install removes what an
// interrupted one left, except folders in a backup, which may be old ones
// (but for a copy cut short, named with ".autoupdate_tmp_copy_").
inline constexpr const char* install_temporary_prefix = ".autoupdate_tmp_";

// The start of every backup folder's name.
inline constexpr const char* install_backup_prefix = "autoupdate_backup_";

// Installs the tree below source into destination. Folders are created;
// every other entry is written under a temporary name in its target's folder,
// flushed, and renamed over the target, so each name leads to a whole file,
// old or new, at every moment. A target that exists is first kept at the same
// relative path in a backup folder (a hard link, or a copy where the file
// system refuses the link); that folder is `backup` when it is free, else the
// first free "<backup>_2", "<backup>_3", ..., created for this install alone,
// so nothing already in a backup is ever replaced.
//
// Where a folder gives way to a file or a file to a folder, the new entry is
// made whole first (a folder with all the release holds below it) and then
// swapped with the old one in a single exchange of names, or in renames back
// to back where the file system has no exchange; the old folder then moves to
// the backup. Such an old folder must lie on the backup's file system.
//
// Installs into one destination take turns, and each removes the temporary
// names an interrupted one left, walking only the destination's own folders
// and following no link. Returns the backup folder, empty when nothing was
// replaced.
//
// Before anything is touched, the whole release is checked: a link that would
// point outside destination (absolute, or leaving the tree through "..")
// refuses it ("unsafe link in update archive"), and so does an entry named
// like the install's own names, a backup folder at the top or a temporary
// name anywhere ("unsafe name in update archive"), and a release folder whose
// name in destination is a link. Any later failure puts back every entry it
// had replaced and throws std::runtime_error naming the entry, the system's
// error and the backup folder, and every entry it could not put back.
std::filesystem::path install_release_files(const std::filesystem::path& source,
                                            const std::filesystem::path& destination,
                                            const std::filesystem::path& backup, const InstallHook& hook = {});

}  // namespace pool
