// The prover's first-table pairs and the second table they make, through the
// emulated runtime: the parameter record by level, the refused range count,
// dense groups around the end of a range against the CPU's kBC rule and f2,
// and the second table of real proofs regenerated from their plot ids.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/context_open_constants.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_first_sort_stage2.h"
#include "gpu/prover/prover_second_table.h"
#include "tests/gpu/prover_later_tables_oracle.h"

namespace {

using namespace gpu::prover;
using namespace gpu::prover::test;

class ProverSecondTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu::emu::reset();
        ASSERT_EQ(gpu::upload_prover_matching_targets(gpu::matching_target_table()), cudaSuccess);
    }
    void TearDown() override { gpu::emu::reset(); }
};

TEST_F(ProverSecondTable, RecordFollowsTheLevel)
{
    struct Case {
        uint32_t level, tier;
        uint32_t ranges, h, stride, group_shift, grouped, pass_shift, work_shift, row_shift;
    };
    const Case cases[] = {
        {9, 0, 2, 71048, 71104, 5, 1, 0, 5, 12},
        {10, 3, 2, 17762, 17776, 0, 0, 0, 0, 9},     // one group a bucket
        {11, 0, 4, 35524, 35552, 5, 1, 2, 3, 12},    // four slices of 8 groups
        {14, 0, 4, 284191, 284416, 8, 1, 5, 3, 12},  // 32 slices of 8 groups
    };
    static char base[64];
    const uint16_t words[4] = {3, 0, 63, 17};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tier " << c.tier);
        const GPULayoutKey key = GPULayoutKey::make(c.level, c.tier);
        const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
        const ProverSecondTableParams p = prover_second_table_params(words, c.ranges, base, 1, key);
        EXPECT_EQ(p.ranges, c.ranges);
        for (uint32_t i = 0; i < c.ranges; ++i)
            EXPECT_EQ(p.range_start[i], words[i] * c.h);
        EXPECT_EQ(p.range_stride, c.stride);
        EXPECT_EQ(p.range_groups, c.h);
        EXPECT_EQ(p.total_groups, gpu::prover_level_constants(c.level).cap);
        EXPECT_EQ(p.group_shift, c.group_shift);
        EXPECT_EQ(p.grouped, c.grouped);
        EXPECT_EQ(p.pass_shift, c.pass_shift);
        EXPECT_EQ(p.work_shift, c.work_shift);
        EXPECT_EQ(p.row_shift, c.row_shift);
        EXPECT_EQ(reinterpret_cast<char*>(p.work_counter), base + 4 * (a.counters_first_pairs + 1));
        EXPECT_EQ(reinterpret_cast<char*>(p.second_counts), base + a.bucket_counts2);
        EXPECT_EQ(p.last_slot, gpu::bucket_group_capacity(gpu::prover_level_constants(c.level).second_size / a.m2) - 1);
        // Bucket of the highest group of the y space.
        EXPECT_LT((18188175u >> p.row_shift), a.m2);
    }
    EXPECT_STREQ(thrown_code([&] { prover_second_table_params(words, 3, base, 0, GPULayoutKey::make(12, 0)); }),
                 "2EA54C87");
    EXPECT_STREQ(thrown_code([&] { prover_second_table_params(words, 4, base, 0, GPULayoutKey::make(9, 0)); }),
                 "2EA54C87");
    EXPECT_STREQ(thrown_code([&] { prover_second_table_params(words, 4, base, 0, GPULayoutKey::make(15, 0)); }),
                 "2EA54C87");
    // A range index at level 14 starts at 284,191 groups per value.
    const uint16_t last[4] = {63, 62, 1, 0};
    const ProverSecondTableParams p = prover_second_table_params(last, 4, base, 0, GPULayoutKey::make(14, 0));
    EXPECT_EQ(p.range_start[0], 63u * 284191u);
}

// Level 9, tier 0 (32 groups a bucket): four full buckets around the end of
// range 0, its gap and the start of range 1, written unsorted as the generator
// leaves them, sorted by stage 2 and matched. The group after a range (its
// right partner) pairs only with the range's last group; gap groups pair with
// nothing; everything else is the CPU's kBC matches with f2.
TEST_F(ProverSecondTable, DenseGroupsAroundTheEndOfARange)
{
    const GPULayoutKey key = GPULayoutKey::make(9, 0);
    Arena arena(key);
    const gpu::ProverArenaLayout& a = arena.layout();
    const uint16_t words[2] = {200, 31};
    std::mt19937 rng(11);
    Buckets first;
    uint32_t* counts = arena.words(a.bucket_counts);
    for (uint32_t bucket = 2219; bucket <= 2222; ++bucket) {
        std::vector<Item> items;
        for (uint32_t group = 0; group < 32; ++group) {
            const uint32_t n = 30 + rng() % 40;
            for (uint32_t i = 0; i < n; ++i)
                items.push_back({(group << 16) | uint32_t(rng() % 15113), uint32_t(rng())});
        }
        std::shuffle(items.begin(), items.end(), rng);
        counts[bucket] = uint32_t(items.size());
        for (uint32_t k = 0; k < items.size(); ++k)
            arena.items()[strip_item_index(k, bucket, arena.row_stride())] = make_uint2(items[k].word0, items[k].x);
        first[bucket] = items;
    }

    // Stage 2 over the four buckets only: the pass's counter starts at the first.
    ProverFirstSortStage2Params sort = prover_first_sort_stage2_params(arena.base(), 0, key);
    *sort.work_counter = 2219;
    sort.work_items = 2223;
    ASSERT_EQ(launch_prover_first_sort_stage2_kernel(nullptr, sort, prover_first_sort_stage2_ratio(key), 4),
              cudaSuccess);

    // The generator's groups: from left group 71007 (bucket 2218's last, empty) on.
    // Stage 2 did not run over buckets 2218 and 2223, so the records of their
    // groups next to the four say so here.
    arena.words(a.group_array)[2219 * 32 - 1] = 0;
    arena.words(a.group_array)[2223 * 32] = 0;
    ProverSecondTableParams p = prover_second_table_params(words, 2, arena.base(), 0, key);
    *p.work_counter = 2219 * 32 - 1;
    p.total_groups = 2223 * 32 + 1;
    ASSERT_EQ(launch_prover_second_table_kernel(nullptr, p, 9, 4), cudaSuccess);

    bool spare_nonzero = false;
    const auto got = device_second_table(arena, &spare_nonzero);
    const auto expected = cpu_second_table(key, first, words);
    size_t total = 0;
    for (const auto& [bucket, entries] : expected)
        total += entries.size();
    EXPECT_GT(total, 500u);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the second table differs from the CPU's matches";
    EXPECT_FALSE(spare_nonzero);
}

// Real proofs at levels 9 and 10: the first table regenerated around a table-3
// entry, sorted, matched. Both of the entry's first-table pairs are in the
// second table with the CPU's f2, and the whole table is what the CPU finds.
TEST_F(ProverSecondTable, RealProofPairsBecomeSecondTableEntries)
{
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const GPUProverContext ctx = emulated_context();
    struct Case {
        uint32_t level, tier, proof, entry;
    };
    for (const Case c : {Case{9, 0, 0, 0}, Case{10, 4, 1, 3}}) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tier " << c.tier);
        const GPULayoutKey key = GPULayoutKey::make(c.level, c.tier);
        Arena arena(key);
        const auto& proof = pos::test::proof_at(proofs, c.proof);
        const ProofFirstTable table = generate_proof_first_table(arena, key, proof, c.entry);
        ASSERT_TRUE(device_buckets(arena, table.params) == table.buckets);

        if (arena.layout().W1 != 1)
            launch_cuda_prover_sort_first_table_stage_2(nullptr, &ctx, arena.base(), 0, key);
        launch_cuda_prover_find_pairs_in_first_table_and_generate_second_table(nullptr, &ctx, table.words.data(), 2,
                                                                                arena.base(), 0, key);
        const auto got = device_second_table(arena);
        EXPECT_TRUE(got == cpu_second_table(key, table.buckets, table.words.data()));

        const pos::ChaCha8Key cpu_key = pos::make_chacha8_key(proof.plot_id);
        for (uint32_t pair = 0; pair < 2; ++pair) {
            const uint32_t xl = proof.x[4 * c.entry + 2 * pair], xr = proof.x[4 * c.entry + 2 * pair + 1];
            const uint64_t yl = f1(cpu_key, xl);
            ASSERT_TRUE(pos::is_kbc_match(yl, f1(cpu_key, xr)));
            const BucketEntry e = second_entry(key, yl, xl, xr);
            const auto it = got.find(e.bucket);
            ASSERT_NE(it, got.end()) << "pair " << pair;
            EXPECT_TRUE(std::find(it->second.begin(), it->second.end(), e.entry) != it->second.end()) << "pair " << pair;
        }
    }
}

}  // namespace
