// The prover's first-table generation through the emulated runtime, against
// the CPU's f1 (ChaCha8) on small slices of the x space of real plot ids: the
// parameter record a pass builds, and what the kernel stores in which bucket.
// The full passes (2^28 ChaCha8 blocks) are scaled down through the record's
// work items and x bases.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/prover/prover_first_table.h"
#include "tests/gpu/prover_first_table_oracle.h"
#include "gpu/emu/emu_device.h"
#include "pos/chacha8.h"
#include "pos/kbc_match.h"
#include "tests/pos/real_proofs.h"

namespace {

using gpu::prover::ProverFirstTableParams;
using namespace gpu::prover::test;

class ProverFirstTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu::emu::reset();
        proofs_ = pos::test::load_real_proofs();
        ASSERT_FALSE(proofs_.empty());
    }
    void TearDown() override { gpu::emu::reset(); }

    // Runs the kernel on a fresh arena and compares every bucket with the CPU.
    Buckets run_and_compare(GPULayoutKey key, const ProverFirstTableParams& given, uint32_t ranges,
                            const uint8_t plot_id[32])
    {
        Arena arena(key);
        ProverFirstTableParams p = given;
        const ProverFirstTableParams real = gpu::prover::prover_first_table_params(
            chacha_key(plot_id).data(), zeros_, key.level() == 9 ? 4 : 0, arena.base(), words_,
            key.level() <= 10 ? 2 : 4, key);
        p.work_counter = real.work_counter;
        p.bucket_counts = real.bucket_counts;
        p.items = real.items;
        EXPECT_EQ(gpu::prover::launch_prover_first_table_kernel(nullptr, p, ranges, 6), cudaSuccess);
        const Buckets expected = expected_buckets(p, ranges, plot_id);
        const Buckets got = device_buckets(arena, p);
        EXPECT_GT(item_total(expected), 0u);
        EXPECT_EQ(item_total(got), item_total(expected));
        EXPECT_TRUE(got == expected) << "buckets differ from the CPU's f1";
        return got;
    }

    static std::array<uint8_t, 32> chacha_key(const uint8_t plot_id[32])
    {
        std::array<uint8_t, 32> k{};
        k[0] = 1;
        std::copy(plot_id, plot_id + 31, k.begin() + 1);
        return k;
    }

    ProverFirstTableParams params(GPULayoutKey key, const uint8_t plot_id[32], const uint8_t* bytes,
                                  const uint16_t* words)
    {
        static char arena;  // the pointers are replaced per run
        return gpu::prover::prover_first_table_params(chacha_key(plot_id).data(), bytes, key.level() == 9 ? 4 : 0,
                                                      &arena, words, key.level() <= 10 ? 2 : 4, key);
    }

    std::vector<pos::test::RealProof> proofs_;
    const uint8_t zeros_[8] = {};
    const uint16_t words_[8] = {};
};

TEST(ProverFirstTableRows, TheDivisionFreeRowIsExact)
{
    for (uint32_t k = 0; k < 150208; ++k)
        ASSERT_EQ(gpu::prover::strip_row(k), k / 480) << k;
}

TEST_F(ProverFirstTable, RecordFollowsTheLevelAndTier)
{
    struct Case {
        uint32_t level, tier;
        uint32_t ranges, h, cap, shift, wrap;
        bool count_down;
        uint32_t work_items, work_shift;
    };
    const Case cases[] = {
        {9, 0, 2, 71048, 142208, 5, 2371, false, 32768, 13},
        {10, 0, 2, 17762, 35552, 3, 2371, false, 131072, 17},
        {10, 3, 2, 17762, 35552, 0, 424, true, 131072, 17},
        {11, 0, 4, 35524, 142208, 5, 8491, false, 131072, 17},
        {12, 1, 4, 71048, 284416, 5, 8491, false, 131072, 17},
        {14, 0, 4, 284191, 1137664, 8, 63063, false, 131072, 17},
    };
    const uint8_t bytes[8] = {3, 7, 9, 14, 1, 2, 5, 15};
    const uint16_t words[8] = {5, 11, 2, 40, 7, 8, 9, 10};
    for (const Case& c : cases) {
        const GPULayoutKey key = GPULayoutKey::make(c.level, c.tier);
        const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tier " << c.tier);
        const ProverFirstTableParams p = params(key, proofs_[0].plot_id, bytes, words);
        EXPECT_EQ(p.group_limit, c.h);
        for (uint32_t i = 0; i < c.ranges; ++i) {
            const uint64_t g = words[i];
            EXPECT_EQ(p.first_group[i], g * c.h);
            EXPECT_EQ(p.range_offset[i], i * (c.cap / c.ranges));
            EXPECT_EQ(p.y_start[i], g * c.h * 15113 / 64);
            EXPECT_EQ(p.y_end[i], ((g + 1) * c.h * 15113 + 15112) / 64);
        }
        EXPECT_EQ(p.bucket_shift, c.shift);
        EXPECT_EQ(p.bucket_mask, (1u << c.shift) - 1);
        EXPECT_EQ(p.last_slot, c.wrap);
        EXPECT_EQ(p.count_down, c.count_down ? 1u : 0u);
        EXPECT_EQ(p.top_index, a.column_bytes / 8 - 1);
        EXPECT_EQ(p.row_stride, 480 * a.column_count);
        EXPECT_EQ(p.work_items, c.work_items);
        EXPECT_EQ(p.work_shift, c.work_shift);
        EXPECT_EQ(p.work_mask, c.work_items / (c.level == 9 ? 4 : 1) - 1);
        // The key's words: 0x01 and the plot id's first bytes, little-endian.
        const uint8_t* id = proofs_[0].plot_id;
        EXPECT_EQ(p.chacha.key[0], 1u | uint32_t(id[0]) << 8 | uint32_t(id[1]) << 16 | uint32_t(id[2]) << 24);
        if (c.level == 9)
            for (uint32_t i = 0; i < 4; ++i)
                EXPECT_EQ(p.x_base[i], uint32_t(bytes[i]) << 18);
        else
            for (uint32_t i = 0; i < 4; ++i)
                EXPECT_EQ(p.x_base[i], 0u);
    }

    // The last value of a level-14 word: the range end is capped.
    const uint16_t last[4] = {63, 0, 0, 0};
    const ProverFirstTableParams p = params(GPULayoutKey::make(14, 0), proofs_[0].plot_id, bytes, last);
    EXPECT_EQ(p.y_end[0], 0xFFFFFFFFu);
    EXPECT_EQ(p.y_start[0], uint64_t(63) * 284191 * 15113 / 64);
}

TEST_F(ProverFirstTable, RefusesWrongHalvesAndLevels)
{
    static char arena;
    const uint8_t* id = proofs_[0].plot_id;
    auto call = [&](uint32_t level, uint32_t byte_half, uint32_t word_half) {
        return thrown_code([&] {
            gpu::prover::prover_first_table_params(chacha_key(id).data(), zeros_, byte_half, &arena, words_,
                                                   word_half, GPULayoutKey::make(level, 0));
        });
    };
    EXPECT_EQ(call(9, 4, 2), nullptr);
    EXPECT_EQ(call(10, 0, 2), nullptr);
    EXPECT_EQ(call(13, 0, 4), nullptr);
    EXPECT_STREQ(call(9, 0, 2), "A4675985");
    EXPECT_STREQ(call(10, 4, 2), "A4675985");
    EXPECT_STREQ(call(11, 0, 2), "A4675985");
    EXPECT_STREQ(call(9, 4, 4), "A4675985");
    EXPECT_STREQ(call(8, 0, 4), "1640353E");
    EXPECT_STREQ(call(15, 0, 4), "1640353E");
    EXPECT_STREQ(call(8, 0, 2), "A4675985");
}

// Level 10 around the first x values of a real proof: the stored items are
// exactly the CPU's, and the proof's first pairs, read back from the
// buckets, are kBC matches.
TEST_F(ProverFirstTable, RealProofValuesLandInTheirBuckets)
{
    const auto& proof = pos::test::proof_at(proofs_, 1);
    const pos::ChaCha8Key key = pos::make_chacha8_key(proof.plot_id);
    const uint32_t h = gpu::prover::groups_per_value(10);
    const uint16_t words[2] = {uint16_t(f1(key, proof.x[0]) / 15113 / h), uint16_t(f1(key, proof.x[2]) / 15113 / h)};
    const GPULayoutKey layout = GPULayoutKey::make(10, 0);
    ProverFirstTableParams p = params(layout, proof.plot_id, zeros_, words);
    cover_x_values(p, {proof.x[0], proof.x[1], proof.x[2], proof.x[3]});
    const Buckets got = run_and_compare(layout, p, 2, proof.plot_id);

    // y of every stored x, rebuilt from its bucket and packed word alone.
    std::map<uint32_t, uint64_t> y_of;
    for (const auto& [bucket, items] : got) {
        for (const Item& it : items) {
            const uint32_t index = (bucket << p.bucket_shift) | (it.word0 >> 16);
            const uint32_t range = index / (35552 / 2);
            const uint64_t group = p.first_group[range] + (index - p.range_offset[range]);
            y_of[it.x] = group * 15113 + (it.word0 & 0xFFFF);
        }
    }
    unsigned pairs = 0;
    for (int i = 0; i < 4; i += 2) {
        if (!y_of.count(proof.x[i]) || !y_of.count(proof.x[i + 1]))
            continue;  // the pair straddles a range's end
        const uint64_t a = y_of[proof.x[i]], b = y_of[proof.x[i + 1]];
        EXPECT_TRUE(pos::is_kbc_match(a, b) || pos::is_kbc_match(b, a)) << "pair " << i / 2;
        ++pairs;
    }
    EXPECT_GE(pairs, 1u);
}

// Level 9: only the four x regions (bits 22-25 of x) that the tuple bytes
// name are generated.
TEST_F(ProverFirstTable, LevelNineGeneratesOnlyTheNamedXRegions)
{
    const auto& proof = pos::test::proof_at(proofs_, 2);
    const uint8_t bytes[4] = {2, 5, 11, 15};
    const uint16_t words[2] = {17, 201};
    const GPULayoutKey layout = GPULayoutKey::make(9, 0);
    ProverFirstTableParams p = params(layout, proof.plot_id, bytes, words);
    // Four work items per region instead of 8192.
    p.work_items = 16;
    p.work_shift = 2;
    p.work_mask = 3;
    const Buckets got = run_and_compare(layout, p, 2, proof.plot_id);
    const std::set<uint32_t> regions(bytes, bytes + 4);
    for (const auto& [bucket, items] : got)
        for (const Item& it : items)
            ASSERT_TRUE(regions.count((it.x >> 22) & 15)) << it.x;
}

// Four ranges at level 14, and a tier whose buckets are single groups filled
// from the top of their columns.
TEST_F(ProverFirstTable, FourRangesAndTopDownColumns)
{
    const auto& proof = proofs_[0];
    const pos::ChaCha8Key key = pos::make_chacha8_key(proof.plot_id);
    {
        const uint32_t h = gpu::prover::groups_per_value(14);
        uint16_t words[4];
        for (int i = 0; i < 4; ++i)
            words[i] = uint16_t(f1(key, proof.x[2 * i]) / 15113 / h);
        const GPULayoutKey layout = GPULayoutKey::make(14, 0);
        ProverFirstTableParams p = params(layout, proof.plot_id, zeros_, words);
        cover_x_values(p, {proof.x[0], proof.x[2], proof.x[4], proof.x[6]});
        run_and_compare(layout, p, 4, proof.plot_id);
    }
    {
        const uint32_t h = gpu::prover::groups_per_value(10);
        const uint16_t words[2] = {uint16_t(f1(key, proof.x[8]) / 15113 / h),
                                   uint16_t(f1(key, proof.x[10]) / 15113 / h)};
        const GPULayoutKey layout = GPULayoutKey::make(10, 3);
        ProverFirstTableParams p = params(layout, proof.plot_id, zeros_, words);
        ASSERT_EQ(p.count_down, 1u);
        cover_x_values(p, {proof.x[8], proof.x[9], proof.x[10], proof.x[11]});
        run_and_compare(layout, p, 2, proof.plot_id);
    }
}

// The same value twice in a half: every x is stored once per range, in the
// buckets of both.
TEST_F(ProverFirstTable, AnXInTwoRangesIsStoredTwice)
{
    const auto& proof = pos::test::proof_at(proofs_, 1);
    const pos::ChaCha8Key key = pos::make_chacha8_key(proof.plot_id);
    const uint16_t g = uint16_t(f1(key, proof.x[4]) / 15113 / gpu::prover::groups_per_value(10));
    const uint16_t words[2] = {g, g};
    const GPULayoutKey layout = GPULayoutKey::make(10, 0);
    ProverFirstTableParams p = params(layout, proof.plot_id, zeros_, words);
    cover_x_values(p, {proof.x[4], proof.x[5], proof.x[6], proof.x[7]});
    const Buckets got = run_and_compare(layout, p, 2, proof.plot_id);
    std::map<uint32_t, int> times;
    for (const auto& [bucket, items] : got)
        for (const Item& it : items)
            ++times[it.x];
    ASSERT_FALSE(times.empty());
    for (const auto& [x, n] : times)
        EXPECT_EQ(n, 2) << x;

    // Ranges that share one group: the proof's x is in the last group of
    // range 0 (relative group = the limit) and in the first of range 1.
    const uint32_t shared = uint32_t(f1(key, proof.x[4]) / 15113);
    const uint32_t limit = 5;
    p.group_limit = limit;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint64_t first = shared - limit + i * limit;
        p.first_group[i] = uint32_t(first);
        p.y_start[i] = uint32_t(first * 15113 / 64);
        p.y_end[i] = uint32_t(((first + limit) * 15113 + 15112) / 64);
    }
    const Buckets edges = run_and_compare(layout, p, 2, proof.plot_id);
    int stored = 0;
    for (const auto& [bucket, items] : edges)
        for (const Item& it : items)
            stored += it.x == proof.x[4];
    EXPECT_EQ(stored, 2);
}

}  // namespace
