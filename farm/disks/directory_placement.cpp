/*
 * Finds which configured storage directory really holds a path, and whether a read-only one does,
 * by comparing device and inode numbers rather than path text. The constructor records each
 * configured directory's identity and read-only flag. of_file and of_directory resolve links with
 * canonical, then walk_up climbs from that real directory to the root. The nearest match becomes
 * home, and any matching read-only directory on the way marks the place read-only. Answers are
 * cached per real directory for the object's lifetime.
 */
#include "farm/disks/directory_placement.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

bool identify(const fs::path& path, FileIdentity& out)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    out = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return true;
}

DirectoryPlacement::DirectoryPlacement(std::span<const DirectorySpec> directories)
{
    for (uint64_t d = 0; d < directories.size(); ++d) {
        readonly_.push_back(directories[d].readonly);
        FileIdentity id;
        // A directory that cannot be identified is never matched; indexes naming the same inode
        // share one list in ascending order, so front() is the lowest.
        if (identify(directories[d].path, id)) roots_[id].push_back(d);
    }
}

DirectoryPlacement::Place DirectoryPlacement::walk_up(const fs::path& real_directory)
{
    if (const auto cached = cache_.find(real_directory); cached != cache_.end()) return cached->second;
    Place place;
    for (fs::path p = real_directory;; p = p.parent_path()) {
        FileIdentity id;
        if (identify(p, id)) {
            if (const auto root = roots_.find(id); root != roots_.end()) {
                if (!place.home) place.home = root->second.front();
                for (const uint64_t d : root->second) place.readonly = place.readonly || readonly_[d] != 0;
            }
        }
        if (p == p.parent_path() || p.empty()) break;
    }
    cache_.emplace(real_directory, place);
    return place;
}

DirectoryPlacement::Place DirectoryPlacement::of_file(const fs::path& path)
{
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return {std::nullopt, false, false};
    return walk_up(real.parent_path());
}

DirectoryPlacement::Place DirectoryPlacement::of_directory(const fs::path& path)
{
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return {std::nullopt, false, false};
    return walk_up(real);
}
