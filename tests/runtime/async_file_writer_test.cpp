/*
 * Tests AsyncFileWriter and WriteRequest on BufferPool buffers of four 4096-byte blocks. The model
 * test writes one or two streams from producer threads over an existing file of random size. It
 * expects each stream's bytes to overwrite the file at its start and the file to grow to the next
 * block boundary, with any gap kept from the old file or filled with zeros. Other tests check the
 * error codes for registration and regions, that one failed write reaches every request and stops
 * later writes, and that a nonzero pause word keeps data from the file.
 */
#include "runtime/async_file_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kBufferSize = 4 * kBlock;

// Rounds up to a whole block; for example, 10008 becomes 12288.
uint64_t round_up(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Turns an exception into its message, or "(no error)", so tests can compare strings.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, uint64_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AsyncFileWriterTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep directories of concurrent runs and different tests
        // apart.
        dir_ = fs::temp_directory_path() /
               ("async_writer_test_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        path_ = dir_ / "plot.fpt_part";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Capacity limits how many requests may be registered at once, as RegistrationAndRegionErrors
    // shows.
    void start(uint64_t buffers, uint64_t capacity, const std::atomic<uint16_t>* pause = nullptr) {
        pool_.create(kBufferSize, kBlock, buffers, heap_allocator());
        writer_.start(pool_, heap_allocator(), capacity, pause);
    }

    fs::path dir_, path_;
    BufferPool pool_;
    AsyncFileWriter writer_;
};

// One stream of the model test: where it starts, how long its region is, and
// the bytes appended (in pieces of random size).
struct Stream {
    uint64_t start;
    uint64_t length;  // region length, or kUnlimited
    std::vector<uint8_t> data;
};

// The model grows to the block-rounded end of the stream with zeros, then takes the stream's
// bytes. For example, 8 bytes at 10000 give an end of 12288, so bytes 10008 to 12287 keep the
// file's old content or zeros.
void apply(std::vector<uint8_t>& model, const Stream& s) {
    const uint64_t end = round_up(s.start + s.data.size());
    if (model.size() < end) model.resize(end, 0);
    std::memcpy(model.data() + s.start, s.data.data(), s.data.size());
}

// Seeded, so the same stream is always cut into the same pieces; the final flush pushes out the
// partial buffer.
void produce(WriteRequest& request, const Stream& s, uint64_t seed) {
    std::mt19937_64 rng(seed);
    uint64_t at = 0;
    while (at < s.data.size()) {
        // Sizes below, at and above one buffer, mostly not multiples of 4096.
        uint64_t n = rng() % 4 == 0 ? rng() % (3 * kBufferSize) : rng() % 700;
        n = std::min<uint64_t>(n, s.data.size() - at);
        request.append(s.data.data() + at, n);
        at += n;
    }
    request.flush();
}

// The file must equal an in-memory model byte for byte after one or two
// concurrent streams over an existing file of random size.
TEST_F(AsyncFileWriterTest, MatchesAnInMemoryModel) {
    struct Fixed {
        uint64_t start, length, appended;
    };
    // The first five rounds use these fixed streams; later rounds draw theirs at random.
    const Fixed fixed[] = {
        {10000, 8, 8},              // one block: head 1808, payload 8
        {0, 10056, 10056},          // tail of 2232 bytes from the file or zeros
        {12288, WriteRequest::kUnlimited, 2 * kBufferSize + 100},
        {5, WriteRequest::kUnlimited, kBufferSize - 5},  // exactly one buffer
        {4096, kBufferSize, kBufferSize},
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::mt19937_64 rng(round);
        // A third of the rounds start from an empty file.
        std::vector<uint8_t> model = random_bytes(rng, rng() % 3 == 0 ? 0 : rng() % 70000);
        fs::remove(path_);
        {
            std::ofstream out(path_, std::ios::binary);
            out.write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
        }
        // Rounds 40 and above run two streams at once from separate threads.
        const int stream_count = round < 40 ? 1 : 2;
        std::vector<Stream> streams;
        uint64_t at = rng() % 50000;
        for (int i = 0; i < stream_count; ++i) {
            Stream s;
            uint64_t appended;
            if (round < static_cast<int>(std::size(fixed))) {
                s.start = fixed[round].start;
                s.length = fixed[round].length;
                appended = fixed[round].appended;
            } else {
                s.start = at;
                appended = rng() % (5 * kBufferSize);
                const bool limited = rng() % 2 == 0;
                // A limited region is the appended length, or up to 9000 bytes more that are never
                // written.
                s.length = limited ? appended + (rng() % 2 == 0 ? 0 : rng() % 9000) : WriteRequest::kUnlimited;
            }
            s.data = random_bytes(rng, appended);
            // The next stream starts right after, inside the same block, or further on.
            at = s.start + (s.length == WriteRequest::kUnlimited ? appended : s.length) +
                 (rng() % 2 == 0 ? 0 : rng() % 6000);
            streams.push_back(std::move(s));
        }

        BufferPool pool;
        pool.create(kBufferSize, kBlock, 4, heap_allocator());
        AsyncFileWriter writer;
        // Capacity 2 is enough for at most two concurrent streams.
        writer.start(pool, heap_allocator(), 2, nullptr);
        DirectFile file(nullptr);
        file.open(path_, false);
        writer.attach_file(&file);
        {
            // Requests are destroyed only after their producers join, and all of them before stop.
            std::vector<std::unique_ptr<WriteRequest>> requests;
            for (const Stream& s : streams) requests.push_back(std::make_unique<WriteRequest>(writer, s.start, s.length));
            std::vector<std::thread> producers;
            for (size_t i = 0; i < streams.size(); ++i)
                producers.emplace_back([&, i] { produce(*requests[i], streams[i], round * 7 + i); });
            for (auto& t : producers) t.join();
        }
        writer.stop();
        for (const Stream& s : streams) apply(model, s);
        const std::vector<uint8_t> on_disk = file_bytes(path_);
        // An equal size shows the file was extended exactly to the model's block-rounded end.
        ASSERT_EQ(on_disk.size(), model.size());
        ASSERT_TRUE(on_disk == model) << "first difference at "
                                      << std::distance(on_disk.begin(), std::mismatch(on_disk.begin(), on_disk.end(),
                                                                                      model.begin())
                                                                            .first);
    }
}

TEST_F(AsyncFileWriterTest, RegistrationAndRegionErrors) {
    start(4, 2);
    DirectFile file(nullptr);
    file.open(path_, true);
    writer_.attach_file(&file);
    {
        WriteRequest a(writer_, 0, 100);
        WriteRequest b(writer_, 4096);
        // A third live registration exceeds capacity 2.
        EXPECT_EQ(error_of([&] { WriteRequest c(writer_, 8192); }), "E4983275");
        DirectFile other(nullptr);
        // A second file cannot be attached while one is attached and requests are open.
        EXPECT_EQ(error_of([&] { writer_.attach_file(&other); }), "3A8EA0B4");
        std::vector<uint8_t> bytes(101, 7);
        a.append(bytes.data(), 100);  // exactly the region: the buffer stays current
        // One byte past the 100-byte region is refused.
        EXPECT_EQ(error_of([&] { a.append(bytes.data(), 1); }), "14FFDD70");
    }
    // Once a and b are destroyed, a new registration succeeds.
    WriteRequest c(writer_, 8192);  // the table has room again

    BufferPool odd;
    // Buffers aligned to 512 rather than 4096 make the request's construction fail.
    odd.create(kBufferSize, 512, 2, heap_allocator());
    AsyncFileWriter w;
    w.start(odd, heap_allocator(), 1, nullptr);
    EXPECT_EQ(error_of([&] { WriteRequest r(w, 0); }), "2554D2FB");

    AsyncFileWriter too_many;
    // Capacity 2 on a two-buffer pool is refused, where capacity 1 was accepted above.
    EXPECT_THROW(too_many.start(odd, heap_allocator(), 2, nullptr), std::invalid_argument);
}

// A file whose writes fail from the n-th on, as a full disk would.
class FailingFile final : public DirectFile {
public:
    explicit FailingFile(int fail_at) : DirectFile(nullptr), fail_at_(fail_at) {}
    // The fail_at_-th call throws; any call after it is recorded as a write that should not have
    // happened.
    void write_vector(uint64_t offset, const iovec* entries, uint64_t count) override {
        if (++calls == fail_at_) throw std::runtime_error("disk full");
        if (calls > fail_at_) written_after_failure = true;
        DirectFile::write_vector(offset, entries, count);
    }
    int calls = 0;
    bool written_after_failure = false;

private:
    int fail_at_;
};

TEST_F(AsyncFileWriterTest, AWriteFailureReachesEveryProducerAndStopsWriting) {
    start(4, 2);
    // The first write succeeds and the second one fails.
    FailingFile file(2);
    file.open(path_, true);
    writer_.attach_file(&file);
    std::vector<uint8_t> bytes(kBufferSize, 1);
    WriteRequest a(writer_, 0);
    WriteRequest b(writer_, 100 * kBufferSize);
    std::string error;
    // Appends full buffers until the failure surfaces, for at most 20 appends.
    for (int i = 0; i < 20 && error.empty(); ++i) {
        try {
            a.append(bytes.data(), bytes.size());
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    // If no append has reported it yet, the flush must.
    if (error.empty()) error = error_of([&] { a.flush(); });
    EXPECT_EQ(error, "disk full");
    EXPECT_EQ(error_of([&] { a.flush(); }), "disk full");
    // The other stream learns of it at its first swap and at its flush.
    EXPECT_EQ(error_of([&] { b.append(bytes.data(), 10); }), "disk full");
    EXPECT_EQ(error_of([&] { b.flush(); }), "disk full");
    EXPECT_FALSE(file.written_after_failure);
    // Only the first write reached the disk, so the file holds exactly one buffer.
    EXPECT_EQ(file.calls, 2);
    EXPECT_EQ(fs::file_size(path_), kBufferSize);
}

TEST_F(AsyncFileWriterTest, NothingReachesTheFileWhilePaused) {
    // Any nonzero value holds the writer; 0xffff sets every bit.
    std::atomic<uint16_t> pause{0xffff};
    start(2, 1, &pause);
    DirectFile file(nullptr);
    file.open(path_, true);
    writer_.attach_file(&file);
    std::mt19937_64 rng(5);
    const std::vector<uint8_t> data = random_bytes(rng, kBufferSize + 10);
    WriteRequest r(writer_, 0);
    // Appending one buffer plus 10 bytes hands over the full first buffer.
    r.append(data.data(), data.size());  // the first buffer is now pending
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fs::file_size(path_), 0u);
    // Clearing the word releases the writer, and the flush then writes out everything.
    pause = 0;
    r.flush();
    std::vector<uint8_t> on_disk = file_bytes(path_);
    // The 10-byte tail is padded to a whole block, so the file is one buffer plus 4096 bytes.
    ASSERT_EQ(on_disk.size(), kBufferSize + kBlock);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), on_disk.begin()));
}

}  // namespace
}  // namespace runtime
