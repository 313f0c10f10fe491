/*
 * Tests the staging writers, which keep one slot per bucket in a buffer, count each slot's records
 * in `fill`, hand a slot to the bound BucketSink the moment it is full, and on flush hand over the
 * rest in bucket order and unbind. Calls must run bind, then append, then flush: binding while
 * bound, binding with records left over and flushing while unbound all throw. Creation takes one
 * block and one buffer from two allocators and gives both back, and a refused request gives
 * std::bad_alloc. Multithreaded tests cover the path into MemoryBucketSink and
 * store_downloaded_bucket_task.
 */
#include "plotter/bucket_staging_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/thread_pool.h"
#include "tests/plotter/bucket_test_support.h"

using namespace plotter;
using plotter_test::error_of;
using plotter_test::TestAllocator;

namespace {

// Records every call with a copy of its records.
class RecordingSink final : public BucketSink {
public:
    // Keeps a copy of each write's bucket, bytes and count for later checks.
    explicit RecordingSink(uint32_t record_size) : record_size_(record_size) {}

    struct Call {
        uint64_t bucket;
        std::vector<uint8_t> bytes;
        uint64_t count;
    };

    void write(uint64_t bucket, const void* records, uint64_t count) override {
        const auto* p = static_cast<const uint8_t*>(records);
        // Writes may come from several pool threads at once.
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies count * record_size bytes, so the checks see the records as they were at the call
        // even if the caller reuses that memory.
        calls.push_back({bucket, std::vector<uint8_t>(p, p + count * record_size_), count});
    }

    std::vector<Call> calls;

private:
    uint32_t record_size_;
    std::mutex mutex_;
};

}  // namespace

TEST(StagingWriter, SlotGoesToTheSinkExactlyWhenFull) {
    struct Case {
        uint32_t size;
        uint64_t per_slot;
    };
    // The per-slot counts equal 512 / size rounded down, e.g. 512 / 13 = 39.38 → 39, matching
    // 65,536 buffer bytes over 128 buckets.
    for (const Case c : {Case{8, 64}, Case{9, 56}, Case{13, 39}, Case{29, 17}, Case{20, 25}}) {
        SCOPED_TRACE(c.size);
        TestAllocator allocator;
        StagingWriterHandle writer = make_staging_writer(allocator, allocator);
        RecordingSink sink(c.size);
        writer->bind(sink);
        std::vector<uint8_t> record(c.size);
        for (uint64_t i = 0; i < c.per_slot - 1; ++i) {
            // Each record is filled with its index byte so the order in the sink can be checked.
            std::memset(record.data(), int(i), c.size);
            writer->append(127, record.data(), c.size);
        }
        EXPECT_TRUE(sink.calls.empty());
        EXPECT_EQ(writer->fill[127], c.per_slot - 1);
        std::memset(record.data(), int(c.per_slot - 1), c.size);
        writer->append(127, record.data(), c.size);
        ASSERT_EQ(sink.calls.size(), 1u);
        EXPECT_EQ(sink.calls[0].bucket, 127u);
        EXPECT_EQ(sink.calls[0].count, c.per_slot);
        // The records reach the sink in the order they were appended.
        for (uint64_t i = 0; i < c.per_slot; ++i) EXPECT_EQ(sink.calls[0].bytes[i * c.size], uint8_t(i));
        // A handed-over slot starts empty again.
        EXPECT_EQ(writer->fill[127], 0u);
        writer->flush();
        // Flushing with only empty slots adds no call.
        EXPECT_EQ(sink.calls.size(), 1u);
    }
}

TEST(StagingWriter, FlushHandsOverSlotsInBucketOrderAndUnbinds) {
    TestAllocator allocator;
    StagingWriterHandle writer = make_staging_writer(allocator, allocator);
    RecordingSink sink(8);

    // Nothing staged: no call, and the writer is free for the next phase.
    writer->bind(sink);
    // A flush with nothing staged makes no call but still unbinds.
    writer->flush();
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(writer->sink, nullptr);
    // A second flush without a bind throws.
    EXPECT_EQ(error_of([&] { writer->flush(); }), "0D86FEB5");

    writer->bind(sink);
    EXPECT_EQ(error_of([&] { writer->bind(sink); }), "628B520A");
    // Bucket 90 gets two records; flush must merge them into one call and sort the buckets to 0,
    // 3, 90, 127.
    for (uint32_t b : {90u, 3u, 90u, 0u, 127u}) {
        const uint64_t value = b;
        writer->append(b, &value, 8);
    }
    writer->flush();
    ASSERT_EQ(sink.calls.size(), 4u);
    const uint64_t expected_buckets[] = {0, 3, 90, 127};
    const uint64_t expected_counts[] = {1, 1, 2, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sink.calls[i].bucket, expected_buckets[i]);
        EXPECT_EQ(sink.calls[i].count, expected_counts[i]);
    }

    // A nonzero fill count set directly stands for records left in a slot, which bind refuses.
    writer->fill[5] = 1;  // a slot left over from a writer that was never flushed
    EXPECT_EQ(error_of([&] { writer->bind(sink); }), "2CE9ACE7");
}

TEST(StagingWriter, CreationTakesBothPartsAndGivesThemBack) {
    {
        TestAllocator block, buffer;
        {
            StagingWriterHandle writer = make_staging_writer(block, buffer);
            EXPECT_EQ(writer->buffer_size, 65536u);
            // The block is requested with 8-byte alignment.
            EXPECT_EQ(block.last_alignment(), 8u);
            EXPECT_EQ(block.outstanding(), 1);
            EXPECT_EQ(buffer.outstanding(), 1);
            EXPECT_EQ(writer->sink, nullptr);
            for (uint64_t f : writer->fill) EXPECT_EQ(f, 0u);
        }
        // Destroying the handle returns both the block and the buffer.
        EXPECT_EQ(block.outstanding(), 0);
        EXPECT_EQ(buffer.outstanding(), 0);
    }
    {
        TestAllocator block, buffer;
        SubBucketStagingWriterHandle writer = make_sub_bucket_staging_writer(block, buffer);
        // The sub-bucket writer's buffer is twice as large, holding slots for 256 sub-buckets.
        EXPECT_EQ(writer->buffer_size, 131072u);
    }
    // A refused block or buffer gives the standard out-of-memory exception
    // and leaves nothing taken.
    {
        // A limit of 0 refuses the first request.
        TestAllocator block(0), buffer;
        EXPECT_THROW(make_staging_writer(block, buffer), std::bad_alloc);
        // When the block is refused, no buffer is left taken.
        EXPECT_EQ(buffer.outstanding(), 0);
    }
    {
        TestAllocator block, buffer(0);
        EXPECT_THROW(make_staging_writer(block, buffer), std::bad_alloc);
        EXPECT_EQ(block.outstanding(), 0);
    }
}

TEST(StagingWriter, WorkersFillSubBucketsCompletely) {
    // Four workers stage 13-byte records into 256 sub-buckets; after the
    // flush every record is in its sub-bucket exactly once.
    constexpr uint32_t size = 13;
    // 128 × 300 records over 256 sub-buckets average 150 each; 600 leaves room for uneven hashing.
    constexpr uint64_t capacity = 600;
    constexpr uint64_t per_item = 300;
    std::vector<std::vector<uint8_t>> arrays(256, std::vector<uint8_t>(capacity * size));
    std::vector<uint8_t*> bases;
    for (auto& a : arrays) bases.push_back(a.data());
    MemoryBucketSink sink(size, bases.data(), capacity);

    TestAllocator allocator;
    std::vector<SubBucketStagingWriterHandle> writers;
    for (int w = 0; w < 4; ++w) writers.push_back(make_sub_bucket_staging_writer(allocator, allocator));
    for (auto& w : writers) w->bind(sink);

    runtime::ThreadPool pool;
    pool.start(4, runtime::heap_allocator(), 0);
    // Multiplies and keeps the top 8 bits, giving a sub-bucket from 0 to 255.
    auto bucket_of = [](uint32_t id) { return (id * 2654435761u) >> 24; };
    pool.run(
        [&](uint64_t worker, uint64_t item) {
            for (uint32_t j = 0; j < per_item; ++j) {
                // Each id from 0 to 38,399 is made exactly once.
                const uint32_t id = uint32_t(item * per_item + j);
                uint8_t record[size] = {};
                std::memcpy(record, &id, 4);
                // The last byte repeats the id's low byte, so a shifted copy of a 13-byte record
                // is caught.
                record[12] = uint8_t(id);
                // The worker index picks the writer, so no two threads share one.
                writers[worker]->append(bucket_of(id), record, size);
            }
        },
        128);
    // Flushes after run returns, so every append has finished.
    for (auto& w : writers) w->flush();
    pool.stop();

    std::vector<uint32_t> seen;
    for (uint32_t b = 0; b < 256; ++b) {
        ASSERT_LE(sink.size(b), capacity);
        for (uint64_t i = 0; i < sink.size(b); ++i) {
            const uint8_t* r = arrays[b].data() + i * size;
            uint32_t id;
            std::memcpy(&id, r, 4);
            EXPECT_EQ(bucket_of(id), b);
            EXPECT_EQ(r[12], uint8_t(id));
            seen.push_back(id);
        }
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 128 * per_item);
    // After sorting, the ids must run 0, 1, 2… with none missing or doubled.
    for (uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
}

TEST(StagingWriter, DownloadedBucketsMoveIntoTheSink) {
    constexpr uint32_t size = 9;
    RecordingSink sink(size);
    std::vector<uint32_t> counts(128), offsets(128);
    uint32_t total = 0;
    for (uint32_t i = 0; i < 128; ++i) {
        // Counts run from 0 to 4, and some buckets are empty, e.g. i = 0 and i = 5.
        counts[i] = (i * 7) % 5;
        // Offsets are the prefix sums of the counts, so the buckets lie back to back in the
        // download.
        offsets[i] = total;
        total += counts[i];
    }
    std::vector<uint8_t> download(total * size);
    for (uint32_t i = 0; i < 128; ++i)
        for (uint32_t j = 0; j < counts[i]; ++j) download[(offsets[i] + j) * size] = uint8_t(i);

    runtime::ThreadPool pool;
    pool.start(3, runtime::heap_allocator(), 0);
    pool.parallel_for_128([&](uint64_t, uint64_t i) {
        store_downloaded_bucket_task(sink, uint32_t(i), download.data(), offsets.data(), counts.data(), size);
    });
    pool.stop();
    // All 128 buckets reach the sink, the empty ones included, as writes with a count of 0.
    ASSERT_EQ(sink.calls.size(), 128u);
    for (const auto& call : sink.calls) {
        EXPECT_EQ(call.count, counts[call.bucket]);
        for (uint64_t j = 0; j < call.count; ++j) EXPECT_EQ(call.bytes[j * size], uint8_t(call.bucket));
    }
}
