// Sequential write throughput through the background writer, next to plain
// direct writes of the same size and chunking ("dd oflag=direct"), to a file
// in the current directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/async_file_writer.h"

namespace {

// Each timed pass writes 128 MiB: 16 direct writes of 8 MiB, or 128 appends of 1 MiB through the
// writer.
constexpr uint64_t kBuffer = 8ull << 20;
constexpr uint64_t kTotal = 128ull << 20;

// The process id in the name keeps concurrent runs apart; each benchmark removes its file when
// done.
std::string bench_path() { return "async_writer_bench_" + std::to_string(getpid()) + ".tmp"; }

void BM_DirectWrites(benchmark::State& state) {
    const std::string path = bench_path();
    // O_DIRECT needs a buffer aligned to the device block size, taken here as 4096 bytes, with a
    // length that is a multiple of it.
    void* buffer = std::aligned_alloc(4096, kBuffer);
    std::memset(buffer, 0x5a, kBuffer);
    for (auto _ : state) {
        // O_TRUNC empties the file again on every iteration, so each pass writes into an empty
        // file.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0666);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        for (uint64_t at = 0; at < kTotal; at += kBuffer)
            if (pwrite(fd, buffer, kBuffer, static_cast<off_t>(at)) != static_cast<ssize_t>(kBuffer)) {
                state.SkipWithError("write failed");
                break;
            }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
    std::free(buffer);
    std::filesystem::remove(path);
}

void BM_AsyncFileWriter(benchmark::State& state) {
    const std::string path = bench_path();
    runtime::BufferPool pool;
    // Two buffers of 8 MiB, aligned to 4096 bytes, back the writer.
    pool.create(kBuffer, 4096, 2, runtime::heap_allocator());
    runtime::AsyncFileWriter writer;
    writer.start(pool, runtime::heap_allocator(), 1, nullptr);
    void* chunk = std::aligned_alloc(4096, 1 << 20);
    std::memset(chunk, 0x5a, 1 << 20);
    for (auto _ : state) {
        runtime::DirectFile file(nullptr);
        file.open(path, true);
        writer.attach_file(&file);
        {
            runtime::WriteRequest request(writer, 0, kTotal);
            for (uint64_t at = 0; at < kTotal; at += 1 << 20) request.append(chunk, 1 << 20);
            // flush runs while the request is still in scope and before the file is detached, so
            // every appended byte is written inside the timed pass.
            request.flush();
        }
        writer.attach_file(nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
    writer.stop();
    std::free(chunk);
    std::filesystem::remove(path);
}

BENCHMARK(BM_DirectWrites)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncFileWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
