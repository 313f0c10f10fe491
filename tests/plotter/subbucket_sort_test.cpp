/*
 * Checks the sorts applied to a sub-bucket after re-bucketing, against reference orders built with
 * std::sort and std::stable_sort. radix_sort_entries orders packed records by the 8-byte key at
 * offset 4, then by the 14-bit position, then by the trailing bytes read as little-endian words.
 * radix_sort_nine_byte_entries sorts 9-byte records in place by their first 8 bytes. The
 * sub-bucket task, run through StepBuffers::sort, orders records by group alone or by group then
 * key, and fills group_counts and group_starts for each group. A group number out of range makes
 * the task fail before any byte moves.
 */
#include "plotter/subbucket_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/plotter/bucket_test_support.h"
#include "tests/plotter/cpu_step_support.h"

namespace plotter {
namespace {

using plotter_test::error_of;
using plotter_test::StepBuffers;

using Record = std::vector<uint8_t>;

// Cuts count records of size bytes into separate vectors, so whole sequences can be compared with
// ==.
std::vector<Record> split(const uint8_t* p, uint64_t count, uint32_t size) {
    std::vector<Record> out;
    for (uint64_t i = 0; i < count; ++i) out.emplace_back(p + i * size, p + (i + 1) * size);
    return out;
}

// The sort key is the 8 bytes after the packed word; group_of drops the 14 position bits.
uint64_t word_key(const Record& r) { return load_u64(r.data() + 4); }
uint32_t group_of(const Record& r) { return load_u32(r.data()) >> 14; }

// Records with keys drawn from few values (many duplicates) or spread over
// all bits. With few keys the other bytes are 0, 1 or 2, so that equal keys
// are often decided by the position and by any word after the key; the last
// four bytes number the records, so no two are equal.
std::vector<Record> random_group(std::mt19937_64& rng, uint64_t count, uint32_t size, uint32_t key_values) {
    std::vector<Record> out;
    for (uint64_t i = 0; i < count; ++i) {
        Record r(size);
        for (uint8_t& b : r) b = static_cast<uint8_t>(key_values == 0 ? rng() : rng() % 3);
        // A value below 256 multiplied by 0x0101010101010101 repeats in all eight bytes. Distinct
        // keys therefore differ in every byte, and equal keys in none.
        const uint64_t key = key_values == 0 ? rng() : (rng() % key_values) * 0x0101010101010101ull;
        // Only records of 12 bytes or more have room for the 8-byte key after the packed word.
        if (size >= 12) store_u64(r.data() + 4, key);
        store_u32(r.data() + size - 4, static_cast<uint32_t>(i));
        out.push_back(r);
    }
    return out;
}

// The order of the key-sorted groups, spelled out: key; position (bits 0 to
// 13); then the bytes from 12 on read as little-endian 32-bit words, the last
// one zero-filled.
bool key_order(const Record& a, const Record& b) {
    if (word_key(a) != word_key(b)) return word_key(a) < word_key(b);
    const uint32_t pa = load_u32(a.data()) & 0x3FFF, pb = load_u32(b.data()) & 0x3FFF;
    if (pa != pb) return pa < pb;
    for (size_t at = 12; at < a.size(); at += 4) {
        uint32_t wa = 0, wb = 0;
        // The bound on at + i zero-fills a short last word. For 26 bytes the words start at 12,
        // 16, 20 and 24, and the last one takes only bytes 24 and 25.
        for (size_t i = 0; i < 4 && at + i < a.size(); ++i) {
            wa |= uint32_t{a[at + i]} << (8 * i);
            wb |= uint32_t{b[at + i]} << (8 * i);
        }
        if (wa != wb) return wa < wb;
    }
    return false;
}

// Joins the records back into one contiguous buffer, which is the form the sorts take as input.
std::vector<uint8_t> join(const std::vector<Record>& records) {
    std::vector<uint8_t> out;
    for (const Record& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(RadixSort, MatchesSortByKeyPositionAndTail) {
    std::mt19937_64 rng(1);
    // Every size is run with every count and key spread. The counts include 0, 1 and both sides of
    // 32.
    for (uint32_t size : {20u, 24u, 25u, 26u, 28u, 29u}) {
        for (uint64_t count : {0ull, 1ull, 2ull, 32ull, 33ull, 300ull, 9000ull}) {
            for (uint32_t key_values : {0u, 3u, 40u}) {
                std::vector<Record> records = random_group(rng, count, size, key_values);
                std::vector<uint8_t> source = join(records);
                // One extra byte set to 0xAB shows that the sort writes nothing past count * size
                // bytes.
                std::vector<uint8_t> destination(source.size() + 1, 0xAB);
                radix_sort_entries(size, source.data(), count, destination.data());
                std::sort(records.begin(), records.end(), key_order);
                ASSERT_EQ(split(destination.data(), count, size), records)
                    << "size " << size << " count " << count << " keys " << key_values;
                EXPECT_EQ(destination.back(), 0xAB);
            }
        }
    }
}

// Three 26-byte records of one key: position 5 goes last; of the two at
// position 3 the tail word 0x0002 (bytes 02 00) goes before 0x0101, as the
// device compares its item words, whatever order they come in.
TEST(RadixSort, EqualKeysByPositionThenTailWords) {
    std::vector<Record> records(3, Record(26, 0));
    const uint32_t positions[3] = {3, 3, 5};
    const uint8_t tails[3][2] = {{2, 0}, {1, 1}, {0, 0}};
    for (int i = 0; i < 3; ++i) {
        store_u32(records[i].data(), 7u << 14 | positions[i]);
        store_u64(records[i].data() + 4, 0x1234);
        records[i][24] = tails[i][0];
        records[i][25] = tails[i][1];
    }
    // Both arrival orders must give the same result, so ties on the key are settled by position
    // and tail words, not by input order.
    for (const std::vector<int>& order : {std::vector<int>{2, 1, 0}, std::vector<int>{1, 2, 0}}) {
        std::vector<Record> arrived;
        for (int i : order) arrived.push_back(records[i]);
        std::vector<uint8_t> source = join(arrived), destination(source.size());
        radix_sort_entries(26, source.data(), 3, destination.data());
        EXPECT_EQ(split(destination.data(), 3, 26), records);
    }
}

TEST(RadixSort, NineByteRecordsSortInPlaceByTheirFiftyNineBitKey) {
    std::mt19937_64 rng(2);
    for (uint64_t count : {0ull, 5ull, 32ull, 33ull, 20000ull}) {
        std::vector<Record> records;
        for (uint64_t i = 0; i < count; ++i) {
            Record r(9);
            // Few distinct high parts, so that the deep digits (down to bits 0 to 2) decide.
            const uint64_t key = (rng() % 4) << 51 | (rng() % 3) << 20 | (rng() & 0xF);
            store_u64(r.data(), key);
            // Byte 8 holds the index modulo 256, so the stable reference also fixes the order of
            // equal keys.
            r[8] = static_cast<uint8_t>(i);
            records.push_back(r);
        }
        std::vector<uint8_t> data = join(records);
        std::vector<uint8_t> scratch(data.size());
        // Sorts the data in place, using scratch of the same size as working room.
        radix_sort_nine_byte_entries(data.data(), count, scratch.data());
        // The reference is stable, so records with equal keys must keep their input order.
        std::stable_sort(records.begin(), records.end(),
                         [](const Record& a, const Record& b) { return load_u64(a.data()) < load_u64(b.data()); });
        ASSERT_EQ(split(data.data(), count, 9), records) << count;
    }
}

// The whole task against std::stable_sort: by group, and by group then the
// key order.
TEST(SortSubBucket, MatchesStableSortOfTheSameRecords) {
    struct Case {
        uint32_t size;
        bool key_sort;
    };
    std::mt19937_64 rng(3);
    for (const Case& c : {Case{8, false}, Case{13, false}, Case{23, false}, Case{26, false}, Case{20, true},
                          Case{24, true}, Case{25, true}, Case{29, true}}) {
        StepBuffers buffers(2, 3000, 29);
        std::vector<std::vector<Record>> expected(sub_bucket_count);
        // Sub-bucket 1 stays empty, 77 gets 2900 records, and 0 and 255 get 600 each. Sub-bucket 0
        // uses fully random keys; the others draw from only five key values.
        for (uint32_t j : {0u, 1u, 77u, 255u}) {
            const uint64_t n = j == 1 ? 0 : j == 77 ? 2900 : 600;
            std::vector<Record> records = random_group(rng, n, c.size, j == 0 ? 0 : 5);
            for (Record& r : records) {
                // Most records in few groups (large radix sorts), the rest anywhere.
                const uint32_t g = rng() % 3 == 0 ? rng() % 556 : (j == 255 ? 315 : 555) - rng() % 3;
                // Sub-bucket 0 gets positions over all 14 bits, the others only 0 to 3, so equal
                // keys often fall through to the tail words.
                store_u32(r.data(), g << 14 | uint32_t(rng() % (j == 0 ? 16384 : 4)));
            }
            if (n != 0) std::memcpy(buffers.arrays.records(j), join(records).data(), n * c.size);
            buffers.arrays.subbucket_fill[j] = n;
            // Without key_sort the reference keeps input order inside each group, so the task must
            // be stable within a group.
            std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
                if (group_of(a) != group_of(b)) return group_of(a) < group_of(b);
                return c.key_sort && key_order(a, b);
            });
            expected[j] = records;
        }
        buffers.sort(c.size, c.key_sort);
        for (uint32_t j = 0; j < sub_bucket_count; ++j) {
            const uint64_t n = buffers.arrays.subbucket_fill[j];
            ASSERT_EQ(split(buffers.arrays.records(j), n, c.size), expected[j]) << c.size << " sub-bucket " << j;
            uint64_t at = 0;
            for (uint32_t g = 0; g < groups_per_sub_bucket; ++g) {
                // Group slots continue from one sub-bucket to the next, at index j *
                // groups_per_sub_bucket + g.
                const uint64_t slot = uint64_t{j} * groups_per_sub_bucket + g;
                const uint64_t count = static_cast<uint64_t>(
                    std::count_if(expected[j].begin(), expected[j].end(), [&](const Record& r) { return group_of(r) == g; }));
                ASSERT_EQ(buffers.group_counts[slot], count);
                // Starts are the running sum of the counts within the sub-bucket, beginning at 0
                // for its first group.
                ASSERT_EQ(buffers.group_starts[slot], at);
                at += count;
            }
        }
    }
}

TEST(SortSubBucket, GroupOrderOnlyOrGroupThenKey) {
    // (group 1, key 9), (group 0, key 1), (group 1, key 2)
    for (bool key_sort : {false, true}) {
        StepBuffers buffers(1, 16, 25);
        uint8_t* p = buffers.arrays.records(4);
        const uint32_t groups[3] = {1, 0, 1};
        const uint64_t keys[3] = {9, 1, 2};
        for (int i = 0; i < 3; ++i) {
            std::memset(p + 25 * i, 0, 25);
            store_u32(p + 25 * i, groups[i] << 14);
            store_u64(p + 25 * i + 4, keys[i]);
        }
        buffers.arrays.subbucket_fill[4] = 3;
        buffers.sort(25, key_sort);
        // Without key_sort the two group-1 records keep their input order, so key 9 stays before
        // key 2.
        const std::vector<uint64_t> want = key_sort ? std::vector<uint64_t>{1, 2, 9} : std::vector<uint64_t>{1, 9, 2};
        for (int i = 0; i < 3; ++i) EXPECT_EQ(load_u64(p + 25 * i + 4), want[i]) << key_sort;
    }
}

TEST(SortSubBucket, EmptySubBucketGivesZeroGroups) {
    StepBuffers buffers(1, 16, 8);
    // Pre-filling with 7 shows that the sort writes every slot, even when there are no records at
    // all.
    std::fill(buffers.group_counts.begin(), buffers.group_counts.end(), 7);
    std::fill(buffers.group_starts.begin(), buffers.group_starts.end(), 7);
    buffers.sort(8, false);
    EXPECT_TRUE(std::all_of(buffers.group_counts.begin(), buffers.group_counts.end(), [](uint64_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(buffers.group_starts.begin(), buffers.group_starts.end(), [](uint64_t v) { return v == 0; }));
}

TEST(SortSubBucket, GroupOutsideTheSubBucketFailsBeforeAnythingMoves) {
    StepBuffers buffers(1, 16, 8);
    uint8_t* p = buffers.arrays.records(9);
    store_u32(p, 0x8AFFFF);  // group 555, position 16383: accepted
    store_u32(p + 4, 1);
    // Group 5 comes after group 555 in the input, so a passing sort swaps the two records.
    store_u32(p + 8, 5 << 14);
    store_u32(p + 12, 2);
    buffers.arrays.subbucket_fill[9] = 2;
    buffers.sort(8, false);
    EXPECT_EQ(load_u32(p), 5u << 14);
    EXPECT_EQ(load_u32(p + 8), 0x8AFFFFu);

    // 0x8B0000 is group 556 at position 0, one past the last accepted group.
    store_u32(p + 8, 0x8B0000);
    const std::vector<uint8_t> before(p, p + 16);
    SubBucketSort s{&buffers.arrays, buffers.groups(), buffers.scratch_ptrs, 8, false};
    EXPECT_EQ(error_of([&] { sort_sub_bucket_task(s, 0, 9); }), "invalid temp file or faulty RAM: C2D541B9");
    // Comparing all 16 bytes shows that the failed task wrote nothing.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 16), before);
}

TEST(SortSubBucket, TableSevenTaskSortsTheWholeSubBucket) {
    StepBuffers buffers(1, 100, 29);
    std::mt19937_64 rng(4);
    std::vector<Record> records;
    for (int i = 0; i < 90; ++i) {
        Record r(9);
        // Shifting right by 5 leaves 59-bit keys. Byte 8 is 200, the number of the sub-bucket
        // these records sit in.
        store_u64(r.data(), rng() >> 5);
        r[8] = 200;
        records.push_back(r);
    }
    std::memcpy(buffers.arrays.records(200), join(records).data(), 90 * 9);
    buffers.arrays.subbucket_fill[200] = 90;
    SubBucketSort s{&buffers.arrays, buffers.groups(), buffers.scratch_ptrs, 9, false};
    sort_table7_sub_bucket_task(s, 0, 200);
    // The reference orders records by load_u64 of their first 8 bytes, the same key the table-7
    // task sorts on.
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return load_u64(a.data()) < load_u64(b.data()); });
    EXPECT_EQ(split(buffers.arrays.records(200), 90, 9), records);
}

}  // namespace
}  // namespace plotter
