#pragma once

// How the directory scan reads a directory: all of its entries at once, so
// that the directory is closed again before the walk goes down into it.

#include <filesystem>
#include <system_error>
#include <vector>

// Lists directories for the scan; tests pass their own to make a listing
// fail or to change the tree between a listing and the walk's next step.
class DirectoryLister {
public:
    struct Entry {
        std::filesystem::path path;
        // As the listing tells it without a look at the entry itself; none
        // when it does not tell.
        std::filesystem::file_type type = std::filesystem::file_type::none;
    };

    virtual ~DirectoryLister() = default;
    // Every entry of `directory` but "." and "..", in the system's order.
    // Sets `ec` and gives nothing when the directory cannot be opened or read
    // to its end.
    virtual std::vector<Entry> list(const std::filesystem::path& directory, std::error_code& ec) const = 0;
};

// The real one; it holds one descriptor only while it lists.
const DirectoryLister& system_directory_lister();
