/*
 * Tests DirectFile, which opens or adopts a file, locks it against other processes, and reads,
 * writes, sizes and trims it. Most cases inject FakeCalls, a FileSystemCalls that forwards to the
 * real system calls. FakeCalls can also fail open or flag changes with scripted errno values,
 * return empty reads or chosen pwritev results, and count calls. This lets the open fallback
 * ladder and the retry loops be checked on any filesystem. Each test works in its own scratch
 * directory from DirectFileTest. error_of turns a thrown exception into its message so that
 * expected texts can be compared exactly.
 */
#include "runtime/direct_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace runtime {
namespace {

namespace fs = std::filesystem;

// A scratch directory per test, removed afterwards.
class DirectFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The name joins the process id and the test name, so concurrent runs and different tests
        // never share a directory.
        dir_ = fs::temp_directory_path() /
               ("direct_file_test_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // remove_all also deletes whatever a failed test left behind.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file(const char* name) const { return dir_ / name; }
    static void write_bytes(const fs::path& p, size_t size, char fill) {
        std::ofstream(p, std::ios::binary) << std::string(size, fill);
    }
    fs::path dir_;
};

struct AlignedBuffer {
    // aligned_alloc requires the size to be a multiple of the 4096 alignment; every caller here
    // passes 4096 or 8192.
    explicit AlignedBuffer(size_t size) : data(static_cast<uint8_t*>(std::aligned_alloc(4096, size))) {
        std::memset(data, 0, size);
    }
    ~AlignedBuffer() { std::free(data); }
    uint8_t* data;
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    // A call that returns normally yields the text (no error), which no expected error message
    // equals.
    return "(no error)";
}

// Gives the message for errno e, which the expected DirectFile error texts end with.
std::string errtext(int e) { return std::generic_category().message(e); }

// Real calls, except for the failures a test scripts.
class FakeCalls final : public FileSystemCalls {
public:
    int open(const char* path, int flags, mode_t mode) override {
        open_flags.push_back(flags);
        if (fails(open_errors)) return -1;
        return ::open(path, flags, mode);
    }
    int close(int fd) override { return ::close(fd); }
    int lock(int fd) override { return lock_open_file(fd); }
    int file_size(int fd, int64_t& size) override {
        ++size_calls;
        return system_file_calls().file_size(fd, size);
    }
    ssize_t preadv(int fd, const iovec* entries, int count, off_t offset) override {
        ++read_calls;
        // With short_reads set, every read returns 0 bytes, as if at end of file.
        if (short_reads) return 0;
        return ::preadv(fd, entries, count, offset);
    }
    ssize_t pwritev(int fd, const iovec* entries, int count, off_t offset) override {
        ++write_calls;
        // Scripted results are consumed one per call; once they run out, the real pwritev writes.
        if (!write_results.empty()) {
            const int r = write_results.front();
            write_results.pop_front();
            if (r < 0) {
                // An entry of -e fails the call with errno e, as a real failing pwritev would
                // report.
                errno = -r;
                return -1;
            }
            return r;
        }
        return ::pwritev(fd, entries, count, offset);
    }
    int ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
    int status_flags(int fd) override { return ::fcntl(fd, F_GETFL); }
    int set_status_flags(int fd, int flags) override {
        set_flags.push_back(flags);
        if (fails(set_errors)) return -1;
        return ::fcntl(fd, F_SETFL, flags);
    }
    // Only the first call returns true, so DirectFiles sharing one FakeCalls let a single warning
    // through.
    bool claim_direct_mode_warning() override { return !warned++; }

    // Takes the next scripted errno: true, with errno set, when the call fails.
    static bool fails(std::deque<int>& errors) {
        // An exhausted script lets every further call go through for real.
        if (errors.empty()) return false;
        const int e = errors.front();
        errors.pop_front();
        errno = e;
        // An entry of 0 lets this attempt go through, with errno left 0.
        return e != 0;
    }

    std::deque<int> open_errors;  // errno per open attempt, 0 = really open
    std::vector<int> open_flags;
    std::deque<int> set_errors;  // errno per status-flag change, 0 = really change
    std::vector<int> set_flags;
    bool short_reads = false;
    std::deque<int> write_results;  // result per pwritev: byte count or -errno
    int read_calls = 0, write_calls = 0, size_calls = 0;
    int warned = 0;
};

TEST_F(DirectFileTest, OpenLadder) {
    // Every expected flag set starts from these; the ladder only adds or drops O_DIRECT and
    // O_NOATIME.
    const int base = O_RDWR | O_CREAT | O_CLOEXEC;
    struct Case {
        const char* name;
        std::deque<int> errors;
        std::vector<int> flags;
        bool warning;
        std::string error;
    };
    // EPERM drops O_NOATIME and EINVAL drops O_DIRECT before the open is tried again. The warning
    // appears only when O_DIRECT was given up and a later open succeeded. Any other errno, or a
    // failure after the fallbacks, ends with the open error.
    const std::vector<Case> cases = {
        {"direct with no access times", {0}, {base | O_DIRECT | O_NOATIME}, false, ""},
        {"access times not permitted", {EPERM, 0}, {base | O_DIRECT | O_NOATIME, base | O_DIRECT}, false, ""},
        {"direct refused", {EINVAL, 0}, {base | O_DIRECT | O_NOATIME, base | O_NOATIME}, true, ""},
        {"both refused",
         {EPERM, EINVAL, 0},
         {base | O_DIRECT | O_NOATIME, base | O_DIRECT, base | O_NOATIME},
         true,
         ""},
        {"direct refused, then access times",
         {EINVAL, EPERM, 0},
         {base | O_DIRECT | O_NOATIME, base | O_NOATIME, base},
         true,
         ""},
        {"other error", {ENOENT}, {base | O_DIRECT | O_NOATIME}, false, errtext(ENOENT)},
        {"last attempt fails", {EINVAL, EACCES}, {base | O_DIRECT | O_NOATIME, base | O_NOATIME}, false,
         errtext(EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCalls calls;
        calls.open_errors = c.errors;
        std::vector<std::string> lines;
        // The log function receives the direct-mode warning line.
        DirectFile f([&](const std::string& l) { lines.push_back(l); }, calls);
        const fs::path p = file("ladder");
        const std::string error = error_of([&] { f.open(p, true); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_EQ(error, "Failed to open or create file \"" + p.string() + "\": " + c.error);
            // After a failed open the DirectFile counts as not open, so size throws.
            EXPECT_EQ(error_of([&] { f.size(); }), "300E29A7");
        }
        EXPECT_EQ(calls.open_flags, c.flags);  // never O_TRUNC: truncation waits for the lock
        EXPECT_EQ(lines.size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(lines[0], "WARNING: Unable to open file in direct mode, performance will be degraded");
        }
    }
}

// A descriptor opened by its owner gets the same flags, in the same order of
// fallbacks, as a file opened by path.
TEST_F(DirectFileTest, AdoptLadder) {
    struct Case {
        const char* name;
        std::deque<int> errors;
        std::vector<int> flags;  // added to the descriptor's own
        bool warning;
        int error;
    };
    // The same fallback rules as for open, applied through set_status_flags to the descriptor's
    // own flags.
    const std::vector<Case> cases = {
        {"direct with no access times", {0}, {O_DIRECT | O_NOATIME}, false, 0},
        {"access times not permitted", {EPERM, 0}, {O_DIRECT | O_NOATIME, O_DIRECT}, false, 0},
        {"direct refused", {EINVAL, 0}, {O_DIRECT | O_NOATIME, O_NOATIME}, true, 0},
        {"direct refused, then access times", {EINVAL, EPERM, 0}, {O_DIRECT | O_NOATIME, O_NOATIME, 0}, true, 0},
        {"other error", {EBADF}, {O_DIRECT | O_NOATIME}, false, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = file("adopted");
        write_bytes(p, 4096, 'a');
        const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The expected flags keep the descriptor's own apart from O_NONBLOCK, which adopt clears.
        const int own = ::fcntl(fd, F_GETFL) & ~O_NONBLOCK;
        FakeCalls calls;
        calls.set_errors = c.errors;
        std::vector<std::string> lines;
        DirectFile f([&](const std::string& l) { lines.push_back(l); }, calls);
        // The FileHandle takes ownership of fd, so a failed adopt is expected to close it.
        const std::string error = error_of([&] { f.adopt(FileHandle(fd, p), true); });
        std::vector<int> expected;
        for (int flags : c.flags) expected.push_back(own | flags);
        EXPECT_EQ(calls.set_flags, expected);
        if (c.error == 0) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(f.size(), 0);  // emptied once locked
        } else {
            EXPECT_EQ(error, "Failed to open or create file \"" + p.string() + "\": " + errtext(c.error));
            EXPECT_EQ(error_of([&] { f.size(); }), "300E29A7");
            // On failure the descriptor is closed and the file keeps its 4096 bytes, because
            // truncation only follows the lock.
            EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
            EXPECT_EQ(fs::file_size(p), 4096u);
        }
        EXPECT_EQ(lines.size(), c.warning ? 1u : 0u);
    }
}

TEST_F(DirectFileTest, AnAdoptedHandleIsConsumed) {
    const fs::path p = file("kept");
    write_bytes(p, 6000, 'k');
    FileHandle handle = open_or_create_file(p);
    const int fd = handle.descriptor();
    DirectFile f(nullptr);
    // The handle is moved from and tests false afterwards; truncate false keeps all 6000 bytes.
    f.adopt(std::move(handle), false);
    EXPECT_FALSE(handle);
    EXPECT_EQ(f.size(), 6000);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // A second adopt on a DirectFile that is already open is refused.
    EXPECT_EQ(error_of([&] { f.adopt(open_or_create_file(p), false); }), "5C04CF05");

    // A path under a directory that does not exist fails with ENOENT inside the open error text.
    EXPECT_EQ(error_of([&] { open_or_create_file(file("missing") / "x"); }),
              "Failed to open or create file \"" + (file("missing") / "x").string() + "\": " + errtext(ENOENT));
}

TEST_F(DirectFileTest, DirectModeWarningIsPrintedOncePerProcess) {
    FakeCalls calls;
    // Each file sees one EINVAL and then a successful open. Because a and b share calls,
    // claim_direct_mode_warning lets only the first warning through.
    calls.open_errors = {EINVAL, 0, EINVAL, 0};
    std::vector<std::string> lines;
    auto log = [&](const std::string& l) { lines.push_back(l); };
    DirectFile a(log, calls), b(log, calls);
    a.open(file("a"), false);
    b.open(file("b"), false);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(DirectFileTest, ReadsUpToTheEndOfTheFile) {
    write_bytes(file("six"), 6000, 'x');
    FakeCalls calls;
    DirectFile f(nullptr, calls);
    f.open(file("six"), false);
    EXPECT_EQ(f.size(), 6000);
    AlignedBuffer buf(8192);
    // Reading 8192 bytes at offset 4096 of a 6000-byte file returns 6000 - 4096 = 1904 bytes.
    EXPECT_EQ(f.read(4096, buf.data, 8192), 1904u);
    EXPECT_EQ(buf.data[1903], 'x');
    calls.read_calls = 0;
    // Offset 8192 lies past the 6000-byte end, so zero bytes come back.
    EXPECT_EQ(f.read(8192, buf.data, 4096), 0u);
    EXPECT_EQ(calls.read_calls, 1);  // at the first attempt
    // Opening again while a file is open is refused.
    EXPECT_EQ(error_of([&] { f.open(file("six"), false); }), "5C04CF05");
}

TEST_F(DirectFileTest, ReadCatchesUpWithAFileThatGrew) {
    write_bytes(file("grow"), 4096, 'a');
    FakeCalls calls;
    DirectFile f(nullptr, calls);
    f.open(file("grow"), false);
    {
        // The file grows to 8192 bytes after open; the read still returns all of it and size
        // reports the new length.
        std::ofstream(file("grow"), std::ios::binary | std::ios::app) << std::string(4096, 'b');
    }
    AlignedBuffer buf(8192);
    EXPECT_EQ(f.read(0, buf.data, 8192), 8192u);
    EXPECT_EQ(buf.data[8191], 'b');
    EXPECT_EQ(f.size(), 8192);
}

TEST_F(DirectFileTest, RetriesAreExhausted) {
    write_bytes(file("r"), 8192, 'r');
    FakeCalls calls;
    DirectFile f(nullptr, calls);
    f.open(file("r"), false);
    AlignedBuffer buf(4096);
    const std::string quoted = "\"" + file("r").string() + "\"";

    calls.short_reads = true;
    calls.size_calls = 0;
    // Every read returns 0, so the read gives up after 10 attempts and checks the file size
    // between attempts, 9 times.
    EXPECT_EQ(error_of([&] { f.read(0, buf.data, 4096); }), "Failed to read file " + quoted + ": read less than expected");
    EXPECT_EQ(calls.read_calls, 10);
    EXPECT_EQ(calls.size_calls, 9);

    // Ten writes of 100 bytes each use up the same 10 attempts.
    calls.write_results = std::deque<int>(10, 100);
    EXPECT_EQ(error_of([&] { f.write(0, buf.data, 4096); }),
              "Failed to write file " + quoted + ": written less than requested");
    EXPECT_EQ(calls.write_calls, 10);

    calls.write_calls = 0;
    // EINTR leads to another attempt rather than an error, and the short 512-byte write is
    // continued from where it stopped.
    calls.write_results = {-EINTR, 512};
    EXPECT_NO_THROW(f.write(0, buf.data, 512 * 8));  // the fake's 512 is short; the real third call writes
    EXPECT_EQ(calls.write_calls, 3);

    calls.write_calls = 0;
    // ENOSPC is not retried: one call, then the error.
    calls.write_results = {-ENOSPC};
    EXPECT_EQ(error_of([&] { f.write(0, buf.data, 4096); }), "Failed to write file " + quoted + ": " + errtext(ENOSPC));
    EXPECT_EQ(calls.write_calls, 1);
}

TEST_F(DirectFileTest, SizeWritesAndTrim) {
    DirectFile f(nullptr);
    // Each operation on a file that was never opened throws its own message.
    EXPECT_EQ(error_of([&] { f.size(); }), "300E29A7");
    EXPECT_EQ(error_of([&] { f.trim(0); }), "2D04BAC9");
    AlignedBuffer buf(8192);
    EXPECT_EQ(error_of([&] { f.read(0, buf.data, 4096); }), "46621417");
    EXPECT_EQ(error_of([&] { f.write(0, buf.data, 4096); }), "D4F635FA");

    write_bytes(file("t"), 4096 * 3, 'z');
    f.open(file("t"), false);
    std::memset(buf.data, 'w', 8192);
    // Writing 8192 bytes at offset 8192 ends at 16384, past the 12288-byte file, so size rises to
    // 4 * 4096.
    f.write(4096 * 2, buf.data, 8192);
    EXPECT_EQ(f.size(), 4096 * 4);  // raised
    f.write(0, buf.data, 4096);
    EXPECT_EQ(f.size(), 4096 * 4);  // not lowered
    // 4095 is not a multiple of 4096 and is refused; UINT64_MAX - 4095 is refused with another
    // message, and neither call changes the file.
    EXPECT_EQ(error_of([&] { f.trim(4095); }), "692523A0");
    EXPECT_EQ(error_of([&] { f.trim(UINT64_MAX - 4095); }), "4F478E74");
    EXPECT_EQ(fs::file_size(file("t")), 4096u * 4);
    // Trimming to 4096 shrinks both the reported size and the size on disk.
    f.trim(4096);
    EXPECT_EQ(f.size(), 4096);
    EXPECT_EQ(fs::file_size(file("t")), 4096u);
}

TEST_F(DirectFileTest, TruncateEmptiesAnExistingFile) {
    write_bytes(file("old"), 10000, 'o');
    DirectFile f(nullptr);
    // With truncate set, the 10000-byte file is emptied once it has been opened and locked.
    f.open(file("old"), true);
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(fs::file_size(file("old")), 0u);
}

// A file held by another process is neither opened nor emptied.
TEST_F(DirectFileTest, LockedAgainstOtherProcesses) {
    const fs::path p = file("locked");
    write_bytes(p, 8192, 'k');
    DirectFile holder(nullptr);
    holder.open(p, false);

    // fork gives a separate process, whose lock attempts conflict with the lock holder has.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        for (bool truncate : {false, true}) {
            DirectFile other(nullptr);
            const std::string error = error_of([&] { other.open(p, truncate); });
            // Either EAGAIN or EACCES is accepted, since a refused record lock may report either.
            const bool ok = error == "Failed to lock file \"" + p.string() + "\": " + errtext(EAGAIN) ||
                            error == "Failed to lock file \"" + p.string() + "\": " + errtext(EACCES);
            if (!ok) status = 1;
            if (error_of([&] { other.size(); }) != "300E29A7") status = 2;
        }
        // _exit ends the child without running test or static teardown; status 1 or 2 tells which
        // check failed.
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The truncating attempt in the child left the file at 8192 bytes, because it never got the
    // lock.
    EXPECT_EQ(fs::file_size(p), 8192u);
}

}  // namespace
}  // namespace runtime
