/*
 * Tests MemoryBucketSink, which appends fixed-size records to per-sub-bucket arrays named by a
 * table of 256 base pointers with one shared capacity, and keeps a size for each sub-bucket. A
 * write that would run past the capacity is refused with a runtime_error and changes neither the
 * size nor the array, while a write ending exactly at the capacity is taken. Two threads writing
 * to one sub-bucket must each get their own range.
 */
#include "plotter/bucket_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace plotter;

TEST(MemoryBucketSink, SubBucketTakesUpToItsCapacityAndRefusesMore) {
    // One real array of 134,436 records of 8 bytes; the other sub-buckets are
    // not written.
    std::vector<uint64_t> array(MemoryBucketSink::slice_entries + 1, ~0ull);
    // Only sub-bucket 200 gets storage; the null bases are never written.
    std::vector<uint8_t*> bases(256, nullptr);
    bases[200] = reinterpret_cast<uint8_t*>(array.data());
    // The capacity is one record short of the array, so its last element stays a sentinel that
    // shows any overrun.
    MemoryBucketSink sink(8, bases.data(), MemoryBucketSink::slice_entries);

    std::vector<uint64_t> chunk(100000);
    for (uint64_t i = 0; i < chunk.size(); ++i) chunk[i] = i;
    sink.write(200, chunk.data(), chunk.size());
    // The slots left after the first write; one more than this overflows the sub-bucket.
    const uint64_t rest = MemoryBucketSink::slice_entries - chunk.size();
    // One record past the array: nothing is stored, the size stays.
    try {
        sink.write(200, chunk.data(), rest + 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "1B4378B4");
    }
    EXPECT_EQ(sink.size(200), chunk.size());
    // The sentinel value just past the stored records shows the refused write copied nothing.
    EXPECT_EQ(array[chunk.size()], ~0ull);
    // Exactly to the array's end.
    sink.write(200, chunk.data(), rest);
    EXPECT_EQ(sink.size(200), MemoryBucketSink::slice_entries);
    // The second write appends after the first, starting with chunk[0] = 0.
    EXPECT_EQ(array[100000], 0u);                                   // second write begins
    // The last record is chunk[rest - 1], whose value is rest - 1.
    EXPECT_EQ(array[MemoryBucketSink::slice_entries - 1], rest - 1);
    EXPECT_EQ(array[MemoryBucketSink::slice_entries], ~0ull);       // nothing past the array
    EXPECT_EQ(sink.size(0), 0u);
}

TEST(MemoryBucketSink, ConcurrentWritersGetDisjointRanges) {
    constexpr uint64_t per_writer = 20000;
    // Ten spare records beyond the 40,000 written, so no write is refused.
    constexpr uint64_t capacity = 2 * per_writer + 10;
    std::vector<uint32_t> array(capacity, 0);
    // Every base points at the same array; only sub-bucket 7 is written.
    std::vector<uint8_t*> bases(256, reinterpret_cast<uint8_t*>(array.data()));
    MemoryBucketSink sink(4, bases.data(), capacity);

    auto writer = [&](uint32_t tag) {
        for (uint64_t i = 0; i < per_writer; i += 10) {
            uint32_t records[10];
            // The tag in the high bits tells the writers apart; the low bits run from 0 to 19,999.
            for (uint32_t j = 0; j < 10; ++j) records[j] = tag | uint32_t(i + j);
            sink.write(7, records, 10);
        }
    };
    std::thread a(writer, 0x10000000u), b(writer, 0x20000000u);
    a.join();
    b.join();
    EXPECT_EQ(sink.size(7), 2 * per_writer);
    std::vector<uint32_t> got(array.begin(), array.begin() + 2 * per_writer);
    // After sorting, writer 0x1's records come first, then writer 0x2's; a lost or overlapping
    // range would leave a value missing or doubled.
    std::sort(got.begin(), got.end());
    for (uint64_t i = 0; i < per_writer; ++i) {
        ASSERT_EQ(got[i], 0x10000000u | uint32_t(i));
        ASSERT_EQ(got[per_writer + i], 0x20000000u | uint32_t(i));
    }
}
