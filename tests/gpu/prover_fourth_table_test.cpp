// The fourth table through the emulated runtime: the generator against the
// CPU's f4 (y, metadata, byte-swapped x), the launchers' refusal below level
// 11, and the sort and pair finder on dense buckets against the CPU's kBC rule.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_fourth_table.h"
#include "tests/gpu/prover_later_tables_oracle.h"

namespace {

using namespace gpu::prover;
using namespace gpu::prover::test;

class ProverFourthTable : public ::testing::Test {
protected:
    // Resetting the emulation before and after each test keeps one test's device state out of the
    // next.
    void SetUp() override { gpu::emu::reset(); }
    void TearDown() override { gpu::emu::reset(); }
};

using ItemWords = std::array<uint32_t, 14>;

// Copies the item's bytes into 14 words, so whole items can be sorted and compared as arrays
// against the expected word lists.
ItemWords words_of(const ProverFourthItem& item)
{
    ItemWords w;
    std::memcpy(w.data(), &item, sizeof(item));
    return w;
}

TEST_F(ProverFourthTable, GeneratorFilesEveryRecordByItsF4)
{
    static char base[64];
    // A level-10 key must be refused by each of the three params functions with its own code. The
    // first character of the expected code picks which function is called.
    for (const char* code : {"2C906828", "4402CEDA", "016E8D51"}) {
        const GPULayoutKey ten = GPULayoutKey::make(10, 0);
        const char* got = code[0] == '2'   ? thrown_code([&] { prover_fourth_table_params(base, ten); })
                          : code[0] == '4' ? thrown_code([&] { prover_fourth_sort_params(base, ten); })
                                           : thrown_code([&] { prover_fourth_pairs_params(base, ten); });
        EXPECT_STREQ(got, code);
    }

    const GPUProverContext ctx = emulated_context();
    const GPULayoutKey key = GPULayoutKey::make(12, 0);
    Arena arena(key);
    // The params point into the arena. The records and the record count are written through them
    // as the generator's host-side input.
    const ProverFourthTableParams p = prover_fourth_table_params(arena.base(), key);
    const FourthTableShape shape = fourth_table_shape(12);
    std::mt19937 rng(23);
    const uint32_t n = 500;
    std::map<uint32_t, std::vector<ItemWords>> expected;
    // The params expose the input as const, so it is cast away to fill it.
    ThirdPairRecord* records = const_cast<ThirdPairRecord*>(p.records);
    for (uint32_t r = 0; r < n; ++r) {
        ThirdPairRecord rec{uint32_t(rng() % 15113), uint32_t(rng() % 18188176), {}};
        for (uint32_t& x : rec.x)
            x = uint32_t(rng());
        records[r] = rec;
        uint32_t meta[4];
        // The record's first two fields combine into the y that cpu_f4 gets as group*15113+offset.
        // The returned y splits into group y/15113 and offset y%15113.
        const uint64_t y = cpu_f4(uint64_t(rec.group) * 15113 + rec.offset, &rec.x[0], &rec.x[4], meta);
        const uint32_t g = uint32_t(y / 15113);
        // Only the low group_shift bits of the group stay in the item; the higher bits pick the
        // bucket. For example, with a group_shift of 3, group 21 would be stored as 5 in bucket 2.
        // Metadata follows, then the eight x words byte-swapped.
        ItemWords w{g & ((1u << shape.group_shift) - 1), uint32_t(y % 15113), meta[0], meta[1], meta[2], meta[3]};
        for (int i = 0; i < 8; ++i)
            w[6 + i] = __builtin_bswap32(rec.x[i]);
        expected[g >> shape.group_shift].push_back(w);
    }
    *const_cast<uint32_t*>(p.record_count) = n;
    launch_cuda_generate_fourth_table(nullptr, &ctx, arena.base(), key);

    std::map<uint32_t, std::vector<ItemWords>> got;
    // Only the first bucket_counters[b] slots of each fixed-capacity bucket hold items.
    for (uint32_t b = 0; b < shape.buckets; ++b)
        for (uint32_t k = 0; k < p.bucket_counters[b]; ++k)
            got[b].push_back(words_of(p.items[b * fourth_bucket_capacity + k]));
    // The generator fixes no order inside a bucket, so both sides are sorted before they are
    // compared.
    for (auto* m : {&got, &expected})
        for (auto& [b, v] : *m)
            std::sort(v.begin(), v.end());
    // The 500 random records must land in nine buckets, so placement across buckets is exercised,
    // not just a single bucket.
    EXPECT_EQ(expected.size(), 9u);
    EXPECT_TRUE(got == expected);
}

// Dense entries around the boundary of two buckets at level 14 and inside the
// one bucket of level 11, unsorted: the sort orders each bucket by group, and
// the pair records are every kBC match the CPU finds, with both entries'
// metadata and x values.
TEST_F(ProverFourthTable, SortedBucketsGiveEveryKbcPair)
{
    const GPUProverContext ctx = emulated_context();
    std::mt19937 rng(29);
    for (const uint32_t level : {14u, 11u}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        const GPULayoutKey key = GPULayoutKey::make(level, 0);
        Arena arena(key);
        const FourthTableShape shape = fourth_table_shape(level);
        const ProverFourthTableParams gen = prover_fourth_table_params(arena.base(), key);
        // span is the number of groups one bucket holds.
        const uint32_t span = 1u << shape.group_shift;
        // At level 14 the entries sit in bucket 700 and the one after it; at level 11 they start
        // at bucket 0.
        const uint32_t first = level == 14 ? 700 : 0;
        std::map<uint32_t, std::vector<ItemWords>> buckets;
        std::vector<std::pair<uint32_t, ItemWords>> all;  // global group, item
        auto add = [&](uint32_t global, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                ItemWords w;
                for (uint32_t& v : w)
                    v = uint32_t(rng());
                // Only word 0 (the group within the bucket) and word 1 (an offset below 15113) are
                // constrained. The other words are random metadata and x values.
                w[0] = global & (span - 1);
                w[1] = uint32_t(rng() % 15113);
                buckets[global >> shape.group_shift].push_back(w);
                all.push_back({global, w});
            }
        };
        const uint32_t edge = (first + 1) * span;  // first group of the next bucket
        // Groups edge-3 to edge-1 fall in bucket first, and edge and edge+1 in the next bucket.
        // Matches between edge-1 and edge must therefore be found across the boundary.
        add(edge - 3, 40), add(edge - 2, 35), add(edge - 1, 35), add(edge, 20), add(edge + 1, 20);
        add(first * span + 3, 10), add(first * span + 4000, 9);
        // Level 11 has a single bucket, so entries at group span and above are dropped from both
        // the buckets and the CPU list.
        if (level == 11)
            buckets.erase(1), std::erase_if(all, [&](const auto& e) { return e.first >= span; });
        for (auto& [bucket, items] : buckets) {
            // Shuffling leaves each bucket unsorted, so the sort kernel has real work to do.
            std::shuffle(items.begin(), items.end(), rng);
            for (uint32_t k = 0; k < items.size(); ++k)
                std::memcpy(&gen.items[bucket * fourth_bucket_capacity + k], items[k].data(), 56);
            gen.bucket_counters[bucket] = uint32_t(items.size());
        }

        launch_cuda_sort_fourth_table(nullptr, &ctx, arena.base(), key);
        for (const auto& [bucket, items] : buckets) {
            std::vector<uint32_t> groups;
            for (uint32_t k = 0; k < items.size(); ++k)
                groups.push_back(gen.items[bucket * fourth_bucket_capacity + k].group);
            EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end())) << "bucket " << bucket;
        }

        using RecordWords = std::array<uint32_t, 26>;
        std::vector<RecordWords> expected;
        // A brute-force check over every ordered pair whose global groups are adjacent and pass
        // is_kbc_match. Each expected record holds 26 words: left global group, left offset, left
        // metadata (4), right metadata (4), left x (8) and right x (8).
        for (const auto& [lg, l] : all)
            for (const auto& [rg, r] : all)
                if (rg == lg + 1 && pos::is_kbc_match(uint64_t(lg) * 15113 + l[1], uint64_t(rg) * 15113 + r[1])) {
                    RecordWords w{lg, l[1]};
                    std::copy(l.begin() + 2, l.begin() + 6, w.begin() + 2);
                    std::copy(r.begin() + 2, r.begin() + 6, w.begin() + 6);
                    std::copy(l.begin() + 6, l.end(), w.begin() + 10);
                    std::copy(r.begin() + 6, r.end(), w.begin() + 18);
                    expected.push_back(w);
                }
        // The random data must give more than four matches and at most 84.
        ASSERT_GT(expected.size(), 4u);
        ASSERT_LE(expected.size(), 84u);
        launch_cuda_find_pairs_in_fourth_table(nullptr, &ctx, arena.base(), key);
        const ProverFourthPairsParams p = prover_fourth_pairs_params(arena.base(), key);
        // The record counter gives how many 26-word records to copy back raw.
        std::vector<RecordWords> got(*p.record_counter);
        std::memcpy(got.data(), p.records, got.size() * sizeof(RecordWords));
        // The kernel's output order is not fixed, so both lists are sorted before comparing.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(got == expected) << got.size() << " records, " << expected.size() << " expected";
    }
}

}  // namespace
