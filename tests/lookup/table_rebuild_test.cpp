/*
 * Tests for rebuilding tables 1 and 2 from the x ranges of a plot. They check that the f1 buckets
 * hold each distinct range once, that the radix sort only reorders records, and that table-2
 * matching stops at the candidate capacity. The fixture builds an engine with three mining
 * threads. The local f1 and f2 helpers compute the reference values that engine results are
 * checked against.
 */
#include "lookup/table_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <string>

#include "pos/chacha8.h"
#include "pos/fx.h"
#include "tests/lookup/lookup_fixture.h"
#include "tests/pos/real_proofs.h"

using lookup_test::LogLines;

namespace {

using lookup_test::error_of;

class TableRebuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        LookupEngineConfig config = lookup_test::engine_config(0);
        config.mining_threads = 3;
        engine = lookup_test::make_engine(config, log);
    }

    LogLines log;
    std::unique_ptr<LookupEngine> engine;
};

// Computes f1 for one x with the plot's ChaCha8 key.
pos::YValue f1(const uint8_t plot_id[32], uint32_t x) {
    pos::YValue y = 0;
    pos::compute_f1(pos::make_chacha8_key(plot_id), &x, 1, &y);
    return y;
}

pos::YValue f2(uint32_t left, uint32_t right, pos::YValue y_left) {
    // compute_f2 takes 16-lane aligned inputs; only lane 0 is set and read back.
    alignas(64) uint32_t ml[16] = {left}, mr[16] = {right}, out[32];
    alignas(64) pos::YValue yl[16] = {y_left}, y[16];
    pos::compute_f2(ml, mr, yl, out, y, 1);
    return y[0];
}

// Regenerating the x ranges of four leaves of a real proof and matching them
// twice must give back the proof's own table-3 entry: its two table-2 pairs,
// with the y of the left pair.
TEST_F(TableRebuildTest, RealProofsComeBackFromTheirRanges) {
    const auto proofs = pos::test::load_real_proofs();
    struct Case {
        size_t proof;
        size_t quarter;  // which four x values of the proof (the table-3 entry)
        uint8_t level;
    };
    // The last case uses level 2, so each range covers 2^18 x values instead of 2^16.
    for (const Case& c : {Case{0, 0, 0}, Case{1, 5, 0}, Case{2, 15, 0}, Case{3, 9, 2}}) {
        SCOPED_TRACE(::testing::Message() << "proof " << c.proof << " entry " << c.quarter);
        const auto& proof = pos::test::proof_at(proofs, c.proof);
        const uint32_t* x = proof.x + 4 * c.quarter;
        // In proof order the left leaf of each pair is the left match.
        const pos::YValue y0 = f1(proof.plot_id, x[0]);
        ASSERT_TRUE(pos::is_kbc_match(y0, f1(proof.plot_id, x[1])));
        ASSERT_TRUE(pos::is_kbc_match(f1(proof.plot_id, x[2]), f1(proof.plot_id, x[3])));

        uint32_t ranges[4];
        // A range is the x value with its low level + 16 bits dropped.
        for (int i = 0; i < 4; ++i) ranges[i] = x[i] >> (c.level + 16);
        Table3Candidate candidates[8];
        uint64_t ys[8];
        const uint64_t count = engine->rebuild_table2_on_cpu(proof.plot_id, c.level, ranges, candidates, 8, ys, 8, 0);
        // Each pair packs its left x in the low 32 bits and its right x in the high 32 bits.
        const Table3Candidate wanted{uint64_t{x[0]} | uint64_t{x[1]} << 32, uint64_t{x[2]} | uint64_t{x[3]} << 32};
        bool found = false;
        for (uint64_t i = 0; i < count; ++i) {
            if (candidates[i].left_pair != wanted.left_pair || candidates[i].right_pair != wanted.right_pair) continue;
            found = true;
            EXPECT_EQ(ys[i], f2(x[0], x[1], y0));
        }
        EXPECT_TRUE(found) << count << " candidates";
    }
}

TEST_F(TableRebuildTest, GeneratesEachDistinctRangeOnceIntoItsBuckets) {
    uint8_t plot_id[32];
    for (int i = 0; i < 32; ++i) plot_id[i] = static_cast<uint8_t>(i * 29 + 3);
    struct Case {
        std::array<uint32_t, 4> ranges;
        std::vector<uint32_t> distinct;
    };
    // Repeated ranges must be generated only once; for example, {7, 3, 7, 5} yields 3 × 65536 =
    // 196608 records.
    for (const Case& c : {Case{{7, 3, 7, 5}, {3, 5, 7}}, Case{{9, 9, 9, 9}, {9}}}) {
        engine->generate_table1_buckets(plot_id, 0, c.ranges.data(), 0);
        uint64_t total = 0;
        std::vector<uint32_t> xs;
        for (uint64_t b = 0; b < LookupEngine::table1_bucket_count; ++b) {
            total += engine->table1_bucket_counts[b];
            for (uint64_t i = 0; i < engine->table1_bucket_counts[b]; ++i) {
                // A record holds x in its low 32 bits and the packed y in its high 32 bits.
                const uint64_t record = engine->table1_buckets[b][i];
                const auto x = static_cast<uint32_t>(record);
                xs.push_back(x);
                if (i % 97 != 0) continue;  // spot-check the records against f1
                const pos::YValue y = f1(plot_id, x);
                ASSERT_EQ(pos::PackedY::bucket_of(y), b);
                ASSERT_EQ(record >> 32, pos::PackedY::from_y(y).value);
            }
        }
        ASSERT_EQ(total, c.distinct.size() << 16);
        std::sort(xs.begin(), xs.end());
        for (size_t r = 0; r < c.distinct.size(); ++r) {
            // After sorting, the 65536 x values of distinct range r run from range << 16 to
            // ((range + 1) << 16) - 1.
            EXPECT_EQ(xs[r << 16], c.distinct[r] << 16);
            EXPECT_EQ(xs[((r + 1) << 16) - 1], ((c.distinct[r] + 1) << 16) - 1);
        }
    }
    // Levels and ranges a version-1 plot cannot hold.
    const uint32_t too_far[4] = {0, 0, 0, 1u << 14};
    EXPECT_EQ(error_of([&] { engine->generate_table1_buckets(plot_id, 2, too_far, 0); }),
              "invalid plot file: 17AF030F");
    const uint32_t zero[4] = {};
    EXPECT_EQ(error_of([&] { engine->generate_table1_buckets(plot_id, 5, zero, 0); }),
              "invalid plot file: 17AF030F");
    // The writers are free again afterwards.
    engine->generate_table1_buckets(plot_id, 0, zero, 0);
}

TEST(TableRebuildSortTest, RecordsEndOrderedByGroup) {
    std::mt19937_64 rng(9);
    for (uint64_t n : {1u, 31u, 33u, 5000u}) {
        // Crowded high bits put many records into one first-pass class.
        std::vector<uint64_t> records(n), scratch(n);
        // The high word takes a class of 0, 1 or 2 at bits 23–24 plus 23 random bits, which crowds
        // the upper bits into a few values.
        for (auto& r : records) r = (rng() & 0xFFFFFFFFull) | uint64_t((rng() % 3) << 23 | (rng() & 0x7FFFFF)) << 32;
        std::vector<uint64_t> before = records;
        radix_sort_table1_records(records.data(), n, scratch.data());
        // Only the bits from 46 upward must end up non-decreasing; order within a group is free.
        for (uint64_t i = 1; i < n; ++i) ASSERT_LE(records[i - 1] >> 46, records[i] >> 46) << i;
        // Sorting both copies fully shows that the radix sort kept exactly the same multiset of
        // records.
        std::sort(before.begin(), before.end());
        std::vector<uint64_t> after = records;
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after);
    }
}

TEST_F(TableRebuildTest, AtMostEightCandidates) {
    // Offset 0 in both even groups matches (m = 0, parity 0).
    auto entry = [](uint64_t group, uint64_t id) {
        return RebuiltTable2Entry{{id, (group << pos::PackedY::offset_bits) | 0}};
    };
    std::vector<RebuiltTable2Entry> left = {entry(10, 1), entry(10, 2), entry(10, 3), entry(10, 4)};
    std::vector<RebuiltTable2Entry> right = {entry(11, 5), entry(11, 6)};
    Table3Candidate candidates[8];
    uint64_t ys[8];
    uint64_t count = 0;
    lookup_match_table2_groups(*engine, left.data(), 4, right.data(), 2, 10, candidates, ys, 8, count);
    // Four left entries times two right entries give exactly 8 candidates. They come out
    // left-major: (1, 5) first and (4, 6) last.
    ASSERT_EQ(count, 8u);
    EXPECT_EQ(candidates[0].left_pair, 1u);
    EXPECT_EQ(candidates[0].right_pair, 5u);
    EXPECT_EQ(candidates[7].left_pair, 4u);
    EXPECT_EQ(candidates[7].right_pair, 6u);
    // Offset 0 in group 10 gives the y value 10 × kbc.
    EXPECT_EQ(ys[3], 10u * pos::kbc);

    count = 0;
    right.push_back(entry(11, 7));
    left.pop_back();
    left.pop_back();  // 2 x 3 = 6 pairs, then 3 more from a third left entry
    left.push_back(entry(10, 9));
    // Nine matching pairs exceed the capacity of 8, so the call throws once the buffer is full,
    // and count stays at 8.
    EXPECT_EQ(error_of([&] {
                  lookup_match_table2_groups(*engine, left.data(), 3, right.data(), 3, 10, candidates, ys, 8, count);
              }),
              "2FB035D8");
    EXPECT_EQ(count, 8u);
}

}  // namespace
