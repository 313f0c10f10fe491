/*
 * Exercises BucketPipeline, which keeps a table's records in 128 buckets of fixed-size memory
 * nodes and, when temporary files are given, spills nodes to per-bucket file regions, then hands
 * each bucket back in order in the next phase. The calls run begin_plot, writes, begin_phase, then
 * per bucket read_bucket, record_count, read and next_read_bucket, and finally finish; abort
 * returns every node. PhaseDriver runs whole plots through per-worker staging writers on a thread
 * pool and checks each id comes back once in its own bucket. scaled_layout builds file regions for
 * a small node size, and TempFile fails writes on demand.
 */
#include "plotter/bucket_pipeline.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plotter/bucket_staging_writer.h"
#include "plotter/table_records.h"
#include "runtime/thread_pool.h"
#include "tests/plotter/bucket_test_support.h"

using namespace plotter;
using plotter_test::error_of;
using plotter_test::TestAllocator;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t level = 9;  // record sizes 8, 13, 22 for tables 1 to 3

uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

using Regions = std::array<BucketRegion, 128>;

// The temporary-file layout of the plot, for the scaled-down node size.
Regions scaled_layout(const BucketPipelineGeometry& g, uint32_t files, uint32_t record_size, uint32_t half) {
    Regions regions{};
    // Records per node, e.g. 4096 / 8 = 512 for table 1 at level 9.
    const uint64_t e = g.node_size / record_size;
    if (files == 0) {
        // Without files every bucket gets the same region at offset 8192, its last field being
        // bucket_records rounded up to whole nodes: 2048 records of 8 bytes fill 4 nodes of 512,
        // while 2048 of 13 bytes round up to 7 * 315 = 2205.
        regions.fill({8192, 0, e * div_ceil(g.bucket_records, e)});
        return regions;
    }
    // Each file takes a share of each bucket, f nodes per bucket; buckets sit f nodes apart, and
    // odd phases start 128 * k nodes further in, so a phase's written table does not overlap the
    // one it reads. For g{4096, 16384}, two files and 8-byte records: per_file = 8192, f = 16, k =
    // ceil(8192 / 141) = 59.
    const uint64_t per_file = div_ceil(g.bucket_records, files);
    const uint64_t f = div_ceil(per_file, e);
    const uint64_t k = div_ceil(per_file, g.node_size / 29);
    for (uint64_t b = 0; b < 128; ++b)
        regions[b] = {8192 + half * 128 * k * g.node_size + b * f * g.node_size, f, files * e * f};
    return regions;
}

Regions layout_for_phase(const BucketPipelineGeometry& g, uint32_t files, uint32_t phase) {
    // The phase's entry size sets records per node, and phase & 1 alternates the half between
    // consecutive phases.
    return scaled_layout(g, files, entry_size(phase, level), phase & 1);
}

uint64_t thread_count() {
    // Counts the entries of /proc/self/task, one per thread of the process on Linux.
    return uint64_t(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// A directory of temporary files removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        // Process id and test name keep concurrent runs and tests apart; removing first clears
        // anything already at that path.
        path = fs::temp_directory_path() /
               ("bucket_pipeline_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A temporary file whose writes fail once `writes_left` is used up.
class TempFile : public runtime::DirectFile {
public:
    TempFile() : DirectFile([](const std::string&) {}) {}
    std::atomic<int64_t> writes_left{INT64_MAX};

    void write_vector(uint64_t offset, const iovec* entries, uint64_t count) override {
        // Each vectored write takes one unit and throws before touching the file once the count
        // was at zero, so writes_left = 3 lets three writes through and fails every later one.
        if (writes_left.fetch_sub(1) <= 0) throw std::runtime_error("disk on fire");
        DirectFile::write_vector(offset, entries, count);
    }
};

struct TempFiles {
    std::vector<std::unique_ptr<TempFile>> files;
    std::vector<runtime::DirectFile*> pointers;
    TempFiles(const fs::path& dir, uint32_t n) {
        for (uint32_t t = 0; t < n; ++t) {
            files.push_back(std::make_unique<TempFile>());
            files.back()->open(dir / ("file" + std::to_string(t) + ".tmp"), true);
            pointers.push_back(files.back().get());
        }
    }
    // Raw pointers in creation order, as the pipeline takes them; the unique_ptrs in files own the
    // objects and must outlive the pipeline's use of them.
    runtime::DirectFile* const* data() const { return pointers.data(); }
    uint32_t size() const { return uint32_t(pointers.size()); }
};

// Records of the test tables. Table 1: id and a check word; table 2: id,
// two check words and a check byte. Each table spreads the ids over the
// buckets in its own way.
uint32_t table1_bucket(uint32_t id) { return (id * 2654435761u) >> 25; }
// Both keep the top 7 bits of a 32-bit product, giving buckets 0 to 127; the different multiplier
// and the added constant make the two tables spread ids differently.
uint32_t table2_bucket(uint32_t id) { return (id * 0x27D4EB2Du + 12345) >> 25; }

void make_table1(uint32_t id, uint8_t* r) {
    store_u32(r, id);
    store_u32(r + 4, id * 0x9E3779B9u);
}
bool check_table1(const uint8_t* r, uint32_t bucket, uint32_t& id) {
    // id is set even when the check fails; the bucket test catches records handed back under the
    // wrong bucket.
    id = load_u32(r);
    return load_u32(r + 4) == id * 0x9E3779B9u && table1_bucket(id) == bucket;
}
void make_table2(uint32_t id, uint8_t* r) {
    // 13 bytes in all, the level 9 record size of table 2.
    store_u32(r, id);
    store_u32(r + 4, ~id);
    store_u32(r + 8, id * 3);
    r[12] = uint8_t(id ^ 0x5A);
}
bool check_table2(const uint8_t* r, uint32_t bucket, uint32_t& id) {
    id = load_u32(r);
    return load_u32(r + 4) == ~id && load_u32(r + 8) == id * 3 && r[12] == uint8_t(id ^ 0x5A) &&
           table2_bucket(id) == bucket;
}

// Drives a pipeline through phases 0 to 2 with staging writers on a worker
// pool: phase 0 writes table 1, phase 1 reads it bucket by bucket and writes
// table 2, phase 2 reads table 2. Every id must come back once per table,
// each in its own bucket.
class PhaseDriver {
public:
    static constexpr uint32_t workers = 4;

    PhaseDriver(BucketPipeline& pipeline, const BucketPipelineGeometry& g, uint32_t files)
        : pipeline_(pipeline), geometry_(g), files_(files) {
        // Each worker owns one staging writer, indexed by the worker number the pool passes to
        // each task, so appends never share a writer.
        pool_.start(workers, runtime::heap_allocator(), 0);
        for (uint32_t w = 0; w < workers; ++w)
            writers_.push_back(make_staging_writer(runtime::heap_allocator(), runtime::heap_allocator()));
    }
    ~PhaseDriver() { pool_.stop(); }

    void write_table1(uint32_t id_count) {
        id_count_ = id_count;
        bind_writers();
        const uint64_t items = 128;
        pool_.run(
            [&](uint64_t worker, uint64_t item) {
                uint8_t record[8];
                // Item i covers ids [i * n / 128, (i + 1) * n / 128), so every id is written once
                // even when n is not a multiple of 128; for n = 1000, item 0 writes ids 0 to 6 and
                // item 1 writes 7 to 14.
                for (uint64_t id = item * id_count / items; id < (item + 1) * id_count / items; ++id) {
                    make_table1(uint32_t(id), record);
                    writers_[worker]->append(table1_bucket(uint32_t(id)), record, 8);
                }
            },
            items);
        // Pushes records still buffered in the writers into the pipeline before the next
        // begin_phase.
        flush_writers();
    }

    // Reads every bucket of the input table; with `write_next`, writes table
    // 2 records for what phase 1 reads.
    void read_table(uint32_t table, bool write_next) {
        const uint32_t size = table == 1 ? 8 : 13;
        // One atomic counter per id, bumped from any worker; each must end at exactly 1.
        std::vector<std::atomic<uint8_t>> seen(id_count_);
        std::atomic<uint64_t> bad{0};
        if (write_next) bind_writers();
        for (uint32_t b = 0; b < 128; ++b) {
            // Buckets must be offered strictly in order 0 to 127.
            ASSERT_EQ(pipeline_.read_bucket(), b);
            const uint64_t count = pipeline_.record_count(b);
            const uint64_t chunk = 257;
            pool_.run(
                [&](uint64_t worker, uint64_t item) {
                    // Tasks read the current bucket in chunks of at most 257 records, the last
                    // taking the remainder: a bucket of 600 gives 257, 257 and 86.
                    const uint64_t n = std::min(chunk, count - item * chunk);
                    std::vector<uint8_t> buffer(n * size);
                    pipeline_.read(buffer.data(), n);
                    for (uint64_t i = 0; i < n; ++i) {
                        uint32_t id = 0;
                        const uint8_t* r = buffer.data() + i * size;
                        const bool ok = table == 1 ? check_table1(r, b, id) : check_table2(r, b, id);
                        if (!ok || id >= seen.size()) {
                            ++bad;
                            continue;
                        }
                        seen[id].fetch_add(1);
                        if (write_next) {
                            uint8_t next[13];
                            make_table2(id, next);
                            writers_[worker]->append(table2_bucket(id), next, 13);
                        }
                    }
                },
                div_ceil(count, chunk));
            pipeline_.next_read_bucket();
        }
        if (write_next) flush_writers();
        EXPECT_EQ(bad.load(), 0u) << "table " << table;
        uint64_t missing = 0;
        // An id seen twice counts as missing too, so both duplicates and losses fail.
        for (auto& s : seen) missing += s.load() != 1;
        EXPECT_EQ(missing, 0u) << "table " << table;
    }

    void run(uint32_t id_count) {
        // Phase 0 writes table 1, phase 1 reads it and writes table 2, phase 2 only reads; finish
        // comes after the last bucket is read.
        pipeline_.begin_plot(0, level, files_ptr_, files_, layout_for_phase(geometry_, files_, 0));
        write_table1(id_count);
        pipeline_.begin_phase(1, level, layout_for_phase(geometry_, files_, 1));
        // The hook sees the state after table 1 is stored and phase 1 has begun, before any bucket
        // is read.
        if (after_first_phase) after_first_phase();
        read_table(1, true);
        pipeline_.begin_phase(2, level, layout_for_phase(geometry_, files_, 2));
        read_table(2, false);
        pipeline_.finish();
    }

    void set_files(runtime::DirectFile* const* files) { files_ptr_ = files; }
    std::function<void()> after_first_phase;

private:
    void bind_writers() {
        for (auto& w : writers_) w->bind(pipeline_);
    }
    void flush_writers() {
        for (auto& w : writers_) w->flush();
    }

    BucketPipeline& pipeline_;
    BucketPipelineGeometry geometry_;
    uint32_t files_;
    runtime::DirectFile* const* files_ptr_ = nullptr;
    runtime::ThreadPool pool_;
    std::vector<StagingWriterHandle> writers_;
    uint32_t id_count_ = 0;
};

}  // namespace

TEST(BucketPipeline, NodeCountsAndTuning) {
    const uint64_t expected[6] = {119168, 115072, 106880, 106880, 102784, 102784};
    for (uint32_t l = 9; l <= 14; ++l) EXPECT_EQ(BucketPipeline::in_memory_node_count(l), expected[l - 9]);
    EXPECT_EQ(BucketPipeline::in_memory_node_count(5), 128u);
    // A budget 1073774592 bytes above the second argument gives exactly 1024 nodes, one byte less
    // gives 1023.
    EXPECT_EQ(BucketPipeline::node_count_for_budget(1000 + 1073774592, 1000), 1024u);
    EXPECT_EQ(BucketPipeline::node_count_for_budget(1000 + 1073774591, 1000), 1023u);

    const BucketPipelineGeometry plot;
    BucketPipelineTuning t = BucketPipeline::tuning_for(1024, plot);
    EXPECT_EQ(t.bucket_load_limit, 192u);
    EXPECT_EQ(t.ram_nodes_per_bucket, 4u);
    EXPECT_EQ(t.min_spill_batch, 4u);
    t = BucketPipeline::tuning_for(1762, plot);  // 930 + 832: the limit fits
    EXPECT_EQ(t.bucket_load_limit, 930u);
    // (1762 - 320 - 930) / 128 = 512 / 128 = 4 memory nodes per bucket; with 119168 nodes the same
    // formula gives 117918 / 128 = 921.
    EXPECT_EQ(t.ram_nodes_per_bucket, (1762u - 320 - 930) / 128);
    t = BucketPipeline::tuning_for(119168, plot);
    EXPECT_EQ(t.bucket_load_limit, 930u);
    EXPECT_EQ(t.ram_nodes_per_bucket, 921u);
    EXPECT_EQ(t.min_spill_batch, 64u);
}

TEST(BucketPipeline, ConstructionFailures) {
    TestAllocator allocator;
    EXPECT_EQ(error_of([&] { BucketPipeline p(allocator, 1023, nullptr, {4096, 4096}); }), "CA6B9D39");
    // The node array, then 1024 node buffers, then the zero buffer.
    for (const auto& [limit, text] :
         {std::pair<uint64_t, std::string>{0, "std::bad_alloc"},
          {500, "failed to allocate memory: 155633EE"},
          {1025, "failed to allocate memory: 72F8F5E5"},
          {1030, "std::bad_alloc"}}) {
        TestAllocator limited(limit);
        EXPECT_EQ(error_of([&] { BucketPipeline p(limited, 1024, nullptr, {4096, 4096}); }), text) << limit;
        // Whichever allocation fails, nothing stays allocated afterwards.
        EXPECT_EQ(limited.outstanding(), 0) << limit;
    }
    {
        BucketPipeline p(allocator, 1024, nullptr, {4096, 4096});
        EXPECT_EQ(p.free_node_count(), 1024u);
        EXPECT_TRUE(p.idle());
    }
    EXPECT_EQ(allocator.outstanding(), 0);
}

TEST(BucketPipeline, InMemoryTablesComeBackCompleteWithoutThreads) {
    const BucketPipelineGeometry g{4096, 2048};
    // 29 * 2048 / 4096 = 14.5 rounds up to 15, plus one, times 128 buckets gives 2048 nodes.
    const uint64_t nodes = 128 * (div_ceil(29 * g.bucket_records, g.node_size) + 1);
    TestAllocator allocator;
    BucketPipeline pipeline(allocator, nodes, nullptr, g);
    PhaseDriver driver(pipeline, g, 0);
    const uint64_t threads = thread_count();
    // With no files nothing is spilled and no thread is added; bucket 5 has nothing stored.
    driver.after_first_phase = [&] {
        EXPECT_EQ(thread_count(), threads);
        EXPECT_EQ(pipeline.stored_records(0, 0, 5), 0u);
    };
    driver.run(128 * 1500);
    EXPECT_TRUE(pipeline.idle());
    EXPECT_EQ(pipeline.free_node_count(), nodes);
}

TEST(BucketPipeline, SpilledTablesComeBackCompleteFromTemporaryFiles) {
    const BucketPipelineGeometry g{4096, 16384};
    TempDir dir;
    TempFiles files(dir.path, 2);
    TestAllocator allocator;
    BucketPipeline pipeline(allocator, 1024, nullptr, g);
    // Four memory nodes per bucket, so most of each bucket's table 1 has to go to the files.
    ASSERT_EQ(pipeline.ram_nodes_per_bucket(), 4u);
    PhaseDriver driver(pipeline, g, files.size());
    driver.set_files(files.data());
    driver.after_first_phase = [&] {
        // Bucket 127 is read last, so nothing of it was loaded yet: what does
        // not fit its few memory nodes lies in the files.
        const uint64_t written = pipeline.record_count(127);
        const uint64_t stored = pipeline.stored_records(0, 0, 127) + pipeline.stored_records(1, 0, 127);
        EXPECT_GT(stored, 0u);
        // Spills move whole nodes of 512 eight-byte records, and at most the memory nodes plus one
        // partly filled node stay behind.
        EXPECT_GE(stored + (pipeline.ram_nodes_per_bucket() + 1) * 512, written);
        EXPECT_EQ(stored % 512, 0u);
    };
    // About 12 nodes of table 1 per bucket, far more than memory holds.
    driver.run(128 * 6000);
    EXPECT_TRUE(pipeline.idle());
    EXPECT_EQ(pipeline.free_node_count(), 1024u);
    // Both files grew past the 8192-byte region start, so each took spilled nodes.
    EXPECT_GT(fs::file_size(dir.path / "file0.tmp"), 8192u);
    EXPECT_GT(fs::file_size(dir.path / "file1.tmp"), 8192u);

    // The same pipeline serves the next plot.
    PhaseDriver again(pipeline, g, files.size());
    again.set_files(files.data());
    again.run(128 * 3000);
}

TEST(BucketPipeline, RecordsBeyondTheLimitFailTheWrite) {
    const BucketPipelineGeometry g{4096, 2048};
    TestAllocator allocator;
    BucketPipeline pipeline(allocator, 1024, nullptr, g);
    Regions regions = scaled_layout(g, 0, 8, 0);
    regions[5].capacity = 1000;
    pipeline.begin_plot(0, level, nullptr, 0, regions);
    std::vector<uint64_t> records(700);
    for (uint64_t i = 0; i < records.size(); ++i) records[i] = i;
    pipeline.write(5, records.data(), 700);
    // One record past the limit stores nothing; a write within the limit
    // keeps what fits and says how much.
    EXPECT_EQ(error_of([&] { pipeline.write(5, records.data(), 301); }), "53274A50");
    // 700 + 300 reaches the cap of 1000, so the first call stores 300 and the second stores none.
    EXPECT_EQ(pipeline.write_within_limit(5, records.data(), 700), 300u);
    EXPECT_EQ(pipeline.write_within_limit(5, records.data(), 700), 0u);
    pipeline.write(6, records.data(), 700);
    pipeline.begin_phase(1, level, scaled_layout(g, 0, 13, 1));
    // Five advances step over the empty buckets 0 to 4, leaving bucket 5 current.
    pipeline.next_read_bucket();
    pipeline.next_read_bucket();
    pipeline.next_read_bucket();
    pipeline.next_read_bucket();
    pipeline.next_read_bucket();
    EXPECT_EQ(pipeline.record_count(5), 1000u);
    EXPECT_EQ(pipeline.record_count(6), 700u);
    std::vector<uint64_t> back(1000);
    pipeline.read(back.data(), 1000);
    // Asking for more than the bucket holds fails rather than waiting.
    EXPECT_EQ(error_of([&] { pipeline.read(back.data(), 1); }), "5E3B9A1C");
    // Sorted, 0 to 299 appear twice from the two writes, then 300 to 699 fill positions 600 to
    // 999, hence back[i] == i - 300.
    std::sort(back.begin(), back.end());
    for (uint64_t i = 0; i < 300; ++i) {
        EXPECT_EQ(back[2 * i], i);  // 0..299 written twice
        EXPECT_EQ(back[2 * i + 1], i);
    }
    for (uint64_t i = 600; i < 1000; ++i) EXPECT_EQ(back[i], i - 300);
    pipeline.next_read_bucket();
    std::vector<uint64_t> rest(700);
    pipeline.read(rest.data(), 700);
    // Buckets 0 to 4 were empty; after 6 nothing is left.
    EXPECT_NO_THROW(pipeline.finish());
}

TEST(BucketPipeline, LifecycleErrors) {
    const BucketPipelineGeometry g{4096, 2048};
    TestAllocator allocator;
    BucketPipeline pipeline(allocator, 1024, nullptr, g);
    // finish before begin_plot, and allocate_temp_files with no files or with a closed file, each
    // fail with their own text.
    EXPECT_EQ(error_of([&] { pipeline.finish(); }), "979352A6");
    EXPECT_EQ(error_of([&] { pipeline.allocate_temp_files(nullptr, 0, 1 << 20, {}); }), "1616D487");
    runtime::DirectFile closed([](const std::string&) {});
    runtime::DirectFile* closed_list[] = {&closed};
    EXPECT_EQ(error_of([&] { pipeline.allocate_temp_files(closed_list, 1, 1 << 20, {}); }), "300E29A7");

    pipeline.begin_plot(0, level, nullptr, 0, scaled_layout(g, 0, 8, 0));
    // While a plot runs, a second begin_plot and allocate_temp_files are refused with the same
    // text.
    EXPECT_EQ(error_of([&] { pipeline.begin_plot(0, level, nullptr, 0, scaled_layout(g, 0, 8, 0)); }),
              "B495CDC4");
    EXPECT_EQ(error_of([&] { pipeline.allocate_temp_files(closed_list, 1, 1 << 20, {}); }), "B495CDC4");
    const uint64_t record = 42;
    pipeline.write(3, &record, 1);
    pipeline.begin_phase(1, level, scaled_layout(g, 0, 13, 1));
    // Table 1 was never read: the next phase cannot start, nor can the plot end.
    EXPECT_EQ(error_of([&] { pipeline.begin_phase(2, level, scaled_layout(g, 0, 22, 0)); }), "6A13C0D4");
    EXPECT_EQ(error_of([&] { pipeline.finish(); }), "984CBA9D");
    // abort drops the unread table and returns every node.
    EXPECT_NO_THROW(pipeline.abort());
    EXPECT_TRUE(pipeline.idle());
    EXPECT_EQ(pipeline.free_node_count(), 1024u);
    EXPECT_NO_THROW(pipeline.abort());  // safe when idle
}

TEST(BucketPipeline, SpillFailureSurfacesAndAbortReturnsEveryNode) {
    const BucketPipelineGeometry g{4096, 16384};
    TempDir dir;
    TempFiles files(dir.path, 2);
    // File 1 accepts three writes, then throws on each later one.
    files.files[1]->writes_left = 3;
    TestAllocator allocator;
    BucketPipeline pipeline(allocator, 1024, nullptr, g);
    pipeline.begin_plot(0, level, files.data(), 2, layout_for_phase(g, 2, 0));
    const std::string text = error_of([&] {
        uint8_t record[8];
        for (uint32_t id = 0; id < 128 * 6000; ++id) {
            make_table1(id, record);
            pipeline.write(table1_bucket(id), record, 1);
        }
        pipeline.begin_phase(1, level, layout_for_phase(g, 2, 1));
    });
    // The spill error reaches this thread, from a write or from begin_phase, carrying the file's
    // own text.
    EXPECT_EQ(text, "disk on fire");
    EXPECT_NO_THROW(pipeline.abort());
    EXPECT_EQ(pipeline.free_node_count(), 1024u);

    // Healthy files again: the pipeline is reusable.
    files.files[1]->writes_left = INT64_MAX;
    PhaseDriver driver(pipeline, g, 2);
    driver.set_files(files.data());
    driver.run(128 * 2000);
}

TEST(BucketPipeline, AllocationExtendsFilesWithZerosAndReportsProgress) {
    const BucketPipelineGeometry g{4096, 2048};
    TempDir dir;
    TempFiles files(dir.path, 2);
    TestAllocator allocator;
    // The second file is already longer than the target: it is cut and
    // counts as complete.
    // Direct I/O wants aligned buffers.
    struct AlignedBlock {
        // 4096-byte alignment, with 1 MiB a multiple of it as aligned_alloc requires.
        uint8_t* bytes = static_cast<uint8_t*>(std::aligned_alloc(4096, 1 << 20));
        ~AlignedBlock() { std::free(bytes); }
        uint8_t* data() const { return bytes; }
        uint64_t size() const { return 1 << 20; }
    } block;
    std::memset(block.data(), 0xEE, block.size());
    // Twelve 1 MiB blocks of 0xEE make file 1 longer than the target.
    for (int i = 0; i < 12; ++i) files.files[1]->write(uint64_t(i) << 20, block.data(), block.size());

    std::atomic<uint64_t> pause{1};  // file 0 may not be touched yet
    BucketPipeline pipeline(allocator, 1024, &pause, g);
    const uint64_t target = 9 * 1048576 + 100;  // rounded up to 4096
    const uint64_t rounded = 9 * 1048576 + 4096;
    std::vector<double> progress;
    pipeline.allocate_temp_files(files.data(), 2, target, [&](double f) {
        progress.push_back(f);
        // While paused the callback keeps being called; the twentieth call lifts the pause.
        if (progress.size() == 20) {
            pause = 0;
            // Nothing moved while file 0 was paused.
            EXPECT_EQ(progress.front(), 0.0);
            EXPECT_EQ(progress.back(), 0.0);
        }
        return true;
    });
    ASSERT_GE(progress.size(), 21u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(fs::file_size(dir.path / "file0.tmp"), rounded);
    EXPECT_EQ(fs::file_size(dir.path / "file1.tmp"), rounded);
    // Reads file 0 back in 1 MiB pieces, the last only 4096 bytes, and expects only zeros.
    for (uint64_t at = 0; at < rounded; at += block.size()) {
        const uint64_t n = std::min<uint64_t>(block.size(), rounded - at);
        ASSERT_EQ(files.files[0]->read(at, block.data(), n), n);
        ASSERT_TRUE(std::all_of(block.data(), block.data() + n, [](uint8_t v) { return v == 0; })) << at;
    }
    EXPECT_TRUE(pipeline.idle());

    // A progress callback that answers false stops the allocation, also
    // while the files are paused.
    files.files[0]->trim(0);
    pause = 3;
    int calls = 0;
    // The callback answers true once and false on its second call, which ends the allocation
    // before file 0 grows.
    pipeline.allocate_temp_files(files.data(), 2, 64 * 1048576, [&](double) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(fs::file_size(dir.path / "file0.tmp"), 0u);
    EXPECT_TRUE(pipeline.idle());
    pause = 0;

    // A failed write of the zero fill is rethrown.
    files.files[0]->writes_left = 0;
    // With writes_left at 0 the first zero-fill write throws, and abort follows.
    EXPECT_EQ(error_of([&] { pipeline.allocate_temp_files(files.data(), 2, 64 * 1048576, {}); }), "disk on fire");
    pipeline.abort();
}
