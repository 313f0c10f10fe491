#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace pool {

// The first directory below root (walked recursively, links not followed)
// named "linux", "linux_x64" or "linux_amd64"; empty when there is none.
std::filesystem::path find_os_directory(const std::filesystem::path& root);

// Starts the program with the single option "--internal-tests" (argument
// vector, no shell) and waits: true only when it exits with status 0.
bool passes_internal_tests(const std::filesystem::path& program);

// "autoupdate_backup_%y%m%d%I%M%S" of a local time.
std::string backup_directory_name(const std::tm& local_time);

// Copies the tree below source into destination. Directories are created; any
// other entry that already exists in destination is first moved to the same
// relative path below backup; files are copied with their permissions and
// links are copied as links. A link that would point outside destination
// (absolute, or leaving the tree through "..") refuses the whole release
// ("unsafe link in update archive") before anything is moved.
void install_release_files(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const std::filesystem::path& backup);

}  // namespace pool
