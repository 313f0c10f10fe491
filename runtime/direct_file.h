#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

// The operating-system calls behind a DirectFile. The real implementation is
// the default; tests pass a fake to steer open flags, short transfers and
// failures. Failing calls return -1 and leave the error in errno.
class FileSystemCalls {
public:
    virtual ~FileSystemCalls() = default;
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    // Locks the whole open file without waiting (lock_open_file).
    virtual int lock(int fd) = 0;
    virtual int file_size(int fd, int64_t& size) = 0;
    virtual ssize_t preadv(int fd, const iovec* entries, int count, off_t offset) = 0;
    virtual ssize_t pwritev(int fd, const iovec* entries, int count, off_t offset) = 0;
    virtual int ftruncate(int fd, off_t size) = 0;
    // fcntl F_GETFL and F_SETFL: the open file's status flags.
    virtual int status_flags(int fd) = 0;
    virtual int set_status_flags(int fd, int flags) = 0;
    // True for the first caller only: the direct-mode warning is printed once.
    virtual bool claim_direct_mode_warning() = 0;
};

// Takes the write lock of the whole file open as `fd` without waiting; 0, or
// -1 with errno (EAGAIN or EACCES when someone else holds it). The lock
// belongs to the open file itself, not to the process: it holds until the
// last descriptor of that open file is closed, whatever other descriptors of
// the file the process opens and closes meanwhile, and a second opening of
// the file, in this process or another, cannot take it. It conflicts with
// lockf locks of other processes. Without such locks, lockf's is taken.
int lock_open_file(int fd);

// The real calls; its direct-mode warning flag is process-wide.
FileSystemCalls& system_file_calls();

// An open descriptor together with the path that names it in messages. The
// descriptor is closed with the handle unless it was released.
class FileHandle {
public:
    FileHandle() = default;
    FileHandle(int descriptor, std::filesystem::path path) noexcept
        : descriptor_(descriptor), path_(std::move(path)) {}
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle();

    int descriptor() const { return descriptor_; }
    const std::filesystem::path& path() const { return path_; }
    explicit operator bool() const { return descriptor_ >= 0; }
    // Gives the descriptor up to the caller.
    int release() noexcept;
    void reset() noexcept;

private:
    int descriptor_ = -1;
    std::filesystem::path path_;
};

// Opens or creates `path` for reading and writing, following the path as it
// stands: only for files in a directory that the caller alone writes.
// Throws "Failed to open or create file" with the path and the reason.
FileHandle open_or_create_file(const std::filesystem::path& path);
std::vector<FileHandle> open_or_create_files(const std::vector<std::filesystem::path>& paths);

// One open file for positioned I/O that bypasses the page cache where the
// file system allows it. The file is locked (lock_open_file) while it is
// open. Every operation is serialised by the file's mutex. With direct I/O
// callers align buffers, offsets and lengths to 4096 bytes.
class DirectFile {
public:
    using LogCallback = std::function<void(const std::string&)>;

    explicit DirectFile(LogCallback log, FileSystemCalls& calls = system_file_calls());
    DirectFile(const DirectFile&) = delete;
    DirectFile& operator=(const DirectFile&) = delete;
    virtual ~DirectFile();

    // Opens or creates the file, locks it and reads its size. With `truncate`
    // the file is emptied, but only once the lock is held. Called once, before
    // the object is shared.
    void open(const std::filesystem::path& path, bool truncate);
    // The same for a file its owner has already opened for reading and
    // writing (created or checked through a directory handle): the direct-mode
    // flags are set on the descriptor where the file system allows them, then
    // it is locked, emptied with `truncate` and its size read. Messages name
    // the handle's path. The handle's descriptor is closed on failure.
    void adopt(FileHandle file, bool truncate);

    virtual void write(uint64_t offset, const void* data, uint64_t size);
    virtual uint64_t read(uint64_t offset, void* data, uint64_t size);
    virtual void write_vector(uint64_t offset, const iovec* entries, uint64_t count);
    // Bytes read: 0 at or beyond the end, up to the end for a read across it.
    virtual uint64_t read_vector(uint64_t offset, const iovec* entries, uint64_t count);
    virtual int64_t size();
    // Cuts or extends the file to `size`, a multiple of 4096.
    virtual void trim(uint64_t size);

    const std::filesystem::path& path() const { return path_; }

private:
    std::string quoted_path() const;
    [[noreturn]] void fail(const char* what, int error) const;
    void close_descriptor();
    // Locks the newly open descriptor, empties it with `truncate` and reads
    // its size; prints the direct-mode warning when direct I/O was refused.
    void finish_open(bool direct, bool truncate);

    int descriptor_ = -1;
    std::filesystem::path path_;
    int64_t cached_size_ = 0;
    std::mutex mutex_;
    LogCallback log_;
    FileSystemCalls* calls_;
};

}  // namespace runtime
