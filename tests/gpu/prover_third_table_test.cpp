// The third table through the emulated runtime: its shape and kernel choice
// by level and tier, the generator against the CPU's f3, the two sorts and
// the pair finder on dense buckets against the CPU's kBC rule, and the check
// of the third-table pairs against digests from OpenSSL.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/check_third_table_pairs.h"
#include "gpu/prover/prover_third_pairs.h"
#include "gpu/prover/prover_third_sort.h"
#include "gpu/prover/prover_third_table.h"
#include "pos/canonical_proof.h"
#include "tests/gpu/prover_later_tables_oracle.h"

namespace {

using namespace gpu::prover;
using namespace gpu::prover::test;

using Record = std::array<uint32_t, 10>;  // offset, group, eight x

class ProverThirdTable : public ::testing::Test {
protected:
    void SetUp() override { gpu::emu::reset(); }
    void TearDown() override { gpu::emu::reset(); }
};

TEST_F(ProverThirdTable, ShapeAndInstancesFollowTheLevelAndTier)
{
    struct Case {
        uint32_t level, tier, buckets, groups, capacity, sub_buckets, passes, ratio;
    };
    const Case cases[] = {
        {9, 0, 35, 1u << 19, 164, 1, 1, 1},     {10, 6, 556, 1u << 15, 164, 1, 1, 1},
        {11, 0, 4444, 4096, 164, 1, 1, 1},      {12, 0, 4444, 4096, 425, 1, 1, 4},
        {13, 0, 4444, 4096, 1298, 2, 22, 8},    {14, 0, 4444, 4096, 4452, 8, 22, 8},
        {14, 6, 284416, 64, 164, 1, 1, 1},
    };
    static char base[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tier " << c.tier);
        const GPULayoutKey key = GPULayoutKey::make(c.level, c.tier);
        const ThirdTableShape s = third_table_shape(key);
        EXPECT_EQ(s.buckets, c.buckets);
        EXPECT_EQ(s.groups_per_bucket, c.groups);
        EXPECT_EQ(s.capacity, c.capacity);
        EXPECT_EQ(s.sub_buckets, c.sub_buckets);
        EXPECT_EQ(s.passes, c.passes);
        EXPECT_EQ(s.ratio, c.ratio);
        // Every bucket's entries fit one column (strip) or the table area (blocks).
        const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
        if (s.strip)
            EXPECT_LE(uint64_t(s.capacity) * 24, a.column_bytes);
        else
            EXPECT_LE(uint64_t(s.buckets) * s.capacity * 24, a.column_count * a.column_bytes);
        // The generator's and pair finder's counters lie in the work area.
        EXPECT_LT(gpu::prover::third_table_work_counter_offset(key, a.F2 - 1) + 4, a.bucket_counts);
        EXPECT_LT(gpu::prover::third_check_work_counter_offset(key) + 4, a.bucket_counts);
        EXPECT_EQ(reinterpret_cast<char*>(prover_third_pairs_params(base, key).records),
                  base + (c.level <= 10 ? a.result_region : a.candidate_region));
    }
    // The second stage has an instance at every level and tier; the first
    // stage only where buckets are split.
    static char arena[64];
    for (uint32_t level = 9; level <= 14; ++level)
        for (uint32_t tier = 0; tier <= 6; ++tier) {
            const GPULayoutKey key = GPULayoutKey::make(level, tier);
            const ProverThirdSortStage2Params p = prover_third_sort_stage2_params(arena, 0, key);
            EXPECT_EQ(thrown_code([&] { launch_prover_third_sort_stage2_kernel(nullptr, p, key, 0); }), nullptr)
                << level << "/" << tier;
            const bool split = third_table_shape(key).sub_buckets > 1;
            EXPECT_EQ(thrown_code([&] { prover_third_sort_stage1_params(arena, 0, key); }) == nullptr, split)
                << level << "/" << tier;
        }
    EXPECT_STREQ(thrown_code([] { prover_third_sort_stage1_params(arena, 0, GPULayoutKey::make(10, 0)); }),
                 "55DE560E");
    EXPECT_STREQ(thrown_code([] { prover_third_sort_stage1_params(arena, 0, GPULayoutKey::make(12, 0)); }),
                 "55DE560E");
    uint8_t zero[32] = {};
    EXPECT_STREQ(thrown_code([&] {
                     prover_check_third_pairs_params(arena, 0, zero, zero, zero, zero, GPULayoutKey::make(10, 0));
                 }),
                 "DC1C6265");
}

// Random second-table pair records: every one lands in the bucket of its f3
// group with its x values, at level 14 from two sub-buckets' strips of records
// and at level 9 from the candidate region.
TEST_F(ProverThirdTable, GeneratorFilesEveryRecordByItsF3)
{
    const GPUProverContext ctx = emulated_context();
    std::mt19937 rng(31);
    for (const auto& [level, tier] : {std::pair{14u, 0u}, std::pair{9u, 0u}}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        const GPULayoutKey key = GPULayoutKey::make(level, tier);
        Arena arena(key);
        const ThirdTableShape s = third_table_shape(key);
        std::map<uint32_t, std::vector<std::array<uint32_t, 6>>> expected;
        const uint32_t sub_buckets = level <= 10 ? 1 : 2;
        for (uint32_t m = 0; m < sub_buckets; ++m) {
            const ProverThirdTableParams p = prover_third_table_params(arena.base(), m, key);
            const uint32_t n = 300 + 50 * m;
            for (uint32_t r = 0; r < n; ++r) {
                SecondPairRecord rec{uint32_t(rng() % 15113), uint32_t(rng() % 18188176),
                                     {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())}};
                SecondPairRecord* slot = const_cast<SecondPairRecord*>(p.records);
                if (s.strip)
                    slot += strip160_index(r & ((1u << p.record_column_shift) - 1),
                                           (r >> p.record_column_shift) + p.first_record_column, p.record_row_stride);
                else
                    slot += r;
                *slot = rec;
                const uint64_t y3 = cpu_f3(uint64_t(rec.group) * 15113 + rec.offset, &rec.x[0], &rec.x[2]);
                const uint32_t g = uint32_t(y3 / 15113);
                expected[g / s.groups_per_bucket].push_back(
                    {g % s.groups_per_bucket, uint32_t(y3 % 15113), rec.x[0], rec.x[1], rec.x[2], rec.x[3]});
            }
            *const_cast<uint32_t*>(p.record_count) = n;
            launch_cuda_generate_third_table(nullptr, &ctx, arena.base(), m, key);
        }
        const ProverThirdTableParams p = prover_third_table_params(arena.base(), 0, key);
        std::map<uint32_t, std::vector<std::array<uint32_t, 6>>> got;
        for (uint32_t b = 0; b < s.buckets; ++b)
            for (uint32_t k = 0; k < p.bucket_counters[b]; ++k) {
                const ProverThirdItem& it = s.strip ? p.items[strip160_index(k, b, p.item_row_stride)]
                                                    : p.items[uint64_t(b) * s.capacity + k];
                got[b].push_back({it.group, it.offset, it.x[0], it.x[1], it.x[2], it.x[3]});
            }
        for (auto* m : {&got, &expected})
            for (auto& [b, v] : *m)
                std::sort(v.begin(), v.end());
        EXPECT_TRUE(got == expected);
    }
}

// Dense third-table entries in adjacent buckets, written unsorted as the
// generator leaves them: after the sorts every bucket is ordered by group, and
// the pair finder's records are every kBC match the CPU finds, the last group
// of a bucket pairing with the first of the next. Level 14 at tier 0 splits
// into 8 sub-buckets over 22 passes; level 9 sorts contiguous blocks of 2^19
// groups with the coarse count and the insertion sort.
TEST_F(ProverThirdTable, SortedBucketsGiveEveryKbcPair)
{
    const GPUProverContext ctx = emulated_context();
    std::mt19937 rng(47);
    for (const auto& [level, tier] : {std::pair{14u, 0u}, std::pair{9u, 0u}}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        const GPULayoutKey key = GPULayoutKey::make(level, tier);
        Arena arena(key);
        const ThirdTableShape s = third_table_shape(key);
        const ProverThirdTableParams gen = prover_third_table_params(arena.base(), 0, key);
        auto at = [&](uint32_t b, uint32_t k) -> ProverThirdItem& {
            return s.strip ? gen.items[strip160_index(k, b, gen.item_row_stride)]
                           : gen.items[uint64_t(b) * s.capacity + k];
        };
        // Buckets 20 and 21: groups near the end of 20 and the start of 21,
        // and a few spread over bucket 20 (each sub-bucket at level 14).
        const uint32_t g = s.groups_per_bucket;
        struct Global {
            uint32_t group, offset, x[4];
        };
        std::vector<Global> all;
        std::map<uint32_t, std::vector<ProverThirdItem>> buckets;
        auto add = [&](uint32_t bucket, uint32_t group, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                const ProverThirdItem it{group, uint32_t(rng() % 15113),
                                         {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())}};
                buckets[bucket].push_back(it);
                all.push_back({bucket * g + group, it.offset, {it.x[0], it.x[1], it.x[2], it.x[3]}});
            }
        };
        const uint32_t dense = level <= 10 ? 40 : 60;
        add(20, g - 2, dense), add(20, g - 1, dense), add(21, 0, dense), add(21, 1, dense / 2);
        for (uint32_t j = 1; j < 8; ++j)
            add(20, j * (g / 8) + 5, 2), add(20, j * (g / 8) + 6, 2);
        for (auto& [bucket, items] : buckets) {
            std::shuffle(items.begin(), items.end(), rng);
            ASSERT_LT(items.size(), s.capacity);
            for (uint32_t k = 0; k < items.size(); ++k)
                at(bucket, k) = items[k];
            gen.bucket_counters[bucket] = uint32_t(items.size());
        }

        if (s.sub_buckets > 1)
            for (uint32_t pass = s.passes; pass-- > 0;)
                launch_cuda_prover_sort_third_table_stage_1(nullptr, &ctx, arena.base(), pass, key);
        for (uint32_t pass = 0; pass < s.passes; ++pass)
            launch_cuda_sort_third_table_stage_2(nullptr, &ctx, arena.base(), pass, key);
        for (const auto& [bucket, items] : buckets) {
            std::vector<uint32_t> groups;
            for (uint32_t k = 0; k < items.size(); ++k)
                groups.push_back(at(bucket, k).group);
            EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end())) << "bucket " << bucket;
            EXPECT_EQ(groups.size(), items.size());
        }

        std::vector<Record> expected;
        for (const Global& l : all)
            for (const Global& r : all)
                if (r.group == l.group + 1 &&
                    pos::is_kbc_match(uint64_t(l.group) * 15113 + l.offset, uint64_t(r.group) * 15113 + r.offset))
                    expected.push_back({l.offset, l.group, l.x[0], l.x[1], l.x[2], l.x[3], r.x[0], r.x[1], r.x[2],
                                        r.x[3]});
        EXPECT_GT(expected.size(), 5u);
        launch_cuda_find_pairs_in_third_table(nullptr, &ctx, arena.base(), key);
        const ProverThirdPairsParams p = prover_third_pairs_params(arena.base(), key);
        const uint32_t count = *p.record_counter;
        if (level <= 10) {
            ASSERT_LE(expected.size(), 60u);
        }
        std::vector<Record> got(count);
        std::memcpy(got.data(), p.records, count * sizeof(Record));
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(got == expected) << got.size() << " records, " << expected.size() << " expected";
    }
}

// The check picks the pair of a record in canonical order: selector bit 1 the
// half (the left half unless the right is strictly lower), bit 0 the pair in
// it; its digest meets a bound equal to itself and not one just below.
TEST_F(ProverThirdTable, CheckPicksThePairInCanonicalOrder)
{
    const GPULayoutKey key = GPULayoutKey::make(12, 0);
    Arena arena(key);
    const gpu::ProverArenaLayout& a = arena.layout();
    const GPUProverContext ctx = emulated_context();
    uint8_t challenge[32], hash_input[32];
    for (int i = 0; i < 32; ++i)
        challenge[i] = uint8_t(11 * i + 3), hash_input[i] = uint8_t(200 - 7 * i);
    struct Case {
        std::array<uint32_t, 8> x;
        std::array<std::array<uint32_t, 2>, 4> pairs;  // by selector
    };
    const Case cases[] = {
        {{9, 5, 3, 4, 100, 1, 7, 8}, {{{3, 4}, {5, 9}, {7, 8}, {1, 100}}}},
        {{100, 1, 7, 8, 9, 5, 3, 4}, {{{3, 4}, {5, 9}, {7, 8}, {1, 100}}}},   // right half lower
        {{2, 9, 1, 9, 2, 9, 1, 9}, {{{1, 9}, {2, 9}, {1, 9}, {2, 9}}}},       // equal halves
        {{6, 9, 1, 3, 5, 9, 2, 3}, {{{2, 3}, {5, 9}, {1, 3}, {6, 9}}}},       // equal highest x
    };
    for (uint32_t c = 0; c < std::size(cases); ++c)
        for (uint32_t selector = 0; selector < 4; ++selector) {
            SCOPED_TRACE(testing::Message() << "case " << c << " selector " << selector);
            uint32_t pair[2];
            third_record_pair(cases[c].x.data(), selector, pair);
            EXPECT_EQ(pair[0], cases[c].pairs[selector][0]);
            EXPECT_EQ(pair[1], cases[c].pairs[selector][1]);

            uint8_t first[40];
            std::memcpy(first, challenge, 32);
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 4; ++j)
                    first[32 + 4 * i + j] = uint8_t(cases[c].pairs[selector][i] >> (24 - 8 * j));
            uint8_t second[64];
            SHA256(first, 40, second);
            std::memcpy(second + 32, hash_input, 32);
            std::array<uint8_t, 32> digest{}, below{};
            SHA256(second, 64, digest.data());
            below = digest;
            for (int i = 31; i >= 0 && below[i]-- == 0; --i) {
            }
            for (const bool exact : {true, false}) {
                ThirdPairRecord* records = reinterpret_cast<ThirdPairRecord*>(arena.words(a.candidate_region));
                records[0] = ThirdPairRecord{1, 2, {}};
                std::copy(cases[c].x.begin(), cases[c].x.end(), records[0].x);
                *arena.words(third_pairs_record_counter_offset(key)) = 1;
                *arena.words(third_check_work_counter_offset(key)) = 0;
                arena.words(a.check_word)[0] = arena.words(a.check_word)[1] = 0;
                const uint8_t* bound = exact ? digest.data() : below.data();
                launch_cuda_check_third_table_pairs(nullptr, &ctx, arena.base(), selector, challenge, hash_input,
                                                    bound, bound, key);
                EXPECT_EQ(arena.words(a.check_word)[1], exact ? 0x80000000u : 0u);
                EXPECT_EQ(arena.words(a.check_word)[0], exact ? 1u : 0u);
            }
        }
    // The same choice as the canonical order of the CPU kernels, ties included.
    std::mt19937 rng(5);
    for (int n = 0; n < 2000; ++n) {
        uint32_t x[8];
        uint8_t be[32];
        for (int i = 0; i < 8; ++i) {
            x[i] = rng() % 6;
            for (int j = 0; j < 4; ++j)
                be[4 * i + j] = uint8_t(x[i] >> (24 - 8 * j));
        }
        uint64_t words[4];
        pos::canonicalize_proof8(be, words);
        for (uint32_t selector = 0; selector < 4; ++selector) {
            uint32_t pair[2];
            third_record_pair(x, selector, pair);
            ASSERT_EQ((uint64_t(pair[1]) << 32) | pair[0], words[selector]) << n << " " << selector;
        }
    }
}

}  // namespace
