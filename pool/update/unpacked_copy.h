#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace pool {

// A release is unpacked for its self-test into a folder of its save folder
// named by 8 random lower-case hex digits; the copy goes once the install has
// ended, and an install also removes the copies that earlier runs left (a
// client killed during the self-test).

// Whether a name is one an unpacked copy gets: exactly 8 lower-case hex digits.
bool is_unpacked_copy_name(const std::string& name);

// Removes the unpacked copy `name` in save_folder with everything in it,
// through directory handles: no link is followed (a link goes itself), no
// other file system is entered, and each folder is made writable before its
// entries are removed. A copy that cannot be removed in full is reported with
// "WARNING: Failed to remove unpacked update" and the system's error.
void remove_unpacked_copy(const std::filesystem::path& save_folder, const std::string& name,
                          const std::function<void(const std::string&)>& log);

// Removes every unpacked copy in save_folder (folders, not links, whose names
// pass is_unpacked_copy_name) except the names in `kept`: the download's own;
// with `untouched_for`, only copies unchanged for at least that long.
void remove_unpacked_copies(const std::filesystem::path& save_folder, const std::set<std::string>& kept,
                            const std::function<void(const std::string&)>& log,
                            std::optional<std::chrono::seconds> untouched_for = std::nullopt);

// An install's use of its save folder, which other clients installing the
// same release share: each holds a shared lock on the folder for as long as
// it unpacks, tests and installs. The copies that earlier runs left go first
// (remove_unpacked_copies), only while no other install holds the folder;
// where the file system has no locks, only those unchanged for an hour, far
// longer than an install takes.
class SaveFolderUse {
public:
    SaveFolderUse(const std::filesystem::path& save_folder, const std::set<std::string>& kept,
                  const std::function<void(const std::string&)>& log);
    ~SaveFolderUse();
    SaveFolderUse(const SaveFolderUse&) = delete;
    SaveFolderUse& operator=(const SaveFolderUse&) = delete;

private:
    int folder_ = -1;
};

}  // namespace pool
