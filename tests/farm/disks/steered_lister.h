#pragma once

// A directory lister for scans in tests: as the system lists, except that
// the directories given fail with their error, and that a step may run right
// after a directory is listed.

#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

#include "farm/disks/directory_listing.h"

namespace farm_test {

class SteeredLister final : public DirectoryLister {
public:
    std::vector<Entry> list(const std::filesystem::path& directory, std::error_code& ec) const override
    {
        if (const auto failure = failing.find(directory); failure != failing.end()) {
            ec.assign(failure->second, std::generic_category());
            return {};
        }
        std::vector<Entry> entries = system_directory_lister().list(directory, ec);
        if (const auto step = after_listing.find(directory); step != after_listing.end()) step->second();
        return entries;
    }

    std::map<std::filesystem::path, int> failing;
    std::map<std::filesystem::path, std::function<void()>> after_listing;
};

}  // namespace farm_test
