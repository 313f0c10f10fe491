/*
 * Opens, locks and does positioned vector I/O on one file, trying direct I/O and no-access-time
 * flags first and dropping each one the file system or the permissions refuse. Every system call
 * goes through a FileSystemCalls, whose real form is SystemFileCalls. A DirectFile gets its
 * descriptor once, from open or adopt; both end in finish_open, which locks the file, optionally
 * empties it and reads its size. Afterwards reads, writes, size and trim run under the mutex and
 * keep cached_size_ current. read_vector uses that size to know how many bytes a read must return.
 * FileHandle owns a plain descriptor and its path until it is released.
 */
#include "runtime/direct_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "runtime/message_text.h"

namespace runtime {

namespace {

// How many transfers read_vector and write_vector try before giving up.
constexpr int kAttempts = 10;

}  // namespace

int lock_open_file(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The zeroed l_start and l_len cover the whole file, including any later growth. F_OFD_SETLK
    // fails at once instead of waiting.
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    // A system without locks of open files: the process's lock.
    if (errno != EINVAL) return -1;
    // F_TLOCK also fails at once rather than waiting. Length 0 reaches from the current offset to
    // the end of the file and beyond.
    return ::lockf(fd, F_TLOCK, 0);
}

namespace {

class SystemFileCalls final : public FileSystemCalls {
public:
    int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    int close(int fd) override { return ::close(fd); }
    int lock(int fd) override { return lock_open_file(fd); }
    int file_size(int fd, int64_t& size) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        size = st.st_size;
        return 0;
    }
    ssize_t preadv(int fd, const iovec* entries, int count, off_t offset) override {
        return ::preadv(fd, entries, count, offset);
    }
    ssize_t pwritev(int fd, const iovec* entries, int count, off_t offset) override {
        return ::pwritev(fd, entries, count, offset);
    }
    int ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
    int status_flags(int fd) override { return ::fcntl(fd, F_GETFL); }
    int set_status_flags(int fd, int flags) override { return ::fcntl(fd, F_SETFL, flags); }
    // exchange hands back the old value, so only the first caller across all threads gets true.
    bool claim_direct_mode_warning() override { return !warned_.exchange(true); }

private:
    std::atomic<bool> warned_{false};
};

uint64_t total_length(const iovec* entries, uint64_t count) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) total += entries[i].iov_len;
    return total;
}

// Makes `attempt` (which takes the extra flags and returns a descriptor, or
// -1 with errno set) with direct I/O and without access times, dropping each
// only when the file system or the permissions refuse it. `direct` tells
// whether direct I/O held; `error` is the last failure's errno.
template <typename Attempt>
int with_direct_flags(Attempt attempt, bool& direct, int& error) {
    direct = true;
    // Example: on a file system without direct I/O this call fails with EINVAL, so O_NOATIME is
    // tried next. If the caller does not own the file, that fails with EPERM, and plain flags are
    // tried last.
    int fd = attempt(O_DIRECT | O_NOATIME);
    // On success error becomes 0, which adopt tests to detect failure.
    error = fd < 0 ? errno : 0;
    if (fd < 0 && error == EPERM) {
        fd = attempt(O_DIRECT);
        error = fd < 0 ? errno : 0;
    }
    if (fd < 0 && error == EINVAL) {
        direct = false;
        fd = attempt(O_NOATIME);
        error = fd < 0 ? errno : 0;
        if (fd < 0 && error == EPERM) {
            fd = attempt(0);
            error = fd < 0 ? errno : 0;
        }
    }
    return fd;
}

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept
    : descriptor_(other.release()), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check, reset would close the very descriptor about to be taken over.
    if (this != &other) {
        reset();
        descriptor_ = other.release();
        path_ = std::move(other.path_);
    }
    return *this;
}

FileHandle::~FileHandle() { reset(); }

// Leaving -1 behind means the destructor and reset close nothing.
int FileHandle::release() noexcept { return std::exchange(descriptor_, -1); }

void FileHandle::reset() noexcept {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

FileHandle open_or_create_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec. 0666 is narrowed by the
    // umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        // errno is saved first because building the message may change it.
        const int error = errno;
        throw std::runtime_error("Failed to open or create file " + ::quoted_path(path) + ": " +
                                 error_text(error));
    }
    return FileHandle(fd, path);
}

std::vector<FileHandle> open_or_create_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<FileHandle> files;
    files.reserve(paths.size());
    // If one opening throws, the handles opened so far are closed as the vector is destroyed.
    for (const std::filesystem::path& path : paths) files.push_back(open_or_create_file(path));
    return files;
}

FileSystemCalls& system_file_calls() {
    static SystemFileCalls instance;
    return instance;
}

DirectFile::DirectFile(LogCallback log, FileSystemCalls& calls) : log_(std::move(log)), calls_(&calls) {}

DirectFile::~DirectFile() { close_descriptor(); }

void DirectFile::close_descriptor() {
    if (descriptor_ != -1) calls_->close(descriptor_);
    descriptor_ = -1;
}

std::string DirectFile::quoted_path() const { return ::quoted_path(path_); }

void DirectFile::fail(const char* what, int error) const {
    throw std::runtime_error(std::string(what) + " " + quoted_path() + ": " + error_text(error));
}

void DirectFile::open(const std::filesystem::path& path, bool truncate) {
    // A second open would overwrite the held descriptor, so it throws instead.
    if (descriptor_ != -1) throw std::runtime_error("5C04CF05");
    path_ = path;
    const char* name = path_.c_str();
    const int base = O_RDWR | O_CREAT | O_CLOEXEC;
    bool direct = true;
    int error = 0;
    // name points into path_, which stays unchanged while the lambda runs.
    const int fd = with_direct_flags([&](int extra) { return calls_->open(name, base | extra, 0666); }, direct, error);
    if (fd < 0) fail("Failed to open or create file", error);
    descriptor_ = fd;
    finish_open(direct, truncate);
}

void DirectFile::adopt(FileHandle file, bool truncate) {
    if (descriptor_ != -1) throw std::runtime_error("5C04CF05");
    path_ = file.path();
    const int fd = file.release();
    descriptor_ = fd;
    // The status flags other than the direct-mode ones stay as the owner
    // opened the file, except that writes may block like any file's.
    const int kept = calls_->status_flags(fd);
    int error = kept < 0 ? errno : 0;
    bool direct = true;
    if (kept >= 0) {
        const int base = kept & ~(O_DIRECT | O_NOATIME | O_NONBLOCK);
        // The lambda maps a successful F_SETFL to fd, so with_direct_flags sees a valid
        // descriptor. The result itself is unused; error carries any failure.
        with_direct_flags([&](int extra) { return calls_->set_status_flags(fd, base | extra) == 0 ? fd : -1; },
                          direct, error);
    }
    if (error != 0) {
        // The descriptor was released from the handle and now belongs to this object, so it is
        // closed here.
        close_descriptor();
        fail("Failed to open or create file", error);
    }
    finish_open(direct, truncate);
}

void DirectFile::finish_open(bool direct, bool truncate) {
    const int fd = descriptor_;
    int error = 0;
    // The warning appears once per FileSystemCalls, which for the real calls means once per
    // process, and only when a log callback was given.
    if (!direct && calls_->claim_direct_mode_warning() && log_)
        log_("WARNING: Unable to open file in direct mode, performance will be degraded");

    // Truncation waits until the lock is held, so a file that another process
    // holds locked is never emptied under it.
    if (calls_->lock(fd) != 0) {
        // errno is read before close_descriptor, which may overwrite it.
        error = errno;
        close_descriptor();
        fail("Failed to lock file", error);
    }
    if (truncate && calls_->ftruncate(fd, 0) != 0) {
        error = errno;
        close_descriptor();
        fail("Failed to open or create file", error);
    }
    int64_t size = 0;
    if (calls_->file_size(fd, size) != 0) {
        error = errno;
        close_descriptor();
        fail("Failed to get file size", error);
    }
    cached_size_ = size;
}

void DirectFile::write(uint64_t offset, const void* data, uint64_t size) {
    // iovec has a non-const base, so the cast is needed; pwritev only reads the buffer.
    const iovec entry{const_cast<void*>(data), size};
    write_vector(offset, &entry, 1);
}

uint64_t DirectFile::read(uint64_t offset, void* data, uint64_t size) {
    const iovec entry{data, size};
    return read_vector(offset, &entry, 1);
}

uint64_t DirectFile::read_vector(uint64_t offset, const iovec* entries, uint64_t count) {
    if (descriptor_ == -1) throw std::runtime_error("46621417");
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t total = total_length(entries, count);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // A negative cached size counts as 0.
        const auto known = static_cast<uint64_t>(std::max<int64_t>(cached_size_, 0));
        // Example: with a cached size of 8192, offset 4096 and total 8192, expected is 4096. At
        // offset 12288, expected is 0.
        const uint64_t expected = offset >= known ? 0 : std::min(total, known - offset);
        const ssize_t got = calls_->preadv(descriptor_, entries, static_cast<int>(count), static_cast<off_t>(offset));
        // Only a result exactly up to the known end counts as success. Anything else re-reads the
        // size and tries again.
        if (got >= 0 && static_cast<uint64_t>(got) == expected) return expected;
        if (attempt == kAttempts) break;
        // A short read, an error or an interrupted call: the file may have
        // changed size since it was last looked at.
        int64_t size = 0;
        if (calls_->file_size(descriptor_, size) != 0) fail("Failed to get file size", errno);
        cached_size_ = size;
    }
    throw std::runtime_error("Failed to read file " + quoted_path() + ": read less than expected");
}

void DirectFile::write_vector(uint64_t offset, const iovec* entries, uint64_t count) {
    if (descriptor_ == -1) throw std::runtime_error("D4F635FA");
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t total = total_length(entries, count);
    bool written = false;
    // Short writes and EINTR are retried, each time with the whole vector from the same offset.
    // Any other error throws at once.
    for (int attempt = 1; attempt <= kAttempts && !written; ++attempt) {
        const ssize_t put = calls_->pwritev(descriptor_, entries, static_cast<int>(count), static_cast<off_t>(offset));
        if (put >= 0 && static_cast<uint64_t>(put) == total) {
            written = true;
        } else if (put < 0 && errno != EINTR) {
            fail("Failed to write file", errno);
        }
    }
    if (!written) throw std::runtime_error("Failed to write file " + quoted_path() + ": written less than requested");
    // Writes only ever raise the cached size. A write inside the file leaves it unchanged.
    cached_size_ = std::max<int64_t>(cached_size_, static_cast<int64_t>(offset + total));
}

int64_t DirectFile::size() {
    if (descriptor_ < 0) throw std::runtime_error("300E29A7");
    std::lock_guard<std::mutex> lock(mutex_);
    return cached_size_;
}

void DirectFile::trim(uint64_t size) {
    if (descriptor_ == -1) throw std::runtime_error("2D04BAC9");
    std::lock_guard<std::mutex> lock(mutex_);
    // Sizes above INT64_MAX turn negative in the cast and are refused.
    if (static_cast<int64_t>(size) < 0) throw std::runtime_error("4F478E74");
    // The length must be a multiple of 4096, the same unit direct I/O uses.
    if (size % 4096 != 0) throw std::runtime_error("692523A0");
    if (calls_->ftruncate(descriptor_, static_cast<off_t>(size)) != 0) fail("Failed to trim file", errno);
    cached_size_ = static_cast<int64_t>(size);
}

}  // namespace runtime
