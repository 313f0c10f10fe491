#include "farm/disks/name_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "runtime/direct_file.h"
#include "runtime/message_text.h"
#include "runtime/random_engine.h"
#include "runtime/regular_file.h"

namespace fs = std::filesystem;

namespace {

// How a file system says that it does not offer a call at all (FUSE file
// systems, some network shares), rather than refusing this one use of it.
bool call_not_offered(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

constexpr std::string_view aside_ending = ".removing";
constexpr size_t aside_digits = 16;
// The longest name a file system takes (NAME_MAX), and so the longest name
// that a private name can carry whole: a file left under its private name
// goes back under the name that private name spells.
constexpr size_t longest_name = 255;
constexpr size_t longest_carried_name = longest_name - 2 - aside_digits - aside_ending.size();

// A name in the same directory that no one else can guess: a dot, the old
// name, a dot, 16 random lower-case hexadecimal digits and ".removing"; a
// name too long to be carried whole is left out.
std::string private_name(const std::string& name)
{
    uint64_t value = 0;
    if (openssl_random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        value = thread_random_engine()();
    char digits[aside_digits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    const std::string carried = name.size() <= longest_carried_name ? "." + name : "";
    return carried + "." + digits + std::string(aside_ending);
}

bool names_file(int directory, const std::string& name, const FileIdentity& id)
{
    struct stat st {};
    return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)} == id;
}

// Opens the regular file under `name`, never through a link, to take its
// lock: for writing where it may be written, else for reading. An empty
// handle with errno set when it cannot be opened.
runtime::FileHandle open_to_lock(int directory, const std::string& name)
{
    int fd = runtime::open_regular_file(directory, name.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = runtime::open_regular_file(directory, name.c_str(), O_RDONLY | O_NOFOLLOW);
    return runtime::FileHandle(fd, name);
}

// Takes the lock of the file open as `fd` without waiting: false when
// someone else holds it. A file open only for reading takes the shared
// form, which a removal's lock refuses all the same.
bool lock_without_waiting(int fd)
{
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0) throw std::runtime_error(last_error_text());
    int result = 0;
    if ((mode & O_ACCMODE) == O_RDONLY) {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        result = ::fcntl(fd, F_OFD_SETLK, &lock);
    } else {
        result = runtime::lock_open_file(fd);
    }
    if (result == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    throw std::runtime_error(last_error_text());
}

}  // namespace

void rename_without_replacing(int directory, const std::string& from, const std::string& to,
                              const NameMoveSeams& seams, const std::optional<FileIdentity>& linked)
{
    const int renamed = seams.rename_noreplace
                            ? seams.rename_noreplace(directory, from.c_str(), to.c_str())
                            : ::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE);
    if (renamed == 0) return;
    if (const int error = errno; !call_not_offered(error)) throw std::runtime_error(error_text(error));

    // Without the no-replace flag: a second name for the file, which a name
    // already taken refuses, then the old name goes while it still leads to
    // that file. Should it stay (the removal failed, or the client ended in
    // between), the file has its new name all the same.
    if (linked) {
        const int made = seams.link ? seams.link(directory, from.c_str(), to.c_str())
                                    : ::linkat(directory, from.c_str(), directory, to.c_str(), 0);
        if (made == 0) {
            try {
                remove_checked_name(directory, from, *linked, seams, to);
            } catch (const std::runtime_error&) {
                // The old name is a second name of the file, or someone else's.
            }
            return;
        }
        if (const int error = errno; !call_not_offered(error)) throw std::runtime_error(error_text(error));
    }

    // Without hard links either: the plain rename once nothing holds the new
    // name. Only a file made there in the moment between the check and the
    // rename could still be replaced.
    struct stat st {};
    if (::fstatat(directory, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) throw std::runtime_error(error_text(EEXIST));
    if (errno != ENOENT) throw std::runtime_error(last_error_text());
    if (::renameat(directory, from.c_str(), directory, to.c_str()) != 0) throw std::runtime_error(last_error_text());
}

void remove_checked_name(int directory, const fs::path& path, const FileIdentity& id, const NameMoveSeams& seams,
                         const std::string& kept_name)
{
    const std::string name = path.filename().string();
    const std::string aside = private_name(name);
    if (seams.before_removal) seams.before_removal();
    // Whatever the name leads to now moves, whole, to the private name; a
    // second name would leave the old one to be removed by name again.
    rename_without_replacing(directory, name, aside, seams);
    std::string reason = "the file has changed since it was scanned";
    if (names_file(directory, aside, id) && (kept_name.empty() || names_file(directory, kept_name, id))) {
        if (::unlinkat(directory, aside.c_str(), 0) == 0) return;
        reason = last_error_text();
    }
    // Not the file meant, or it could not go: it gets its name back.
    try {
        rename_without_replacing(directory, aside, name, seams);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(reason + "; what stood under the name is kept as " +
                                 quoted_path(path.parent_path() / aside) + ", its name being taken again: " + e.what());
    }
    throw std::runtime_error(reason);
}

std::optional<std::string> name_before_removal(const std::string& name)
{
    const size_t tail = 1 + aside_digits + aside_ending.size();
    if (name.size() < 1 + tail || name.size() > longest_name || name[0] != '.' ||
        !name.ends_with(aside_ending))
        return std::nullopt;
    const size_t dot = name.size() - tail;
    if (name[dot] != '.') return std::nullopt;
    for (size_t i = dot + 1; i < dot + 1 + aside_digits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    std::string original = name.substr(1, dot - 1);
    if (original.empty() || original == "." || original == "..") return std::nullopt;
    return original;
}

PutBack put_back_name(int directory, const std::string& aside, const FileIdentity& id, const NameMoveSeams& seams)
{
    const std::optional<std::string> name = name_before_removal(aside);
    if (!name) throw std::runtime_error("not a name of a file moved aside");
    if (seams.before_put_back) seams.before_put_back();
    const runtime::FileHandle file = open_to_lock(directory, aside);
    if (!file) {
        if (errno == ENOENT) return PutBack::gone;
        if (errno == ELOOP || errno == EINVAL) throw std::runtime_error("the file has changed since it was scanned");
        throw std::runtime_error(runtime::open_regular_file_error(errno));
    }
    struct stat st {};
    if (::fstat(file.descriptor(), &st) != 0) throw std::runtime_error(last_error_text());
    if (FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)} != id)
        throw std::runtime_error("the file has changed since it was scanned");
    if (!lock_without_waiting(file.descriptor())) return PutBack::held;
    // The lock is ours until the file is closed. A removal that held it
    // until a moment ago took the private name with it.
    if (!names_file(directory, aside, id)) {
        struct stat now {};
        if (::fstatat(directory, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return PutBack::gone;
        throw std::runtime_error("the file has changed since it was scanned");
    }
    const auto name_taken = [&] {
        struct stat st {};
        return ::fstatat(directory, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // The name leads to this very file already (a second name made in place
    // of the no-replace rename, whose old name could not go): only the
    // private name is left to go.
    if (names_file(directory, *name, id)) {
        remove_checked_name(directory, aside, id, seams, *name);
        return PutBack::done;
    }
    if (name_taken()) return PutBack::name_taken;
    try {
        rename_without_replacing(directory, aside, *name, seams, id);
    } catch (const std::runtime_error&) {
        // Taken in the moment since the look: the file stays where it is.
        if (name_taken()) return PutBack::name_taken;
        throw;
    }
    return PutBack::done;
}
