#include "farm/disks/name_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "runtime/message_text.h"
#include "runtime/random_engine.h"

namespace fs = std::filesystem;

namespace {

// How a file system says that it does not offer a call at all (FUSE file
// systems, some network shares), rather than refusing this one use of it.
bool call_not_offered(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// A name in the same directory that no one else can guess: a dot, the old
// name (cut short when long), 16 random hexadecimal digits and ".removing".
std::string private_name(const std::string& name)
{
    uint64_t value = 0;
    if (openssl_random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        value = thread_random_engine()();
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return "." + name.substr(0, 160) + "." + digits + ".removing";
}

bool names_file(int directory, const std::string& name, const FileIdentity& id)
{
    struct stat st {};
    return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)} == id;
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
                remove_checked_name(directory, from, *linked, seams);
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

void remove_checked_name(int directory, const fs::path& path, const FileIdentity& id, const NameMoveSeams& seams)
{
    const std::string name = path.filename().string();
    const std::string aside = private_name(name);
    if (seams.before_removal) seams.before_removal();
    // Whatever the name leads to now moves, whole, to the private name; a
    // second name would leave the old one to be removed by name again.
    rename_without_replacing(directory, name, aside, seams);
    std::string reason = "the file has changed since it was scanned";
    if (names_file(directory, aside, id)) {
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
