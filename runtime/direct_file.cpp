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

constexpr int kAttempts = 10;

class SystemFileCalls final : public FileSystemCalls {
public:
    int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    int close(int fd) override { return ::close(fd); }
    int lockf(int fd, int command, off_t length) override { return ::lockf(fd, command, length); }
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
    bool claim_direct_mode_warning() override { return !warned_.exchange(true); }

private:
    std::atomic<bool> warned_{false};
};

uint64_t total_length(const iovec* entries, uint64_t count) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) total += entries[i].iov_len;
    return total;
}

}  // namespace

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
    if (descriptor_ != -1) throw std::runtime_error("5C04CF05");
    path_ = path;
    const char* name = path_.c_str();
    // Truncation waits until the lock is held, so a file that another process
    // holds locked is never emptied under it.
    const int base = O_RDWR | O_CREAT | O_CLOEXEC;
    bool direct = true;
    int fd = calls_->open(name, base | O_DIRECT | O_NOATIME, 0666);
    int error = fd < 0 ? errno : 0;
    if (fd < 0 && error == EPERM) {
        fd = calls_->open(name, base | O_DIRECT, 0666);
        error = fd < 0 ? errno : 0;
    }
    if (fd < 0 && error == EINVAL) {
        direct = false;
        fd = calls_->open(name, base | O_NOATIME, 0666);
        error = fd < 0 ? errno : 0;
        if (fd < 0 && error == EPERM) {
            fd = calls_->open(name, base, 0666);
            error = fd < 0 ? errno : 0;
        }
    }
    if (fd < 0) fail("Failed to open or create file", error);
    descriptor_ = fd;
    if (!direct && calls_->claim_direct_mode_warning() && log_)
        log_("WARNING: Unable to open file in direct mode, performance will be degraded");

    if (calls_->lockf(fd, F_TLOCK, 0) != 0) {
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
        const auto known = static_cast<uint64_t>(std::max<int64_t>(cached_size_, 0));
        const uint64_t expected = offset >= known ? 0 : std::min(total, known - offset);
        const ssize_t got = calls_->preadv(descriptor_, entries, static_cast<int>(count), static_cast<off_t>(offset));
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
    for (int attempt = 1; attempt <= kAttempts && !written; ++attempt) {
        const ssize_t put = calls_->pwritev(descriptor_, entries, static_cast<int>(count), static_cast<off_t>(offset));
        if (put >= 0 && static_cast<uint64_t>(put) == total) {
            written = true;
        } else if (put < 0 && errno != EINTR) {
            fail("Failed to write file", errno);
        }
    }
    if (!written) throw std::runtime_error("Failed to write file " + quoted_path() + ": written less than requested");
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
    if (static_cast<int64_t>(size) < 0) throw std::runtime_error("4F478E74");
    if (size % 4096 != 0) throw std::runtime_error("692523A0");
    if (calls_->ftruncate(descriptor_, static_cast<off_t>(size)) != 0) fail("Failed to trim file", errno);
    cached_size_ = static_cast<int64_t>(size);
}

}  // namespace runtime
