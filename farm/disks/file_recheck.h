#pragma once

// A file that a scan recorded is deleted or reused only while its path still
// names that very file. The check opens the directory that holds the name and
// then the name inside it, without following a link; both must be what the
// scan walked and found (same device and inode), the file must be a regular
// one, and neither may be read-only, by the scan's walks of the read-only
// directories or by where the directory really lies now. What follows the
// check goes through the directory's handle, not the path.

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "farm/disks/scan_records.h"
#include "farm/farm_settings.h"
#include "runtime/direct_file.h"

class RecheckedFile {
public:
    // Opens and checks; `flags` is O_RDONLY or O_RDWR. Throws
    // std::runtime_error with the reason when the path no longer names the
    // recorded file or the file may not be written.
    RecheckedFile(const std::filesystem::path& path, const DiskScanState::Recorded& recorded,
                  const ReadOnlyReach& readonly_ids, std::span<const DirectorySpec> directories,
                  int flags);
    RecheckedFile(const RecheckedFile&) = delete;
    RecheckedFile& operator=(const RecheckedFile&) = delete;
    ~RecheckedFile();

    int descriptor() const { return file_; }
    // Hands the checked file's descriptor on to the caller, who then owns it.
    runtime::FileHandle take_file(const std::filesystem::path& path);

    // Throws unless the name still leads, without a link, to the recorded file.
    void require_unchanged() const;
    // Removes the name from the directory, then closes the file: a lock
    // taken on it holds until the name is gone. Returns 0 or the system's
    // error number of the removal.
    int remove_and_close();

private:
    int directory_ = -1;
    int file_ = -1;
    std::string name_;
    FileIdentity id_;
};

// Opens a directory that new files are about to be created in: it must still
// be the directory the scan found under its path (`recorded`, none when the
// scan did not find it) and not be read-only now. Throws std::runtime_error
// otherwise. The files are then created through the returned handle.
runtime::FileHandle open_rechecked_directory(const std::filesystem::path& directory,
                                             const std::optional<FileIdentity>& recorded,
                                             const ReadOnlyReach& readonly_ids,
                                             std::span<const DirectorySpec> directories);
