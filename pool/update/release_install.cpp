#include "pool/update/release_install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "pool/update/release_archive.h"
#include "runtime/message_text.h"

namespace pool {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const fs::path& path)
{
    throw fs::filesystem_error("install", path, std::error_code(error, std::generic_category()));
}

bool is_temporary_name(const fs::path& name)
{
    return name.filename().string().rfind(install_temporary_prefix, 0) == 0;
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

// A fresh temporary name in folder, for an entry that will replace `target`.
// Creates an empty file there and returns its descriptor.
int create_temporary(const fs::path& folder, const fs::path& target, fs::path& name)
{
    std::string pattern = (folder / (std::string(install_temporary_prefix) + "XXXXXX")).string();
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

// Renames without replacing; where the file system cannot promise that, the
// name was checked free by the caller's exclusive folder.
void rename_new_name(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if ((errno == EINVAL || errno == ENOSYS) && ::rename(from.c_str(), to.c_str()) == 0)
        return;
    const int error = errno;
    ::unlink(from.c_str());
    fail(error, to);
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

// One install into a destination folder, with what it changed, so that a
// failure can put the old files back.
class Installation {
public:
    Installation(fs::path destination, fs::path wanted_backup, const InstallHook& hook)
        : destination_(std::move(destination)), wanted_backup_(std::move(wanted_backup)), hook_(hook)
    {
    }

    const fs::path& backup() const { return backup_; }

    void place_directory(const fs::path& relative)
    {
        const fs::path target = destination_ / relative;
        if (::mkdir(target.c_str(), 0755) == 0) {
            changes_.push_back({Change::created_directory, target, {}});
            return;
        }
        struct stat info {};
        if (errno == EEXIST && ::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return;
        // A file, or a link that would lead the release's files elsewhere.
        fail(errno == EEXIST ? ENOTDIR : errno, target);
    }

    void place_file(const fs::path& from, const fs::path& relative)
    {
        const fs::path target = destination_ / relative;
        const fs::path folder = target.parent_path();
        struct stat info {};
        const bool exists = ::lstat(target.c_str(), &info) == 0;
        if (!exists && errno != ENOENT)
            fail(errno, target);

        fs::path kept;
        if (exists) {
            step(InstallStep::keep_old, target);
            kept = backup_path(relative);
            if (S_ISDIR(info.st_mode)) {
                // A folder where the release has a file moves aside whole.
                if (::rename(target.c_str(), kept.c_str()) != 0)
                    fail(errno, target);
                changes_.push_back({Change::moved_directory, target, kept});
            } else {
                keep_as(target, kept);
            }
            sync_folder(kept.parent_path());
        }

        step(InstallStep::write_new, target);
        pending_ = write_whole_copy(from, folder, target);
        step(InstallStep::replace, target);
        if (::rename(pending_.c_str(), target.c_str()) != 0)
            fail(errno, target);
        pending_.clear();
        if (!exists)
            changes_.push_back({Change::added_file, target, {}});
        else if (!S_ISDIR(info.st_mode))
            changes_.push_back({Change::replaced_file, target, kept});
        touched_.insert(folder);
    }

    void flush()
    {
        for (const fs::path& folder : touched_)
            sync_folder(folder);
    }

    // Undoes every change, newest first; returns what could not be undone.
    std::string roll_back()
    {
        std::string left;
        if (!pending_.empty())
            ::unlink(pending_.c_str());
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
        enum Kind { created_directory, moved_directory, added_file, replaced_file } kind;
        fs::path target;
        fs::path kept;
    };

    void step(InstallStep s, const fs::path& target)
    {
        if (hook_)
            hook_(s, target);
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

    static void undo(const Change& change)
    {
        switch (change.kind) {
        case Change::created_directory:
            ::rmdir(change.target.c_str());  // only when the user put nothing there
            return;
        case Change::added_file:
            if (::unlink(change.target.c_str()) != 0 && errno != ENOENT)
                fail(errno, change.target);
            return;
        case Change::moved_directory:
            if (::unlink(change.target.c_str()) != 0 && errno != ENOENT)
                fail(errno, change.target);
            if (::rename(change.kept.c_str(), change.target.c_str()) != 0)
                fail(errno, change.target);
            return;
        case Change::replaced_file: {
            // The kept file comes back under a temporary name and replaces
            // the new one in a single rename.
            fs::path temporary;
            ::close(create_temporary(change.target.parent_path(), change.target, temporary));
            ::unlink(temporary.c_str());
            if (::linkat(AT_FDCWD, change.kept.c_str(), AT_FDCWD, temporary.c_str(), 0) != 0) {
                if (!link_refused(errno))
                    fail(errno, change.target);
                temporary = write_whole_copy(change.kept, change.target.parent_path(), change.target);
            }
            if (::rename(temporary.c_str(), change.target.c_str()) != 0) {
                const int error = errno;
                ::unlink(temporary.c_str());
                fail(error, change.target);
            }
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

private:
    Descriptor fd_;
};

// Removes the temporary names an interrupted install left in the folders this
// release installs into and in the backup folders.
void remove_leftovers(const fs::path& destination, const std::vector<fs::path>& release_folders)
{
    std::vector<fs::path> folders;
    for (const fs::path& relative : release_folders)
        folders.push_back(destination / relative);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(destination, error)) {
        if (entry.path().filename().string().rfind("autoupdate_backup_", 0) == 0 &&
            entry.is_directory(error) && !entry.is_symlink(error)) {
            folders.push_back(entry.path());
            for (auto it = fs::recursive_directory_iterator(entry.path(), error);
                 it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (it->is_directory(error) && !it->is_symlink(error))
                    folders.push_back(it->path());
            }
        }
    }
    for (const fs::path& folder : folders) {
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (is_temporary_name(entry.path()) && !entry.is_directory(error))
                ::unlink(entry.path().c_str());
        }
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
    // Every link is checked before the first file moves, so a refused
    // release leaves the program's folder as it was. The archive's own check
    // holds links inside the unpack folder, which lies above this tree.
    std::vector<fs::path> folders = {fs::path()};
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(source);
        if (it->is_symlink() && !is_contained_link(relative, fs::read_symlink(it->path())))
            throw std::runtime_error("unsafe link in update archive: " + quoted_path(relative));
        if (it->is_directory() && !it->is_symlink())
            folders.push_back(relative);
        entries.push_back(relative);
    }

    fs::create_directories(destination);
    FolderLock lock(destination);
    remove_leftovers(destination, folders);

    Installation installation(destination, backup, hook);
    try {
        for (const fs::path& relative : entries) {
            if (fs::is_directory(fs::symlink_status(source / relative)))
                installation.place_directory(relative);
            else
                installation.place_file(source / relative, relative);
        }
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
    return installation.backup();
}

}  // namespace pool
