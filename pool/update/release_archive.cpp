#include "pool/update/release_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/message_text.h"

namespace pool {
namespace {

constexpr size_t read_block_size = 10240;

// Times, permissions, ACLs and file flags as stored; never through a link,
// never above the target.
constexpr int extract_options = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL |
                                ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                ARCHIVE_EXTRACT_SECURE_NODOTDOT;

struct ReaderFree {
    void operator()(struct archive* a) const
    {
        archive_read_close(a);
        archive_read_free(a);
    }
};
struct WriterFree {
    void operator()(struct archive* a) const
    {
        archive_write_close(a);
        archive_write_free(a);
    }
};

[[noreturn]] void fail_with(struct archive* a)
{
    const char* text = archive_error_string(a);
    throw std::runtime_error(text != nullptr ? text : "archive error");
}

// A failure to write an entry names the file (below `target`, where its
// name is relative) and the system's error, which the writer's own text
// ("Write failed") may leave out.
[[noreturn]] void fail_writing(struct archive* writer, struct archive_entry* entry,
                               const std::filesystem::path& target)
{
    const char* text = archive_error_string(writer);
    std::string message = text != nullptr ? text : "archive error";
    const char* name = archive_entry_pathname(entry);
    message += ": " + quoted_path(target / (name != nullptr ? name : ""));
    const int error = archive_errno(writer);
    if (error > 0 && message.find(error_text(error)) == std::string::npos)
        message += ": " + error_text(error);
    throw std::runtime_error(message);
}

[[noreturn]] void refuse(const char* what, const char* name)
{
    throw std::runtime_error(std::string(what) + ": " + quoted_path(name != nullptr ? name : ""));
}

// A name relative to the target that stays inside it: not empty, not
// absolute, no ".." component.
bool is_contained_name(const char* name)
{
    if (name == nullptr || *name == '\0' || *name == '/')
        return false;
    for (const auto& part : std::filesystem::path(name))
        if (part == "..")
            return false;
    return true;
}

// Checks one entry and re-roots its name (and a hard link's target) below
// the unpack root; an empty root leaves them relative to the working
// directory.
void place_entry(struct archive_entry* entry, const std::filesystem::path& root)
{
    const std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (!is_contained_name(name.c_str()))
        refuse("unsafe path in update archive", name.c_str());
    const mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (hard == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        refuse("unsupported entry in update archive", name.c_str());
    const char* link_target = archive_entry_symlink(entry);
    if (type == AE_IFLNK && (link_target == nullptr || !is_contained_link(name, link_target)))
        refuse("unsafe link in update archive", name.c_str());
    if (hard != nullptr) {
        if (!is_contained_name(hard))
            refuse("unsafe link in update archive", name.c_str());
        archive_entry_copy_hardlink(entry, (root / hard).c_str());
    }
    archive_entry_copy_pathname(entry, (root / name).c_str());
}

void copy_data(struct archive* reader, struct archive* writer, struct archive_entry* entry,
               const std::filesystem::path& target)
{
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return;
        if (r < ARCHIVE_OK)
            fail_with(reader);
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK)
            fail_writing(writer, entry, target);
    }
}

}  // namespace

bool is_contained_link(const std::filesystem::path& link_name, const std::filesystem::path& link_target)
{
    if (link_target.empty() || link_target.is_absolute())
        return false;
    const std::filesystem::path resolved = (link_name.parent_path() / link_target).lexically_normal();
    return resolved.empty() || *resolved.begin() != "..";
}

namespace {

// Unpacks below root, or below the working directory when root is empty;
// messages name files below target.
void unpack_below(const std::filesystem::path& archive, const std::filesystem::path& root,
                  const std::filesystem::path& target)
{
    std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
    std::unique_ptr<struct archive, WriterFree> writer(archive_write_disk_new());
    if (!reader || !writer)
        throw std::runtime_error("failed to open archive file");
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    archive_write_disk_set_options(writer.get(), extract_options);
    archive_write_disk_set_standard_lookup(writer.get());

    if (archive_read_open_filename(reader.get(), archive.c_str(), read_block_size) != ARCHIVE_OK)
        throw std::runtime_error("failed to open archive file");
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_OK)
            fail_with(reader.get());
        place_entry(entry, root);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_OK)
            fail_writing(writer.get(), entry, target);
        if (archive_entry_size(entry) > 0)
            copy_data(reader.get(), writer.get(), entry, target);
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK)
            fail_writing(writer.get(), entry, target);
    }
    // The writer sets the modes and times of directories when it is closed,
    // still below the same working directory.
}

}  // namespace

void unpack_release_archive(const std::filesystem::path& archive, const std::filesystem::path& target)
{
    // The writer's check that nothing is written through a link starts by
    // opening the working directory, which the client's user may not be
    // allowed to read. The unpacking therefore runs on a thread with a
    // working directory of its own, the target, and names entries relative
    // to it; the process's working directory stays as it is.
    const std::filesystem::path archive_path = std::filesystem::absolute(archive);
    std::exception_ptr failure;
    bool unshared = false;
    std::thread worker([&] {
        try {
            if (::unshare(CLONE_FS) != 0)
                return;  // the system keeps one working directory a process
            unshared = true;
            const int directory = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (directory < 0 || ::fchdir(directory) != 0) {
                const int error = errno;
                if (directory >= 0)
                    ::close(directory);
                throw std::runtime_error("failed to enter " + quoted_path(target.string()) + ": " +
                                         error_text(error));
            }
            ::close(directory);
            unpack_below(archive_path, {}, target);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
    if (unshared)
        return;
    // Links in the target's own path would trip the check that nothing is
    // written through a link.
    unpack_below(archive_path, std::filesystem::canonical(target), target);
}

}  // namespace pool
