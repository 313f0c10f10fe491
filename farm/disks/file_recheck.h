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
#include <stdexcept>
#include <string>

#include "farm/disks/name_moves.h"
#include "farm/disks/scan_records.h"
#include "farm/farm_settings.h"
#include "runtime/direct_file.h"

// A file that another process holds locked, or whose name another process
// took over. A plot start that fails so over the files it has just made (the
// other client took them in the moment before they were locked) is tried
// again at the next pass, with no fault noted against the directory.
struct FileHeldElsewhere : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file of ours that another process holds locked when a plot comes to
// reuse it: another client plots with it, likely for hours. No fault of its
// directory, which new plots still pass over for a while, told as what it
// is.
struct FileInUseElsewhere : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes the lock of the file open as `fd`; throws FileHeldElsewhere, or
// std::runtime_error for any other failure, naming `path`.
void lock_file_of(int fd, const std::filesystem::path& path);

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
    // Takes the file's lock (runtime::lock_open_file), which holds until the
    // file is closed or handed on: a stale file of ours is locked before it
    // is looked at, and kept locked until it is removed or reused. Throws
    // FileHeldElsewhere when someone else holds it.
    void lock(const std::filesystem::path& path) const;
    // Removes the name from the directory while it still leads to the
    // checked file (remove_checked_name, with `kept_name` where the name is
    // only a second name of the file), then closes the file: a lock taken on
    // it holds until the name is gone. Throws std::runtime_error with the
    // reason when the name stays.
    void remove_and_close(const std::filesystem::path& path, const NameMoveSeams& seams,
                          const std::string& kept_name = {});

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
