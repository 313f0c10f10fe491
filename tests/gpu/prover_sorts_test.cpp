// The prover's sorts after stage 1 of the first table, through the emulated
// runtime against CPU sorts: stage 2 of the first table (descriptors and the
// columns from the top), and both stages of the second table's sort, with and
// without the sub-bucket split, on random buckets run pass by pass in the
// order of a proving run.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_first_sort_stage1.h"
#include "gpu/prover/prover_first_sort_stage2.h"
#include "gpu/prover/prover_second_sort.h"
#include "tests/gpu/prover_later_tables_oracle.h"

namespace {

using namespace gpu::prover;
using namespace gpu::prover::test;

class ProverSorts : public ::testing::Test {
protected:
    void SetUp() override { gpu::emu::reset(); }
    void TearDown() override { gpu::emu::reset(); }
};

TEST_F(ProverSorts, FirstStage2RecordFollowsTheLevelAndTier)
{
    struct Case {
        uint32_t level, tier, pass;
        uint32_t work_items, groups, sub_shift, input_column, output_column, capacity, ratio;
        bool staged;
    };
    const Case cases[] = {
        {11, 0, 2, 2222, 16, 1, 2 * 1111 + 1111, 2 * 1111, 4452, 64, true},  // P1 = 2, four passes
        {14, 0, 21, 202 * 16, 16, 4, 21 * 202 + 202, 21 * 202, 4452, 64, true},
        {9, 0, 0, 4444, 32, 0, 0, 0, 2372, 32, false},
        {10, 2, 0, 17776, 2, 0, 0, 0, 730, 8, false},
    };
    static char base[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tier " << c.tier);
        const GPULayoutKey key = GPULayoutKey::make(c.level, c.tier);
        const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
        const ProverFirstSortStage2Params p = prover_first_sort_stage2_params(base, c.pass, key);
        EXPECT_EQ(prover_first_sort_stage2_ratio(key), c.ratio);
        EXPECT_EQ(p.work_items, c.work_items);
        EXPECT_EQ(p.groups, c.groups);
        EXPECT_EQ(p.descriptor_shift, exact_log2(c.groups));
        EXPECT_EQ(p.sub_shift, c.sub_shift);
        EXPECT_EQ(p.sub_mask, (1u << c.sub_shift) - 1);
        EXPECT_EQ(p.input_column, c.input_column);
        EXPECT_EQ(p.output_column, c.output_column);
        EXPECT_EQ(p.sub_capacity, c.capacity);
        EXPECT_EQ(p.staged, c.staged ? 1u : 0u);
        EXPECT_EQ(p.last_index, a.column_bytes / 8 - 1);
        const uint64_t first = uint64_t(c.pass) * (a.m / a.N1);
        EXPECT_EQ(reinterpret_cast<char*>(p.work_counter), base + 4 * (a.counters_first_sort2 + c.pass));
        EXPECT_EQ(reinterpret_cast<char*>(p.descriptors), base + a.group_array + 4 * first * a.W1);
        EXPECT_EQ(reinterpret_cast<const char*>(p.sub_bucket_starts),
                  base + a.sub_bucket_starts + 4 * first * (1u << c.sub_shift));
    }
    // Every sorted layout has an instance; one group a bucket has nothing to sort.
    for (uint32_t level = 9; level <= 14; ++level)
        for (uint32_t tier = 0; tier < 7; ++tier) {
            const GPULayoutKey key = GPULayoutKey::make(level, tier);
            if (gpu::prover_arena_layout(key).W1 == 1) {
                EXPECT_STREQ(thrown_code([&] { prover_first_sort_stage2_params(base, 0, key); }), "C9EF0FFE");
                continue;
            }
            const uint32_t s = prover_first_sort_stage2_ratio(key);
            EXPECT_TRUE(s == 2 || s == 4 || s == 8 || s == 16 || s == 32 || s == 64) << level << " " << tier;
        }
    EXPECT_STREQ(thrown_code([&] { prover_first_sort_stage2_params(base, 0, GPULayoutKey::make(9, 5)); }), "C9EF0FFE");
    EXPECT_STREQ(thrown_code([&] { prover_first_sort_stage2_params(base, 0, GPULayoutKey::make(10, 3)); }), "C9EF0FFE");
    EXPECT_STREQ(thrown_code([&] { prover_first_sort_stage2_params(base, 0, GPULayoutKey::make(8, 0)); }), "C9EF0FFE");
}

// Level 11, tier 0: buckets of 32 groups split into two sub-buckets by stage 1
// in four passes from the last, then sorted by stage 2 from the first. Every
// group's descriptor names exactly its items, counted from the column's top in
// group order; an empty bucket's descriptors are all zero.
TEST_F(ProverSorts, FirstStage2OrdersStagedBucketsByGroup)
{
    const GPULayoutKey key = GPULayoutKey::make(11, 0);
    Arena arena(key);
    const gpu::ProverArenaLayout& a = arena.layout();
    std::mt19937 rng(3);
    std::map<uint32_t, std::vector<std::vector<Item>>> expected;  // bucket -> group -> items
    uint32_t* counts = arena.words(a.bucket_counts);
    uint32_t* descriptors = arena.words(a.group_array);
    const uint32_t buckets[] = {0, 7, 1500, 3333, 4443};
    for (uint32_t bucket : buckets) {
        std::vector<std::vector<Item>> groups(32);
        std::vector<Item> items;
        const uint32_t n = bucket == 7 ? 0 : bucket == 1500 ? 300 : 3000;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t group = bucket == 1500 ? 21 : rng() % 32;
            const Item it{(group << 16) | uint32_t(rng() % 15113), uint32_t(rng())};
            items.push_back(it);
            groups[group].push_back({it.word0 & 0xFFFF, it.x});
        }
        counts[bucket] = n;
        for (uint32_t k = 0; k < n; ++k)
            arena.items()[strip_item_index(k, bucket, arena.row_stride())] = make_uint2(items[k].word0, items[k].x);
        for (uint32_t g = 0; g < 32; ++g)
            descriptors[32 * bucket + g] = 0xFFFFFFFFu;
        expected[bucket] = groups;
    }

    const GPUProverContext ctx = emulated_context();
    const uint32_t passes = uint32_t(gpu::prover_sort_split(key));
    ASSERT_EQ(passes, 4u);
    for (uint32_t pass = passes; pass-- > 0;)
        launch_cuda_prover_sort_first_table_stage_1(nullptr, &ctx, arena.base(), pass, key);
    for (uint32_t pass = 0; pass < passes; ++pass)
        launch_cuda_prover_sort_first_table_stage_2(nullptr, &ctx, arena.base(), pass, key);

    const uint32_t last = uint32_t(a.column_bytes / 8 - 1);
    for (uint32_t bucket : buckets) {
        SCOPED_TRACE(testing::Message() << "bucket " << bucket);
        uint32_t start = 0;
        for (uint32_t g = 0; g < 32; ++g) {
            const uint32_t d = descriptors[32 * bucket + g];
            std::vector<Item> want = expected[bucket][g];
            ASSERT_EQ(d >> 16, want.size()) << "group " << g;
            EXPECT_EQ(d & 0xFFFF, start) << "group " << g;
            std::vector<Item> got;
            for (uint32_t q = 0; q < want.size(); ++q) {
                const uint2 v = arena.items()[strip_item_index(last - (d & 0xFFFF) - q, bucket, arena.row_stride())];
                got.push_back({v.x, v.y});
            }
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_TRUE(got == want) << "group " << g;
            start += uint32_t(want.size());
        }
    }
}

// Random second-table buckets (packed y with a group below G2, two x values).
std::map<uint32_t, std::vector<Entry>> fill_second_buckets(const Arena& arena, GPULayoutKey key,
                                                           const std::map<uint32_t, uint32_t>& sizes, uint32_t seed)
{
    const SecondTableShape s = second_table_shape(key);
    std::mt19937 rng(seed);
    std::map<uint32_t, std::vector<Entry>> out;
    uint32_t* counts = arena.words(arena.layout().bucket_counts2);
    for (const auto& [bucket, n] : sizes) {
        std::vector<Entry> entries;
        const uint32_t one_group = rng() % s.groups_per_bucket;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t group = bucket % 2 == 1 ? one_group : rng() % s.groups_per_bucket;
            entries.push_back({(group << 16) | uint32_t(rng() % 15113), uint32_t(rng()), uint32_t(rng())});
        }
        counts[bucket] = n;
        write_column16(arena, bucket, entries, false);
        std::sort(entries.begin(), entries.end());
        out[bucket] = entries;
    }
    return out;
}

// Each bucket's column, read from the top, holds its entries by group.
void expect_sorted_columns(const Arena& arena, const std::map<uint32_t, std::vector<Entry>>& expected)
{
    const uint32_t* counts = arena.words(arena.layout().bucket_counts2);
    for (const auto& [bucket, entries] : expected) {
        SCOPED_TRACE(testing::Message() << "bucket " << bucket);
        bool spare_nonzero = false;
        std::vector<Entry> got = read_column16(arena, bucket, counts[bucket], true, &spare_nonzero);
        EXPECT_FALSE(spare_nonzero);
        for (size_t k = 1; k < got.size(); ++k)
            ASSERT_LE(got[k - 1].packed >> 16, got[k].packed >> 16) << "entry " << k;
        std::sort(got.begin(), got.end());
        EXPECT_TRUE(got == entries);
    }
}

TEST_F(ProverSorts, SecondSortShapesAndInstances)
{
    struct Case {
        uint32_t level, tier, sub_buckets, passes, ratio, sub_groups;
    };
    const Case cases[] = {
        {9, 0, 1, 1, 8, 4096}, {9, 3, 1, 1, 1, 512},    {10, 0, 1, 1, 32, 4096}, {10, 5, 1, 1, 1, 128},
        {11, 0, 4, 4, 32, 1024}, {11, 3, 1, 1, 16, 512}, {14, 0, 32, 22, 32, 128}, {14, 6, 1, 1, 16, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tier " << c.tier);
        const SecondTableShape s = second_table_shape(GPULayoutKey::make(c.level, c.tier));
        EXPECT_EQ(s.sub_buckets, c.sub_buckets);
        EXPECT_EQ(s.passes, c.passes);
        EXPECT_EQ(s.ratio, c.ratio);
        EXPECT_EQ(s.sub_groups, c.sub_groups);
    }
    // Every level and tier picks a stage-2 instance (a grid of 0 blocks is
    // then refused by the runtime, without running anything).
    static char base[64];
    for (uint32_t level = 9; level <= 14; ++level)
        for (uint32_t tier = 0; tier < 7; ++tier) {
            const GPULayoutKey key = GPULayoutKey::make(level, tier);
            const ProverSecondSortStage2Params p = prover_second_sort_stage2_params(base, 0, key);
            EXPECT_EQ(thrown_code([&] {
                          EXPECT_EQ(launch_prover_second_sort_stage2_kernel(nullptr, p, key, 0),
                                    cudaErrorInvalidConfiguration);
                      }),
                      nullptr)
                << level << " " << tier;
        }
    cudaGetLastError();
    EXPECT_STREQ(thrown_code([&] { prover_second_sort_stage1_params(base, 0, GPULayoutKey::make(9, 0)); }), "9468C057");
    EXPECT_STREQ(thrown_code([&] { prover_second_sort_stage1_params(base, 0, GPULayoutKey::make(11, 3)); }), "9468C057");
    EXPECT_EQ(thrown_code([&] { prover_second_sort_stage1_params(base, 0, GPULayoutKey::make(14, 0)); }), nullptr);
}

// Level 11, tier 0: four sub-buckets a bucket in four passes. Stage 1's counts
// and starts are the CPU's split by the group's top bits; after stage 2 every
// bucket is ordered by group from the top of its own column.
TEST_F(ProverSorts, SecondTableSplitThenSorted)
{
    const GPULayoutKey key = GPULayoutKey::make(11, 0);
    Arena arena(key);
    const SecondTableShape s = second_table_shape(key);
    const auto expected = fill_second_buckets(arena, key, {{2, 3000}, {5, 0}, {1111 + 3, 200}, {3333 + 10, 1200}}, 5);
    const GPUProverContext ctx = emulated_context();
    for (uint32_t pass = s.passes; pass-- > 0;)
        launch_cuda_prover_sort_second_table_stage_1(nullptr, &ctx, arena.base(), pass, key);

    const uint32_t* sub_counts = arena.words(arena.layout().sub_bucket_counts);
    const uint32_t* sub_starts = arena.words(arena.layout().sub_bucket_starts);
    for (const auto& [bucket, entries] : expected) {
        SCOPED_TRACE(testing::Message() << "bucket " << bucket);
        uint32_t start = 0;
        for (uint32_t sub = 0; sub < s.sub_buckets; ++sub) {
            const uint32_t n = uint32_t(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) {
                return (e.packed >> 16) / s.sub_groups == sub;
            }));
            EXPECT_EQ(sub_counts[bucket * s.sub_buckets + sub], n) << "sub-bucket " << sub;
            EXPECT_EQ(sub_starts[bucket * s.sub_buckets + sub], start) << "sub-bucket " << sub;
            start += n;
        }
    }
    for (uint32_t pass = 0; pass < s.passes; ++pass)
        launch_cuda_sort_second_table_stage_2(nullptr, &ctx, arena.base(), pass, key);
    expect_sorted_columns(arena, expected);
}

// Level 9, tier 0: no split; stage 2 sorts each column into itself.
TEST_F(ProverSorts, SecondTableSortedInPlace)
{
    const GPULayoutKey key = GPULayoutKey::make(9, 0);
    Arena arena(key);
    const auto expected = fill_second_buckets(arena, key, {{0, 700}, {1, 300}, {4443, 729}}, 9);
    const GPUProverContext ctx = emulated_context();
    launch_cuda_sort_second_table_stage_2(nullptr, &ctx, arena.base(), 0, key);
    expect_sorted_columns(arena, expected);
}

}  // namespace
