/*
 * Re-opens what a scan recorded and proves it is the same object before anything is changed.
 * open_checked_directory matches a directory's device and inode to the recorded identity and
 * refuses it when it is read-only now. RecheckedFile then opens the name inside that directory
 * without following a link and matches the file too. It holds both descriptors, so later locking,
 * checks and removal act on them. take_file and remove_and_close give up the file descriptor and
 * leave -1, which the destructor skips.
 */
#include "farm/disks/file_recheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "farm/disks/directory_placement.h"
#include "runtime/message_text.h"
#include "runtime/regular_file.h"

namespace fs = std::filesystem;

namespace {

FileIdentity identity_of(const struct stat& st)
{
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Opens a directory (links to it followed) and checks that it is the one
// recorded and that it lies in no read-only directory now. Returns its
// descriptor.
int open_checked_directory(const fs::path& directory, const std::optional<FileIdentity>& recorded,
                           const ReadOnlyReach& readonly_ids, std::span<const DirectorySpec> directories)
{
    // An empty parent path, as a bare file name gives, means the current directory.
    const fs::path name = directory.empty() ? fs::path(".") : directory;
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(last_error_text());
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw std::runtime_error(last_error_text());
        const FileIdentity id = identity_of(st);
        // Without a recorded identity nothing can prove the directory unchanged, so it is refused.
        if (!recorded || id != *recorded) throw std::runtime_error("the directory has changed since it was scanned");
        // Where the opened directory really lies now: its descriptor's name
        // where the system gives one, else the path.
        const fs::path by_descriptor = "/proc/self/fd/" + std::to_string(fd);
        std::error_code ec;
        // Where /proc is available, the descriptor's link gives the directory's current location;
        // otherwise the path as given is used.
        const fs::path real = fs::exists(by_descriptor, ec) ? by_descriptor : name;
        DirectoryPlacement placement(directories);
        const DirectoryPlacement::Place place = placement.of_directory(real);
        if (!place.located) throw std::runtime_error("the directory can no longer be found");
        if (readonly_ids.covers(id) || place.readonly) throw std::runtime_error("the directory is readonly");
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

}  // namespace

RecheckedFile::RecheckedFile(const fs::path& path, const DiskScanState::Recorded& recorded,
                             const ReadOnlyReach& readonly_ids, std::span<const DirectorySpec> directories,
                             int flags)
    : name_(path.filename().string()), id_(recorded.id)
{
    // A path ending in a separator, ".", or ".." leaves no file name to open inside the directory.
    if (name_.empty() || name_ == "." || name_ == "..") throw std::runtime_error("not a file name");
    directory_ = open_checked_directory(path.parent_path(), recorded.directory, readonly_ids, directories);
    try {
        // O_NOFOLLOW makes a link put in the file's place fail to open instead of leading
        // elsewhere.
        file_ = runtime::open_regular_file(directory_, name_.c_str(), flags | O_NOFOLLOW);
        if (file_ < 0) throw std::runtime_error(runtime::open_regular_file_error(errno));
        struct stat st {};
        if (::fstat(file_, &st) != 0) throw std::runtime_error(last_error_text());
        if (identity_of(st) != recorded.id) throw std::runtime_error("the file has changed since it was scanned");
        if (readonly_ids.covers(recorded.id)) throw std::runtime_error("the file is readonly");
    } catch (...) {
        // The destructor does not run for a throwing constructor, so both descriptors are closed
        // here.
        if (file_ >= 0) ::close(file_);
        ::close(directory_);
        throw;
    }
}

RecheckedFile::~RecheckedFile()
{
    if (file_ >= 0) ::close(file_);
    if (directory_ >= 0) ::close(directory_);
}

void RecheckedFile::require_unchanged() const
{
    struct stat st {};
    // The name is looked up again through the held directory, which catches a rename or
    // replacement made since the check.
    if (::fstatat(directory_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error(last_error_text());
    if (!S_ISREG(st.st_mode) || identity_of(st) != id_)
        throw std::runtime_error("the file has changed since it was scanned");
}

void RecheckedFile::lock(const fs::path& path) const
{
    lock_file_of(file_, path);
}

void RecheckedFile::remove_and_close(const fs::path& path, const NameMoveSeams& seams, const std::string& kept_name)
{
    try {
        // The file is closed on both paths and only after the removal attempt, so its lock holds
        // until the name is gone or the removal has failed.
        remove_checked_name(directory_, path, id_, seams, kept_name);
    } catch (...) {
        ::close(std::exchange(file_, -1));
        throw;
    }
    ::close(std::exchange(file_, -1));
}

void lock_file_of(int fd, const fs::path& path)
{
    if (runtime::lock_open_file(fd) == 0) return;
    // errno is saved before the message is built, since that work may overwrite it.
    const int error = errno;
    const std::string text = "Failed to lock file " + quoted_path(path) + ": " + error_text(error);
    // Only these two errors become FileHeldElsewhere; any other becomes a plain runtime_error.
    if (error == EAGAIN || error == EACCES) throw FileHeldElsewhere(text);
    throw std::runtime_error(text);
}

runtime::FileHandle RecheckedFile::take_file(const fs::path& path)
{
    // After this, descriptor() returns -1 and the destructor leaves the file open for its new
    // owner.
    return runtime::FileHandle(std::exchange(file_, -1), path);
}

runtime::FileHandle open_rechecked_directory(const fs::path& directory, const std::optional<FileIdentity>& recorded,
                                             const ReadOnlyReach& readonly_ids,
                                             std::span<const DirectorySpec> directories)
{
    return runtime::FileHandle(open_checked_directory(directory, recorded, readonly_ids, directories), directory);
}
