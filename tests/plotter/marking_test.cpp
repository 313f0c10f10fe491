/*
 * Checks pair marking and entry compaction for one bucket. A bucket of records is re-bucketed,
 * sorted and marked. The resulting match counts, pair lists and 512-bit mark rows are compared
 * with a brute-force search over every pair of adjacent group slots. The marked records are then
 * compacted per sub-bucket into ring slices as park items, and the captured bytes, kept counts and
 * kept offsets are rebuilt by hand from the same records. Further tests pin the slot and group
 * capacity errors, the item widths per table and level, the item of a single record and the ring
 * failures.
 */
#include "plotter/marking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "tests/plotter/bucket_test_support.h"
#include "tests/plotter/cpu_step_support.h"

namespace plotter {
namespace {

using plotter_test::error_of;
using plotter_test::SliceCapture;
using plotter_test::SliceRing;
using plotter_test::StepBuffers;
using plotter_test::VectorSource;

// Bucket index used both for marking and for rebuilding y values as (bucket * groups_per_bucket +
// group) * kbc + position.
constexpr uint32_t bucket = 3;

// A bucket with dense groups at the edges of a few sub-buckets (so pairs
// cross sub-buckets), a lone group without neighbours, and records that
// share a position (so one record takes part in several pairs).
std::vector<uint8_t> clustered_bucket(std::mt19937_64& rng, uint32_t size) {
    // Each entry is a group index within the bucket (sub-bucket * 556 + group within the
    // sub-bucket) and the number of records it gets.
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // global group within the bucket, records
    for (uint32_t sub : {0u, 1u, 128u, 254u, 255u}) {
        // Each run covers the first 8 and the last 4 groups of the chosen sub-bucket; sub-bucket
        // 255 is shorter, so its run ends at group 315 instead of 555.
        const uint32_t last = sub == 255 ? 315 : 555;
        for (uint32_t j = 0; j < 8; ++j) groups.push_back({sub * 556 + j, 60});
        for (uint32_t j = last - 3; j <= last; ++j) groups.push_back({sub * 556 + j, 60});
    }
    // Groups 299 and 301 of sub-bucket 128 stay empty, so these 50 records must end up with no
    // pairs and no marks.
    groups.push_back({128 * 556 + 300, 50});  // no neighbour
    std::vector<uint8_t> out;
    for (auto [group, n] : groups) {
        for (uint32_t i = 0; i < n; ++i) {
            std::vector<uint8_t> r(size);
            for (uint8_t& b : r) b = static_cast<uint8_t>(rng());
            // The first six records of every group share position 1000, so any record matching one
            // of them matches all six; the rest are spread over 0 to kbc - 1.
            const uint32_t position = i < 6 ? 1000 : uint32_t(rng() % pos::kbc);
            // The first word packs the group above bit 14 and the position in the low 14 bits,
            // which the brute force reads back with the 0x3FFF mask.
            store_u32(r.data(), group << 14 | position);
            out.insert(out.end(), r.begin(), r.end());
        }
    }
    return out;
}

struct MarkCase {
    uint32_t table;
    uint32_t level_byte;
};

class MarkingAgainstBruteForce : public testing::TestWithParam<MarkCase> {};

TEST_P(MarkingAgainstBruteForce, PairsMarksItemsAndKeptCounts) {
    const MarkCase c = GetParam();
    // The input records belong to c.table, whose entry size entry_size takes at index c.table - 1.
    const uint32_t size = entry_size(c.table - 1, c.level_byte);
    const ParkItemKind kind = park_item_kind(c.table, c.level_byte, 1000003);
    // Seeding from the case makes each parameterisation reproducible while giving each one
    // different data.
    std::mt19937_64 rng(c.table * 100 + c.level_byte);
    StepBuffers buffers(3, 2048, 29);
    VectorSource source(clustered_bucket(rng, size), size);
    buffers.rebucket(c.table, size, source);
    buffers.sort(size, true);
    buffers.mark(bucket, size);

    // Brute force over every pair of adjacent slots.
    const MatchArrays marks = buffers.marks();
    // Expected mark rows: 8 words of 64 bits per slot, one bit per record index below 512.
    std::vector<std::array<uint64_t, 8>> rows(group_slot_count, std::array<uint64_t, 8>{});
    auto set_bit = [&](uint64_t g, uint32_t k) { rows[g][k / 64] |= uint64_t{1} << (k % 64); };
    uint64_t pair_total = 0;
    for (uint64_t g = 0; g + 1 < group_slot_count; ++g) {
        // A slot pairs only with its successor, so if either side is empty, no pairs may be
        // recorded for slot g.
        if (buffers.group_counts[g] == 0 || buffers.group_counts[g + 1] == 0) {
            ASSERT_EQ(marks.match_counts[g], 0u);
            continue;
        }
        std::set<std::pair<uint32_t, uint32_t>> expected;
        // y of position 0 in slot g; slot g + 1 starts one kbc higher, hence the extra pos::kbc on
        // the right side.
        const uint64_t base = (uint64_t{bucket} * pos::groups_per_bucket + g) * pos::kbc;
        for (uint32_t l = 0; l < buffers.group_counts[g]; ++l) {
            for (uint32_t r = 0; r < buffers.group_counts[g + 1]; ++r) {
                const uint64_t yl = base + (load_u32(buffers.group(g, size) + l * size) & 0x3FFF);
                const uint64_t yr = base + pos::kbc + (load_u32(buffers.group(g + 1, size) + r * size) & 0x3FFF);
                // Each matching pair marks its left record in row g and its right record in row g
                // + 1; a record in several pairs sets the same bit again.
                if (pos::is_kbc_match(yl, yr)) {
                    expected.insert({l, r});
                    set_bit(g, l);
                    set_bit(g + 1, r);
                }
            }
        }
        std::set<std::pair<uint32_t, uint32_t>> found;
        // Pairs are compared as sets, so the order in which marking stores them is not checked.
        for (uint64_t p = 0; p < marks.match_counts[g]; ++p)
            found.insert({marks.pairs_of(g)[p].left, marks.pairs_of(g)[p].right});
        ASSERT_EQ(found, expected) << "slot " << g;
        pair_total += expected.size();
    }
    // Guards against data that yields almost no pairs, which would make the comparisons above say
    // little.
    EXPECT_GT(pair_total, 200u);
    for (uint64_t g = 0; g < group_slot_count; ++g)
        for (uint32_t w = 0; w < 8; ++w) ASSERT_EQ(marks.row_of(g)[w], rows[g][w]) << "slot " << g;
    // Records at index 512 or above have no bit in a row, so they count as unmarked.
    auto marked = [&](uint64_t g, uint64_t k) { return k < 512 && ((rows[g][k / 64] >> (k % 64)) & 1) != 0; };

    // Compaction into a ring whose step starts at slot 300.
    SliceRing ring(512, 4096, 300);
    SliceCapture capture;
    capture.item_bytes = kind.item_bytes();
    Compaction compaction{&buffers.arrays, buffers.groups(), marks, size, kind, ring.ring, capture.submitter()};
    // parallel_for_256 calls the task with a worker index and a sub-bucket index.
    buffers.pool.parallel_for_256([&](uint64_t w, uint64_t b) { compact_entries_task(compaction, w, b); });
    uint64_t kept_total = 0;
    for (uint32_t b = 0; b < sub_bucket_count; ++b) {
        // Every sub-bucket submits exactly one slice, and sub-bucket b lands in ring slot (b +
        // 300) mod 512; for example, sub-bucket 250 lands in slot 38.
        ASSERT_EQ(capture.submitted[b], 1);
        EXPECT_EQ(capture.addresses[b], ring.storage.data() + ((b + 300) % 512) * 4096 * 8);
        std::vector<uint8_t> items;
        for (uint32_t j = 0; j < groups_per_sub_bucket; ++j) {
            const uint64_t g = uint64_t{b} * groups_per_sub_bucket + j;
            uint64_t kept = 0;
            // Items follow the stored record order within each group, and the group order within
            // the sub-bucket.
            for (uint64_t k = 0; k < buffers.group_counts[g]; ++k) {
                if (!marked(g, k)) continue;
                ++kept;
                // The item is built from the 64-bit word that follows the record's first four
                // bytes.
                const uint64_t w = load_u64(buffers.group(g, size) + k * size + 4);
                uint8_t item[8];
                if (kind.back_pointer) {
                    // Back-pointer item: the bits from 54 up, times N (1000003 here), plus the 32
                    // bits from bit 22, written as 6 little-endian bytes; the low 22 bits are
                    // dropped.
                    const uint64_t v = (w >> 54) * 1000003 + ((w >> 22) & 0xFFFFFFFF);
                    for (int i = 0; i < 6; ++i) item[i] = static_cast<uint8_t>(v >> (8 * i));
                } else {
                    // Tuple item: the top tuple_bits of the word; only the first item_bytes bytes
                    // of the stored u64 are appended.
                    store_u64(item, w >> (64 - kind.tuple_bits));
                }
                items.insert(items.end(), item, item + kind.item_bytes());
            }
            // kept_counts[g] must equal the number of marked records found in slot g.
            ASSERT_EQ(marks.kept_counts[g], kept);
            kept_total += kept;
        }
        ASSERT_EQ(capture.items[b], items) << "sub-bucket " << b;
    }
    // compute_kept_offsets returns the total kept over all slots.
    EXPECT_EQ(compute_kept_offsets(marks), kept_total);
    // kept_offsets holds exclusive prefix sums: entry 556, the first slot of sub-bucket 1, equals
    // the sum of the kept counts of slots 0 to 555.
    EXPECT_EQ(marks.kept_offsets[556], marks.kept_counts[0] + [&] {
        uint64_t s = 0;
        for (int g = 1; g < 556; ++g) s += marks.kept_counts[g];
        return s;
    }());
}

// The cases mix tuple items ((4, 9) and (5, 14)) with back-pointer items ((5, 10)), per the widths
// checked in ParkItemKind.
INSTANTIATE_TEST_SUITE_P(StoredTables, MarkingAgainstBruteForce,
                         testing::Values(MarkCase{6, 9}, MarkCase{5, 14}, MarkCase{4, 9}, MarkCase{5, 10}));

// A group pair's pairs fill its slot exactly (24 left records on one position
// times 24 right records on a position they all match, 576 pairs), or one pair
// more (a further left record and its one partner): the first is kept whole,
// the second stops the step. A group of 512 records can be marked whole, one
// of 513 stops the step.
TEST(PairMarking, SlotAndGroupCapacities) {
    const uint32_t size = entry_size(4, 9);
    const uint64_t base = uint64_t{bucket} * pos::groups_per_bucket * pos::kbc;  // group 0 of the bucket
    // The code describes p and q as positions that match each other, and p2 and q2 as positions
    // for the one extra pair, relative to group 0 of the bucket.
    const auto [p, q, p2, q2] = plotter_test::lone_pairs(base);

    struct Case {
        uint32_t extra_pairs, lone_group;
        const char* error;
    };
    // An empty error string means mark must succeed; the two codes are what error_of reports for
    // 577 pairs in one slot and for a group of 513 records.
    for (const Case c : {Case{0, 512, ""}, Case{1, 0, "AB933CA7"}, Case{0, 513, "CB536D37"}}) {
        SCOPED_TRACE(std::to_string(c.extra_pairs) + " " + std::to_string(c.lone_group));
        // Each case gets its own seed: 512, 1 and 513.
        std::mt19937_64 rng(c.lone_group + c.extra_pairs);
        std::vector<uint8_t> bytes;
        auto add = [&](uint32_t group, uint32_t position) {
            std::vector<uint8_t> r(size);
            for (uint8_t& b : r) b = static_cast<uint8_t>(rng());
            store_u32(r.data(), group << 14 | position);
            bytes.insert(bytes.end(), r.begin(), r.end());
        };
        // Group 0 gets 24 records at p (plus one at p2) and group 1 gets 24 at q (plus one at q2):
        // 24 * 24 = 576 pairs, or 577 with the extra pair.
        for (uint32_t i = 0; i < 24 + c.extra_pairs; ++i) add(0, i < 24 ? p : p2);
        for (uint32_t i = 0; i < 24 + c.extra_pairs; ++i) add(1, i < 24 ? q : q2);
        // Group 300 has empty neighbours, so its records only exercise the group size limit.
        for (uint32_t i = 0; i < c.lone_group; ++i) add(300, uint32_t(rng() % pos::kbc));  // no neighbours

        StepBuffers buffers(3, 2048, 29);
        VectorSource source(bytes, size);
        buffers.rebucket(5, size, source);
        buffers.sort(size, true);
        EXPECT_EQ(error_of([&] { buffers.mark(bucket, size); }), c.error);
        // Failing cases stop after the error check, so their mark arrays are not inspected.
        if (*c.error != 0) continue;
        const MatchArrays marks = buffers.marks();
        // With the slot exactly full, it holds pairs_per_group_slot pairs, all 576 of them
        // distinct.
        ASSERT_EQ(marks.match_counts[0], pairs_per_group_slot);
        std::set<std::pair<uint32_t, uint32_t>> found;
        for (uint64_t k = 0; k < marks.match_counts[0]; ++k)
            found.insert({marks.pairs_of(0)[k].left, marks.pairs_of(0)[k].right});
        EXPECT_EQ(found.size(), 576u);
        // The 512 lone records fit in the group, but none of them is marked.
        for (uint32_t w = 0; w < mark_row_words; ++w) EXPECT_EQ(marks.row_of(300)[w], 0u);
    }
}

TEST(ParkItemKind, WidthsOfTheStoredTables) {
    // Table 4 items narrow by 14 bits from level 9 to level 10; table 5 items narrow by 8 bits per
    // level from 11 to 14.
    EXPECT_EQ(park_item_kind(4, 9, 0).tuple_bits, 52u);
    EXPECT_EQ(park_item_kind(4, 10, 0).tuple_bits, 38u);
    EXPECT_EQ(park_item_kind(5, 11, 0).tuple_bits, 63u);
    EXPECT_EQ(park_item_kind(5, 12, 0).tuple_bits, 55u);
    EXPECT_EQ(park_item_kind(5, 13, 0).tuple_bits, 47u);
    EXPECT_EQ(park_item_kind(5, 14, 0).tuple_bits, 39u);
    // Table 5 at level 10 and table 6 at level 14 use back-pointer items instead of tuples.
    EXPECT_TRUE(park_item_kind(5, 10, 7).back_pointer);
    EXPECT_TRUE(park_item_kind(6, 14, 7).back_pointer);
    // A table and level pair outside the supported set is rejected with std::invalid_argument.
    EXPECT_THROW(park_item_kind(4, 11, 0), std::invalid_argument);
}

// One marked record in group slot 0 of sub-bucket 0, compacted alone.
std::vector<uint8_t> compact_one(uint32_t table, uint32_t level_byte, uint64_t n, uint64_t word) {
    // Builds a one-record slot by hand instead of marking: the record is zeroed, the word after
    // its first four bytes is set, slot 0 gets one record and bit 0 of its mark row is set.
    const uint32_t size = entry_size(table - 1, level_byte);
    StepBuffers buffers(1, 16, 29);
    std::memset(buffers.arrays.records(0), 0, size);
    store_u64(buffers.arrays.records(0) + 4, word);
    buffers.group_counts[0] = 1;
    buffers.mark_bitmap[0] = 1;
    const ParkItemKind kind = park_item_kind(table, level_byte, n);
    SliceRing ring(2, 16, 0);
    SliceCapture capture;
    capture.item_bytes = kind.item_bytes();
    Compaction compaction{&buffers.arrays, buffers.groups(), buffers.marks(), size, kind, ring.ring,
                          capture.submitter()};
    // Worker 0 compacts sub-bucket 0 only, and its slice is the only capture returned.
    compact_entries_task(compaction, 0, 0);
    EXPECT_EQ(buffers.kept_counts[0], 1u);
    return capture.items[0];
}

TEST(CompactEntries, ItemOfARecord) {
    const uint64_t n = 0x123456789ull;
    // n exceeds 32 bits, so v = 3 * n + 7 checks that the product is carried in 64 bits; the low
    // bits 0x2AAAA must not reach the item.
    const uint64_t word = uint64_t{3} << 54 | uint64_t{7} << 22 | 0x2AAAA;
    const uint64_t v = 3 * n + 7;
    const std::vector<uint8_t> back = compact_one(5, 9, n, word);
    // The item is the 6 low bytes of v, least significant first.
    EXPECT_EQ(back, (std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24),
                                          uint8_t(v >> 32), uint8_t(v >> 40)}));
    const uint64_t w15 = 0xFEDCBA9876543210ull;
    // Table 5 at level 14 keeps 39 bits, so the item is the word shifted right by 64 - 39 = 25.
    const std::vector<uint8_t> tuple = compact_one(5, 14, 0, w15);
    EXPECT_EQ(load_u64(tuple.data()), w15 >> 25);
}

TEST(CompactEntries, RingAndCapacityFailures) {
    StepBuffers buffers(1, 64, 29);
    // Slot 556 * 3 + 4 is group 4 of sub-bucket 3, given 40 records while every other slot stays
    // empty.
    buffers.group_counts[556 * 3 + 4] = 40;  // sub-bucket 3
    const ParkItemKind kind = park_item_kind(6, 9, 5);
    // The same buffers and capture serve both blocks; only the ring differs.
    SliceCapture capture;
    {
        SliceRing ring(3, 16, 0);  // three slots: sub-bucket 3 has none
        Compaction compaction{&buffers.arrays, buffers.groups(), buffers.marks(), 20, kind, ring.ring,
                              capture.submitter()};
        // Sub-bucket 3 has no ring slot here, so the task reports 775564A8.
        EXPECT_EQ(error_of([&] { compact_entries_task(compaction, 0, 3); }), "775564A8");
        // An empty sub-bucket still hands over its (empty) slice, at ring slot (b + tail) mod n.
        compact_entries_task(compaction, 0, 2);
        EXPECT_EQ(capture.submitted[2], 1);
        EXPECT_TRUE(capture.items[2].empty());
    }
    {
        SliceRing ring(8, 4, 0);  // 32 bytes: five 6-byte items
        Compaction compaction{&buffers.arrays, buffers.groups(), buffers.marks(), 20, kind, ring.ring,
                              capture.submitter()};
        // The 40 records of sub-bucket 3 exceed the five items a 32-byte slot holds, so the task
        // reports BB3389CC and submitted[3] stays 0.
        EXPECT_EQ(error_of([&] { compact_entries_task(compaction, 0, 3); }), "BB3389CC");
        EXPECT_EQ(capture.submitted[3], 0);
    }
}

}  // namespace
}  // namespace plotter
