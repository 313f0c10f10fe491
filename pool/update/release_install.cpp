#include "pool/update/release_install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "pool/update/folder_entries.h"
#include "pool/update/release_archive.h"
#include "runtime/message_text.h"

namespace pool {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const fs::path& path)
{
    throw fs::filesystem_error("install", path, std::error_code(error, std::generic_category()));
}

bool starts_with(const std::string& name, const char* prefix)
{
    return name.rfind(prefix, 0) == 0;
}

bool is_temporary_name(const std::string& name)
{
    return starts_with(name, install_temporary_prefix);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports a failed close, which on some file systems is
    // where a write error shows.
    int close()
    {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

void sync_folder(const fs::path& folder)
{
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        // A folder that cannot be flushed (some file systems refuse) still
        // holds its names; only a power cut could lose them.
        if (errno != EINVAL && errno != EROFS && errno != EBADF)
            fail(errno, folder);
    }
}

// The temporary names of copies of old folders on their way into a backup:
// until the copy is whole and renamed, what lies there is no backup.
constexpr const char* copy_temporary_prefix = ".autoupdate_tmp_copy_";

// A fresh temporary name in folder, for an entry that will replace `target`.
// Creates an empty file there and returns its descriptor.
int create_temporary(const fs::path& folder, const fs::path& target, fs::path& name,
                     const char* prefix = install_temporary_prefix)
{
    std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        fail(errno, target);
    name = pattern;
    return fd;
}

// Writes a whole copy of `from` (a file or a link) under a temporary name in
// `folder`, flushed, with from's permissions; returns that name. Errors name
// `target`, the name the copy is meant for.
fs::path write_whole_copy(const fs::path& from, const fs::path& folder, const fs::path& target)
{
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0)
        fail(errno, from);
    fs::path temporary;
    if (S_ISLNK(info.st_mode)) {
        // The name is taken by a file first, then by the link.
        ::close(create_temporary(folder, target, temporary));
        const fs::path link_target = fs::read_symlink(from);
        if (::unlink(temporary.c_str()) != 0 || ::symlink(link_target.c_str(), temporary.c_str()) != 0)
            fail(errno, target);
        return temporary;
    }
    if (!S_ISREG(info.st_mode))
        fail(EINVAL, from);

    Descriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0)
        fail(errno, from);
    Descriptor out(create_temporary(folder, target, temporary));
    const auto failed = [&](int error, const fs::path& path) {
        ::unlink(temporary.c_str());
        fail(error, path);
    };
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failed(errno, from);
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buffer.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                failed(errno, target);
            done += put;
        }
    }
    if (::fchmod(out.get(), info.st_mode & 07777) != 0 || ::fsync(out.get()) != 0 || out.close() != 0)
        failed(errno, target);
    return temporary;
}

// Whether linkat's error means this file system (or this pair of them) does
// not make the link, so a copy has to do.
bool link_refused(int error)
{
    return error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP ||
           error == ENOSYS;
}

// Renames to a name nobody holds; where the file system cannot promise not
// to replace, the name was checked free by the caller's exclusive folder.
// Leaves `from` in place on failure.
void rename_to_free_name(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if ((errno == EINVAL || errno == ENOSYS) && ::rename(from.c_str(), to.c_str()) == 0)
        return;
    fail(errno, to);
}

// As rename_to_free_name, for a file made for `to` alone: removed on failure.
void rename_new_name(const fs::path& from, const fs::path& to)
{
    try {
        rename_to_free_name(from, to);
    } catch (...) {
        ::unlink(from.c_str());
        throw;
    }
}

// A temporary name in folder that nothing holds.
fs::path unused_temporary_name(const fs::path& folder, const fs::path& target,
                               const char* prefix = install_temporary_prefix)
{
    fs::path name;
    ::close(create_temporary(folder, target, name, prefix));
    ::unlink(name.c_str());
    return name;
}

// Gives each of two names the entry the other one had: in one step where the
// file system can, else in renames back to back through a temporary name
// next to `a`, undone when one of them fails. Errors name `target`.
void swap_names(const fs::path& a, const fs::path& b, const fs::path& target)
{
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        fail(errno, target);
    const fs::path aside = unused_temporary_name(a.parent_path(), target);
    if (::rename(b.c_str(), aside.c_str()) != 0)
        fail(errno, target);
    if (::rename(a.c_str(), b.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), b.c_str());
        fail(error, target);
    }
    if (::rename(aside.c_str(), a.c_str()) != 0) {
        const int error = errno;
        ::rename(b.c_str(), a.c_str());
        ::rename(aside.c_str(), b.c_str());
        fail(error, target);
    }
}

// Whether the entry at `path` lies on the file system of the folder `folder`.
bool on_one_file_system(const fs::path& path, const fs::path& folder)
{
    struct stat entry {}, other {};
    if (::lstat(path.c_str(), &entry) != 0)
        fail(errno, path);
    if (::stat(folder.c_str(), &other) != 0)
        fail(errno, folder);
    return entry.st_dev == other.st_dev;
}

// Makes `to` a second name of the whole file `from`: a hard link, or a
// flushed copy where the link is refused. Never replaces anything at `to`.
void keep_as(const fs::path& from, const fs::path& to)
{
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0)
        return;
    if (!link_refused(errno))
        fail(errno, to);
    rename_new_name(write_whole_copy(from, to.parent_path(), to), to);
}

// Creates the backup folder for this install alone: the wanted name when it
// is free, else the first free "<name>_N".
fs::path create_backup_directory(const fs::path& wanted)
{
    for (int n = 1; n <= 9999; ++n) {
        const fs::path candidate = n == 1 ? wanted : fs::path(wanted.string() + "_" + std::to_string(n));
        if (::mkdir(candidate.c_str(), 0755) == 0)
            return candidate;
        if (errno != EEXIST)
            fail(errno, candidate);
    }
    fail(EEXIST, wanted);
}

// A folder named `name` in the folder `parent`, opened without following a
// link; -1 with errno set when there is none.
int open_folder_at(int parent, const char* name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// remove_entry_at by path; returns 0 or the first error.
int remove_path(const fs::path& path)
{
    Descriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() < 0 ? errno : remove_entry_at(folder.get(), path.filename().string());
}

// The entries of a release folder, in a fixed order.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder)
{
    std::vector<fs::directory_entry> entries{fs::directory_iterator(folder), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    return entries;
}

bool is_real_folder(const fs::directory_entry& entry)
{
    return entry.is_directory() && !entry.is_symlink();
}

// What a tree is copied for: a release's new folder, or an old folder's
// copy in the backup, which keeps the folders' permissions and leaves out
// what holds no data to copy (a pipe, a socket, a device).
enum class TreeCopy { release, old_folder };

// Writes the tree below `from` into the empty folder `into`, made for the
// copy alone, and flushes it; errors name the entries' final names below
// `target`.
void copy_tree(const fs::path& from, const fs::path& into, const fs::path& target, TreeCopy kind)
{
    for (const fs::directory_entry& entry : sorted_entries(from)) {
        const fs::path name = entry.path().filename();
        if (is_real_folder(entry)) {
            if (::mkdir((into / name).c_str(), 0755) != 0)
                fail(errno, target / name);
            copy_tree(entry.path(), into / name, target / name, kind);
        } else if (kind == TreeCopy::release || entry.is_regular_file() || entry.is_symlink()) {
            rename_new_name(write_whole_copy(entry.path(), into, target / name), into / name);
        }
    }
    sync_folder(into);
    struct stat info {};
    if (kind == TreeCopy::old_folder && ::stat(from.c_str(), &info) == 0 && ::chmod(into.c_str(), info.st_mode & 07777) != 0)
        fail(errno, target);
}

// One install into a destination folder, with what it changed, so that a
// failure can put the old entries back.
class Installation {
public:
    Installation(fs::path destination, fs::path wanted_backup, const InstallHook& hook)
        : destination_(std::move(destination)), wanted_backup_(std::move(wanted_backup)), hook_(hook)
    {
    }

    const fs::path& backup() const { return backup_; }

    // Installs the release folder `from` into destination / relative, a
    // folder that exists.
    void install_folder(const fs::path& from, const fs::path& relative)
    {
        for (const fs::directory_entry& entry : sorted_entries(from)) {
            const fs::path inner = relative / entry.path().filename();
            if (is_real_folder(entry))
                place_directory(entry.path(), inner);
            else
                place_file(entry.path(), inner);
        }
    }

    void flush()
    {
        for (const fs::path& folder : touched_)
            sync_folder(folder);
    }

    // Removes the old folders whose copies the backup holds, once the
    // install is whole; what cannot go now, the next install removes.
    void remove_discarded() noexcept
    {
        for (const fs::path& old : discarded_)
            remove_path(old);
    }

    // Undoes every change, newest first; returns what could not be undone.
    std::string roll_back()
    {
        std::string left;
        if (!pending_.empty() && remove_path(pending_) != 0)
            left += "; not removed: " + quoted_path(pending_);
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
            try {
                undo(*it);
            } catch (const std::exception& e) {
                left += "; not put back: " + failure_text(e);
            }
        }
        return left;
    }

    bool changed() const { return !changes_.empty(); }

private:
    struct Change {
        enum Kind {
            created_directory,
            added_file,
            replaced_file,
            file_over_folder,  // the old folder lies at `kept`
            folder_over_file,  // a copy of the old file lies at `kept`
        } kind;
        fs::path target;
        fs::path kept;
    };

    void step(InstallStep s, const fs::path& target)
    {
        if (hook_)
            hook_(s, target);
    }

    void place_directory(const fs::path& from, const fs::path& relative)
    {
        const fs::path target = destination_ / relative;
        if (::mkdir(target.c_str(), 0755) == 0) {
            changes_.push_back({Change::created_directory, target, {}});
            touched_.insert(target.parent_path());
            install_folder(from, relative);
            return;
        }
        struct stat info {};
        if (errno != EEXIST || ::lstat(target.c_str(), &info) != 0)
            fail(errno, target);
        if (S_ISDIR(info.st_mode))
            install_folder(from, relative);
        else if (S_ISLNK(info.st_mode))
            fail(ENOTDIR, target);  // the release's files would land where the link leads
        else
            replace_file_with_folder(from, relative);
    }

    void place_file(const fs::path& from, const fs::path& relative)
    {
        const fs::path target = destination_ / relative;
        const fs::path folder = target.parent_path();
        struct stat info {};
        const bool exists = ::lstat(target.c_str(), &info) == 0;
        if (!exists && errno != ENOENT)
            fail(errno, target);
        if (exists && S_ISDIR(info.st_mode)) {
            replace_folder_with_file(from, relative);
            return;
        }

        fs::path kept;
        if (exists) {
            step(InstallStep::keep_old, target);
            kept = backup_path(relative);
            keep_as(target, kept);
            sync_folder(kept.parent_path());
        }
        step(InstallStep::write_new, target);
        pending_ = write_whole_copy(from, folder, target);
        step(InstallStep::replace, target);
        if (::rename(pending_.c_str(), target.c_str()) != 0)
            fail(errno, target);
        pending_.clear();
        changes_.push_back({exists ? Change::replaced_file : Change::added_file, target, kept});
        touched_.insert(folder);
    }

    // The new file waits in the backup folder and trades names with the old
    // folder there, which then takes its name in the backup.
    void replace_folder_with_file(const fs::path& from, const fs::path& relative)
    {
        const fs::path target = destination_ / relative;
        step(InstallStep::keep_old, target);
        const fs::path kept = backup_path(relative);
        if (!on_one_file_system(target, kept.parent_path())) {
            replace_folder_with_file_by_copy(from, target, kept);
            return;
        }
        step(InstallStep::write_new, target);
        pending_ = write_whole_copy(from, kept.parent_path(), target);
        sync_folder(kept.parent_path());
        step(InstallStep::replace, target);
        swap_names(pending_, target, target);
        changes_.push_back({Change::file_over_folder, target, pending_});
        pending_.clear();
        sync_folder(target.parent_path());
        step(InstallStep::put_away_old, target);
        rename_to_free_name(changes_.back().kept, kept);
        changes_.back().kept = kept;
        sync_folder(kept.parent_path());
    }

    // An old folder on another file system than the backup cannot move into
    // it: a whole copy goes there first, then the new file trades names with
    // the old folder in its own folder. The old folder stays under the
    // temporary name until the install is whole (a rollback trades back),
    // and goes then; should the client end first, the next install removes it.
    void replace_folder_with_file_by_copy(const fs::path& from, const fs::path& target, const fs::path& kept)
    {
        const fs::path folder = target.parent_path();
        pending_ = unused_temporary_name(kept.parent_path(), kept, copy_temporary_prefix);
        if (::mkdir(pending_.c_str(), 0755) != 0) {
            const int error = errno;
            pending_.clear();
            fail(error, kept);
        }
        copy_tree(target, pending_, kept, TreeCopy::old_folder);
        rename_to_free_name(pending_, kept);
        pending_.clear();
        sync_folder(kept.parent_path());
        step(InstallStep::write_new, target);
        pending_ = write_whole_copy(from, folder, target);
        step(InstallStep::replace, target);
        swap_names(pending_, target, target);
        changes_.push_back({Change::file_over_folder, target, pending_});
        pending_.clear();
        sync_folder(folder);
        touched_.insert(folder);
        step(InstallStep::put_away_old, target);
        discarded_.push_back(changes_.back().kept);
    }

    // The old file is kept in the backup, the new folder is made whole under
    // a temporary name and trades names with the old file, which then goes.
    void replace_file_with_folder(const fs::path& from, const fs::path& relative)
    {
        const fs::path target = destination_ / relative;
        const fs::path folder = target.parent_path();
        step(InstallStep::keep_old, target);
        const fs::path kept = backup_path(relative);
        keep_as(target, kept);
        sync_folder(kept.parent_path());
        step(InstallStep::write_new, target);
        pending_ = unused_temporary_name(folder, target);
        if (::mkdir(pending_.c_str(), 0755) != 0) {
            const int error = errno;
            pending_.clear();
            fail(error, target);
        }
        copy_tree(from, pending_, target, TreeCopy::release);
        sync_folder(folder);
        step(InstallStep::replace, target);
        swap_names(pending_, target, target);
        // The temporary name now holds the old file, which the backup keeps.
        changes_.push_back({Change::folder_over_file, target, kept});
        sync_folder(folder);
        step(InstallStep::put_away_old, target);
        ::unlink(pending_.c_str());  // what is left, the next install removes
        pending_.clear();
        touched_.insert(folder);
    }

    // backup / relative, with the backup folder and the parents created.
    fs::path backup_path(const fs::path& relative)
    {
        if (backup_.empty())
            backup_ = create_backup_directory(wanted_backup_);
        fs::path folder = backup_;
        for (const fs::path& part : relative.parent_path()) {
            folder /= part;
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
                fail(errno, folder);
        }
        return backup_ / relative;
    }

    // The kept file, back under a temporary name next to the target.
    static fs::path bring_back(const Change& change)
    {
        const fs::path folder = change.target.parent_path();
        const fs::path temporary = unused_temporary_name(folder, change.target);
        if (::linkat(AT_FDCWD, change.kept.c_str(), AT_FDCWD, temporary.c_str(), 0) == 0)
            return temporary;
        if (!link_refused(errno))
            fail(errno, change.target);
        return write_whole_copy(change.kept, folder, change.target);
    }

    static void undo(const Change& change)
    {
        switch (change.kind) {
        case Change::created_directory:
            // A folder the user has put something in stays.
            if (::rmdir(change.target.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
                fail(errno, change.target);
            return;
        case Change::added_file:
            if (::unlink(change.target.c_str()) != 0 && errno != ENOENT)
                fail(errno, change.target);
            return;
        case Change::replaced_file: {
            // Replaces the new file in a single rename.
            const fs::path temporary = bring_back(change);
            if (::rename(temporary.c_str(), change.target.c_str()) != 0) {
                const int error = errno;
                ::unlink(temporary.c_str());
                fail(error, change.target);
            }
            return;
        }
        case Change::file_over_folder:
            swap_names(change.kept, change.target, change.target);
            if (const int error = remove_path(change.kept); error != 0)
                fail(error, change.kept);
            return;
        case Change::folder_over_file: {
            const fs::path temporary = bring_back(change);
            try {
                swap_names(temporary, change.target, change.target);
            } catch (...) {
                ::unlink(temporary.c_str());
                throw;
            }
            if (const int error = remove_path(temporary); error != 0)
                fail(error, temporary);
            return;
        }
        }
    }

    fs::path destination_;
    fs::path wanted_backup_;
    const InstallHook& hook_;
    fs::path backup_;
    fs::path pending_;  // a temporary name not yet renamed
    std::vector<Change> changes_;
    std::set<fs::path> touched_;
    std::vector<fs::path> discarded_;  // old folders, under temporary names
};

// Holds an exclusive lock on a folder, so that two installs into it take
// turns; where the file system has no locks, installs go on without.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_.get() < 0)
            fail(errno, folder);
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

    int folder() const { return fd_.get(); }

private:
    Descriptor fd_;
};

// The folders of the release tree below source, relative to it, after
// checking every entry's name and every link.
std::vector<fs::path> check_release(const fs::path& source)
{
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(source);
        const std::string name = relative.filename().string();
        if (is_temporary_name(name) || (it.depth() == 0 && starts_with(name, install_backup_prefix)))
            throw std::runtime_error("unsafe name in update archive: " + quoted_path(relative));
        if (it->is_symlink() && !is_contained_link(relative, fs::read_symlink(it->path())))
            throw std::runtime_error("unsafe link in update archive: " + quoted_path(relative));
        if (is_real_folder(*it))
            folders.push_back(relative);
    }
    return folders;
}

// Checks the release folder `from` against the open destination folder
// `into` (named `path`): every name the release puts a folder at must be a
// folder, a file, or free, and every folder on the way readable.
void check_destination(const fs::path& from, int into, const fs::path& path)
{
    for (const fs::directory_entry& entry : sorted_entries(from)) {
        const fs::path name = entry.path().filename();
        struct stat info {};
        if (::fstatat(into, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            fail(errno, path / name);
        }
        if (!is_real_folder(entry))
            continue;
        if (S_ISLNK(info.st_mode))
            fail(ENOTDIR, path / name);
        if (!S_ISDIR(info.st_mode))
            continue;  // a file that the new folder replaces
        Descriptor inner(open_folder_at(into, name.c_str()));
        if (inner.get() < 0)
            fail(errno, path / name);
        check_destination(entry.path(), inner.get(), path / name);
    }
}

// Removes the temporary names in an open folder; folders among them only
// where `with_folders` is set.
void remove_temporaries(int folder, bool with_folders)
{
    for (const std::string& name : entry_names(folder)) {
        if (!is_temporary_name(name))
            continue;
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(info.st_mode))
            ::unlinkat(folder, name.c_str(), 0);
        else if (with_folders || starts_with(name, copy_temporary_prefix))
            remove_entry_at(folder, name);
    }
}

// Removes the temporary names in a backup folder and the folders below it;
// temporary folders there may hold an old folder and stay, but for copies
// cut short.
void remove_backup_temporaries(int folder)
{
    remove_temporaries(folder, false);
    for (const std::string& name : entry_names(folder)) {
        if (is_temporary_name(name))
            continue;
        Descriptor inner(open_folder_at(folder, name.c_str()));
        if (inner.get() >= 0)
            remove_backup_temporaries(inner.get());
    }
}

// Removes the temporary names an interrupted install left in the folders this
// release installs into and in the backup folders, walking from the open
// destination folder through folders only, never through a link.
void remove_leftovers(int destination, const std::vector<fs::path>& release_folders)
{
    remove_temporaries(destination, true);
    for (const fs::path& relative : release_folders) {
        int fd = ::dup(destination);
        for (const fs::path& part : relative) {
            const int inner = fd < 0 ? -1 : open_folder_at(fd, part.c_str());
            if (fd >= 0)
                ::close(fd);
            fd = inner;
        }
        Descriptor folder(fd);
        if (folder.get() >= 0)
            remove_temporaries(folder.get(), true);
    }
    for (const std::string& name : entry_names(destination)) {
        if (!starts_with(name, install_backup_prefix))
            continue;
        Descriptor backup(open_folder_at(destination, name.c_str()));
        if (backup.get() >= 0)
            remove_backup_temporaries(backup.get());
    }
}

}  // namespace

fs::path find_os_directory(const fs::path& root)
{
    static const char* const names[] = {"linux", "linux_x64", "linux_amd64"};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory() || it->is_symlink())
            continue;
        const fs::path name = it->path().filename();
        for (const char* os : names)
            if (name == os)
                return it->path();
    }
    return {};
}

std::string backup_directory_name(const std::tm& local_time)
{
    char name[80];
    const size_t length = std::strftime(name, sizeof(name), "autoupdate_backup_%y%m%d%I%M%S", &local_time);
    return std::string(name, length);
}

fs::path install_release_files(const fs::path& source, const fs::path& destination, const fs::path& backup,
                               const InstallHook& hook)
{
    // The whole release is checked before anything is touched, so a refused
    // release leaves the program's folder as it was. The archive's own check
    // holds links inside the unpack folder, which lies above this tree.
    const std::vector<fs::path> folders = check_release(source);

    fs::create_directories(destination);
    FolderLock lock(destination);
    try {
        check_destination(source, lock.folder(), destination);
    } catch (const std::exception& e) {
        throw std::runtime_error(failure_text(e));
    }
    remove_leftovers(lock.folder(), folders);

    Installation installation(destination, backup, hook);
    try {
        installation.install_folder(source, {});
        installation.flush();
    } catch (const std::exception& e) {
        std::string text = failure_text(e);
        const bool changed = installation.changed();
        const std::string left = installation.roll_back();
        if (!left.empty())
            text += left;
        else if (changed)
            text += "; the previous files were put back";
        if (!installation.backup().empty())
            text += "; backup in " + quoted_path(installation.backup());
        throw std::runtime_error(text);
    }
    installation.remove_discarded();
    return installation.backup();
}

}  // namespace pool
