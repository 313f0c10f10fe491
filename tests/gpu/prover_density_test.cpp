// The prover's first-table stages at the density of a real k=32 table: a
// window of kBC groups of about 236 entries each (59 at level 9, which
// regenerates a quarter of the x values), with the largest groups a table
// reaches among them, laid into the buckets as the generation kernel leaves
// them, then split, ordered by group and matched into the second table by the
// device kernels, pass by pass as a proving pass runs them. The second table
// equals the CPU's kBC matches with the CPU's f2; a group or sub-bucket just
// past its room instead sets the overflow word that fails the run.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/context_open_constants.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_first_sort_stage1.h"
#include "gpu/prover/prover_first_sort_stage2.h"
#include "gpu/prover/prover_fourth_table.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_second_pairs.h"
#include "gpu/prover/prover_second_sort.h"
#include "gpu/prover/prover_second_table.h"
#include "gpu/prover/prover_third_pairs.h"
#include "gpu/prover/prover_third_sort.h"
#include "gpu/prover/prover_third_table.h"
#include "tests/gpu/prover_later_tables_oracle.h"
#include "tests/pos/real_proofs.h"

namespace {

using namespace gpu::prover;
using namespace gpu::prover::test;

void reset_device()
{
    gpu::emu::reset();
    ASSERT_EQ(gpu::upload_prover_matching_targets(gpu::matching_target_table()), cudaSuccess);
}

class ProverDensity : public ::testing::Test {
protected:
    void SetUp() override { reset_device(); }
    void TearDown() override { gpu::emu::reset(); }
};

uint32_t overflow_word(const Arena& arena, GPULayoutKey key)
{
    return *arena.words(gpu::prover_overflow_word_offset(key));
}

struct DenseCase {
    const char* name;
    uint32_t level, tier;
    uint32_t buckets;                            // dense buckets, the last ones of the first sort pass
    std::map<uint32_t, uint32_t> sizes;          // group within the window -> entries (others drawn)
    uint32_t overflow;                           // the bit the stages must set, 0 for none
};

// Entries of an ordinary group: a real table's spread around its mean.
uint32_t drawn_size(std::mt19937& rng, uint32_t level)
{
    const double mean = level == 9 ? 15113.0 / 256 : 15113.0 / 64;
    std::normal_distribution<double> d(mean, std::sqrt(mean));
    return uint32_t(std::lround(d(rng)));
}

// Writes the window into the arena as the generator leaves it and returns it
// as the CPU sees it (bucket -> items, group within the bucket and offset).
Buckets lay_out_window(const Arena& arena, GPULayoutKey key, const DenseCase& c, uint32_t first_bucket,
                       std::mt19937& rng)
{
    const gpu::ProverArenaLayout& a = arena.layout();
    const gpu::ProverLevelConstants k = gpu::prover_level_constants(a.level);
    const bool count_down = a.E >= k.cap;
    const uint32_t top = uint32_t(a.column_bytes / 8 - 1);
    uint32_t* counts = arena.words(a.bucket_counts);
    Buckets window;
    for (uint32_t b = 0; b < c.buckets; ++b) {
        const uint32_t bucket = first_bucket + b;
        std::vector<Item> items;
        for (uint32_t g = 0; g < a.W1; ++g) {
            const uint32_t index = b * uint32_t(a.W1) + g;
            const auto fixed = c.sizes.find(index);
            const uint32_t n = fixed != c.sizes.end() ? fixed->second : drawn_size(rng, a.level);
            for (uint32_t i = 0; i < n; ++i)
                items.push_back({(g << 16) | uint32_t(rng() % 15113), uint32_t(rng())});
        }
        std::shuffle(items.begin(), items.end(), rng);
        counts[bucket] = uint32_t(items.size());
        for (uint32_t i = 0; i < items.size(); ++i) {
            const uint32_t position = count_down ? top - i : i;
            arena.items()[strip_item_index(position, bucket, arena.row_stride())] = make_uint2(items[i].word0, items[i].x);
        }
        window[bucket] = items;
    }
    (void)key;
    return window;
}

// The first-table sorts and the pair finder over the window only, in the
// order and passes of a proving pass (the window's buckets are the last of
// the first sort pass, so pass 0 of each sort is the one that holds them).
void run_window(const Arena& arena, GPULayoutKey key, const uint16_t* words, uint32_t first_bucket, uint32_t buckets)
{
    const gpu::ProverArenaLayout& a = arena.layout();
    const gpu::ProverLevelConstants k = gpu::prover_level_constants(a.level);
    const uint32_t ranges = a.level <= 10 ? 2 : 4;
    if (k.first_size / a.m >= 128) {
        ProverFirstSortStage1Params s1 = prover_first_sort_stage1_params(arena.base(), 0, key);
        *s1.work_counter = first_bucket;
        ASSERT_EQ(launch_prover_first_sort_stage1_kernel(nullptr, s1, 2), cudaSuccess);
    }
    if (a.W1 != 1) {
        ProverFirstSortStage2Params s2 = prover_first_sort_stage2_params(arena.base(), 0, key);
        const uint32_t per_bucket = s2.staged ? uint32_t(a.d1) : 1;
        *s2.work_counter = first_bucket * per_bucket;
        s2.work_items = (first_bucket + buckets) * per_bucket;
        ASSERT_EQ(launch_prover_first_sort_stage2_kernel(nullptr, s2, prover_first_sort_stage2_ratio(key), 2),
                  cudaSuccess);
    }
    // The groups of the pair finder's slices on either side of the window
    // were not generated here: empty.
    const uint32_t first_group = first_bucket * uint32_t(a.W1);
    const uint32_t end_group = (first_bucket + buckets) * uint32_t(a.W1);
    uint32_t* records = arena.words(a.W1 != 1 ? a.group_array : a.bucket_counts);
    std::fill(records + (first_group >= 2 * a.W1 ? first_group - 2 * a.W1 : 0), records + first_group, 0u);
    std::fill(records + end_group, records + end_group + a.W1 + 1, 0u);
    // The pair finder's passes each take every F1-th slice of W1 / F1 groups.
    for (uint32_t pass = uint32_t(a.F1); pass-- > 0;) {
        ProverSecondTableParams p = prover_second_table_params(words, ranges, arena.base(), pass, key);
        const uint32_t first_slice = (first_group == 0 ? 0 : first_group - 1) >> p.work_shift >> p.pass_shift;
        *p.work_counter = first_slice << p.work_shift;
        p.total_groups = end_group + 1;
        ASSERT_EQ(launch_prover_second_table_kernel(nullptr, p, a.level, 4), cudaSuccess);
    }
}

TEST_F(ProverDensity, FirstTableStagesMatchTheCpu)
{
    // Largest groups: about 330 entries before a table's entries are dropped
    // (about 105 at level 9's quarter density); adjacent ones make the most
    // matches of a group pair.
    const std::map<uint32_t, uint32_t> largest = {{5, 330}, {6, 330}, {17, 310}, {40, 300}};
    const std::map<uint32_t, uint32_t> largest9 = {{5, 105}, {6, 105}, {17, 100}, {40, 95}};
    // Level 11, tier 0: sub-buckets of 16 groups with room for 4452 entries.
    std::map<uint32_t, uint32_t> full_sub_bucket, over_sub_bucket;
    for (uint32_t g = 0; g < 16; ++g)
        full_sub_bucket[16 + g] = over_sub_bucket[16 + g] = g < 4 ? 279 : 278;
    over_sub_bucket[16] = 280;
    // Level 14, tier 0: a bucket of 256 groups at the room stage 1 deals out,
    // 63,064 entries, so that the last groups start near the 16 bits a
    // descriptor holds.
    std::map<uint32_t, uint32_t> bucket_at_room;
    for (uint32_t g = 0; g < 256; ++g)
        bucket_at_room[g] = g < 88 ? 247 : 246;
    const DenseCase cases[] = {
        // Level 9: one unsplit sort stage, the 164-entry pair finder.
        {"level 9 tier 0", 9, 0, 3, largest9, 0},
        // Level 10, tier 0: eight groups a bucket, ordered without a split.
        {"level 10 tier 0", 10, 0, 4, largest, 0},
        // Level 10, tier 3: one group a bucket, counted down, never sorted.
        {"level 10 tier 3", 10, 3, 48, largest, 0},
        // Level 11, tier 0: split into two sub-buckets, ordered, four finder passes.
        {"level 11 tier 0", 11, 0, 3, largest, 0},
        // Level 12, tier 0: 64 groups a bucket in four sub-buckets; level 14,
        // tier 0: 256 groups (60,452 entries on average) in sixteen.
        {"level 12 tier 0", 12, 0, 1, largest, 0},
        {"level 14 tier 0", 14, 0, 1, largest, 0},
        {"level 14 tier 0, a bucket at its room", 14, 0, 1, bucket_at_room, 0},
        {"level 11 tier 0, a full sub-bucket", 11, 0, 2, full_sub_bucket, 0},
        {"level 11 tier 0, a sub-bucket one past its room", 11, 0, 2, over_sub_bucket, overflow_first_split},
        // A group as large as the pair finder holds, and one more.
        {"level 11 tier 0, a group of 425", 11, 0, 2, {{9, 425}, {10, 300}}, 0},
        {"level 11 tier 0, a group of 426", 11, 0, 2, {{9, 426}, {10, 300}}, overflow_pair_group},
    };
    for (const DenseCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        const GPULayoutKey key = GPULayoutKey::make(c.level, c.tier);
        Arena arena(key);
        const gpu::ProverArenaLayout& a = arena.layout();
        // Split layouts: the last buckets of the first sort pass; the others
        // a little way into the first range.
        const uint32_t first_bucket = a.N1 > 1 ? uint32_t(a.m / a.N1) - c.buckets : 64;
        const uint16_t words[4] = {2, 5, 7, 9};
        std::mt19937 rng(c.level * 100 + c.tier);
        const Buckets window = lay_out_window(arena, key, c, first_bucket, rng);
        run_window(arena, key, words, first_bucket, c.buckets);
        if (HasFatalFailure())
            return;

        EXPECT_EQ(overflow_word(arena, key), c.overflow);
        if (c.overflow != 0)
            continue;
        if (c.sizes == bucket_at_room) {
            // The bucket's last group ends at the room, and no descriptor wrapped.
            const uint32_t* descriptors = arena.words(a.group_array) + uint64_t(first_bucket) * a.W1;
            EXPECT_EQ((descriptors[255] & 0xFFFF) + (descriptors[255] >> 16), 63064u);
            EXPECT_EQ(descriptors[255] >> 16, 246u);
        }
        const auto expected = cpu_second_table(key, window, words);
        const auto got = device_second_table(arena);
        size_t total = 0;
        for (const auto& [bucket, entries] : expected)
            total += entries.size();
        // About one match per entry at full density (a quarter at level 9):
        // the window is matched whole.
        EXPECT_GT(total, item_total(window) / (c.level == 9 ? 8 : 2));
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the second table differs from the CPU's matches";
    }
}

// The second table of a proving pass spreads over every kBC group: about
// 1.8 entries a group at level 11 and 14.8 at level 14 (59 entries of the
// layout's unit a bucket times its units, over its groups).
struct Span {
    uint32_t bucket, first_group, groups, entries;  // entries drawn over the span's groups
};

struct SecondCase {
    const char* name;
    uint32_t level, tier;
    std::vector<Span> spans;
    int record_room;   // INT_MIN: the layout's; else the records found plus this
    uint32_t overflow;
    size_t least_pairs;  // the CPU finds more pairs than this
};

using PairRecord = std::array<uint32_t, 6>;  // offset, group, four x

TEST_F(ProverDensity, SecondTableStagesMatchTheCpu)
{
    // Level 11, tier 0: buckets of 4096 groups in four sub-buckets of 1024,
    // 7,556 entries a bucket on average (room for 8,492), a sub-bucket 1,889
    // (the ordering block holds 2,372).
    const uint32_t p11 = 1111;  // buckets of a sort pass
    // Level 14, tier 0: buckets of 4096 groups in 32 sub-buckets of 128;
    // a real bucket holds 60,452 entries, a window of 256 groups of it here.
    const uint32_t p14 = 202;
    std::vector<Span> dense10;
    for (uint32_t b = 40; b < 48; ++b)
        dense10.push_back({b, 0, 4096, 2372});
    const SecondCase cases[] = {
        {"level 11, buckets at the mean and at room", 11, 0,
         {{p11 - 3, 0, 4096, 7556},
          {p11 - 2, 0, 1024, 2040}, {p11 - 2, 1024, 1024, 2372}, {p11 - 2, 2048, 2048, 4080},
          {p11 - 1, 0, 4096, 7556}},
         INT_MIN, 0, 150},
        {"level 11, a sub-bucket one past the ordering block", 11, 0,
         {{p11 - 2, 0, 1024, 1000}, {p11 - 2, 1024, 1024, 2373}}, INT_MIN, overflow_second_sort, 0},
        {"level 14, a window of real density", 14, 0,
         {{p14 - 2, 3900, 196, 196 * 15}, {p14 - 1, 0, 60, 60 * 15}, {p14 - 1, 61, 1, 45}, {p14 - 1, 62, 1, 45}},
         INT_MIN, 0, 200},
        // The window holds a group pair of up to 129 to 192 entries (by where
        // the left group starts); a real one holds about 30.
        {"level 14, a group pair wider than the finder's window", 14, 0,
         {{p14 - 1, 0, 20, 300}, {p14 - 1, 20, 1, 100}, {p14 - 1, 21, 1, 100}}, INT_MIN, overflow_second_window, 0},
        // Level 10: the records are the candidates, in the candidate region;
        // buckets of 4096 groups at their room of 2,372 entries.
        {"level 10, records at room", 10, 0, dense10, 0, 0, 20},
        {"level 10, one record past room", 10, 0, dense10, -1, overflow_second_records, 0},
    };
    for (const SecondCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        const GPULayoutKey key = GPULayoutKey::make(c.level, c.tier);
        Arena arena(key);
        const gpu::ProverArenaLayout& a = arena.layout();
        const SecondTableShape s = second_table_shape(key);
        std::mt19937 rng(c.level * 7 + uint32_t(c.spans.size()));

        // The generator leaves each bucket unordered from the bottom of its column.
        std::map<uint32_t, std::vector<Entry>> buckets;
        for (const Span& span : c.spans)
            for (uint32_t i = 0; i < span.entries; ++i)
                buckets[span.bucket].push_back({((span.first_group + uint32_t(rng() % span.groups)) << 16) |
                                                    uint32_t(rng() % 15113),
                                                uint32_t(rng()), uint32_t(rng())});
        uint32_t* counts = arena.words(a.bucket_counts2);
        for (auto& [bucket, entries] : buckets) {
            std::shuffle(entries.begin(), entries.end(), rng);
            write_column16(arena, bucket, entries, false);
            counts[bucket] = uint32_t(entries.size());
        }
        const uint32_t first = buckets.begin()->first;
        std::fill(arena.words(a.sub_bucket_counts), arena.words(a.sub_bucket_counts) + a.m2 * s.sub_buckets, 0u);
        std::fill(arena.words(a.sub_bucket_starts), arena.words(a.sub_bucket_starts) + a.m2 * s.sub_buckets, 0u);

        // Every kBC match of adjacent groups, as the CPU finds them.
        std::map<uint64_t, std::vector<const Entry*>> by_group;
        for (const auto& [bucket, entries] : buckets)
            for (const Entry& e : entries)
                by_group[uint64_t(bucket) * s.groups_per_bucket + (e.packed >> 16)].push_back(&e);
        std::vector<PairRecord> expected;
        for (const auto& [group, left] : by_group) {
            const auto right = by_group.find(group + 1);
            if (right == by_group.end())
                continue;
            for (const Entry* l : left)
                for (const Entry* r : right->second)
                    if (pos::is_kbc_match(group * 15113 + (l->packed & 0xFFFF), (group + 1) * 15113 + (r->packed & 0xFFFF)))
                        expected.push_back({l->packed & 0xFFFF, uint32_t(group), l->x_left, l->x_right, r->x_left, r->x_right});
        }
        std::sort(expected.begin(), expected.end());

        // The sorts over the pass that holds the buckets, then the finder sub-bucket by sub-bucket.
        if (s.sub_buckets > 1) {
            ProverSecondSortStage1Params s1 = prover_second_sort_stage1_params(arena.base(), 0, key);
            *s1.work_counter = first;
            ASSERT_EQ(launch_prover_second_sort_stage1_kernel(nullptr, s1, 2), cudaSuccess);
        }
        ProverSecondSortStage2Params s2 = prover_second_sort_stage2_params(arena.base(), 0, key);
        *s2.work_counter = first * s.sub_buckets;
        s2.work_items = (buckets.rbegin()->first + 1) * s.sub_buckets;
        ASSERT_EQ(launch_prover_second_sort_stage2_kernel(nullptr, s2, key, 2), cudaSuccess);

        std::vector<PairRecord> got;
        const char* base = static_cast<const char*>(arena.base());
        for (uint32_t m = s.sub_buckets; m-- > 0;) {
            ProverSecondPairsParams p = prover_second_pairs_params(arena.base(), m, key);
            *p.work_counter = first;
            if (c.record_room != INT_MIN)
                p.last_slot = uint32_t(int(expected.size()) + c.record_room - 1);
            const uint32_t room = p.last_slot + 1;
            // A record one past the room must stay as it was.
            if (c.level <= 10)
                p.records[room] = SecondPairRecord{0xAAAAAAAAu, 0xAAAAAAAAu, {}};
            ASSERT_EQ(launch_prover_second_pairs_kernel(nullptr, p, c.level >= 11, 2), cudaSuccess);
            const uint32_t n = std::min(*p.record_counter, room);
            for (uint32_t r = 0; r < n; ++r) {
                const SecondPairRecord* rec = p.records + r;
                if (c.level >= 11)
                    rec = reinterpret_cast<const SecondPairRecord*>(base + a.bucket_storage) +
                          strip160_index(r & ((1u << p.record_column_shift) - 1),
                                         (r >> p.record_column_shift) + second_table_shape(key).buckets,
                                         p.record_row_stride);
                got.push_back({rec->offset, rec->group, rec->x[0], rec->x[1], rec->x[2], rec->x[3]});
            }
            if (c.level <= 10) {
                EXPECT_EQ(p.records[room].offset, 0xAAAAAAAAu);
            }
        }
        std::sort(got.begin(), got.end());

        EXPECT_EQ(overflow_word(arena, key), c.overflow);
        if (c.overflow != 0)
            continue;
        EXPECT_GT(expected.size(), c.least_pairs);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the second table's pairs differ from the CPU's";
    }
}

// The third and fourth tables, each area at its room and one past it: the
// third table's buckets (room set low, the CPU's f3 decides the buckets), the
// block that orders a third-table sub-bucket, the pair finder's window, the
// result records of levels 9-10 and 11-14, and the fourth table's buckets.
// At room the device holds what the CPU computes; one past it the overflow
// word says which area, and nothing lands past the area.
TEST_F(ProverDensity, LaterTablesAtAndPastTheirRoom)
{
    const GPUProverContext ctx = emulated_context();
    std::mt19937 rng(53);
    auto random_x = [&](uint32_t* x, int n) {
        for (int i = 0; i < n; ++i)
            x[i] = uint32_t(rng());
    };

    // Third-table buckets, level 14: 300 second-table pair records.
    for (const int past : {0, 1}) {
        SCOPED_TRACE(past ? "third buckets, one past room" : "third buckets at room");
        reset_device();
        const GPULayoutKey key = GPULayoutKey::make(14, 0);
        Arena arena(key);
        const ThirdTableShape s = third_table_shape(key);
        ProverThirdTableParams p = prover_third_table_params(arena.base(), 0, key);
        std::map<uint32_t, std::vector<std::array<uint32_t, 6>>> expected;
        for (uint32_t r = 0; r < 300; ++r) {
            SecondPairRecord rec{uint32_t(rng() % 15113), uint32_t(rng() % 18188176), {}};
            random_x(rec.x, 4);
            const_cast<SecondPairRecord*>(p.records)[strip160_index(
                r & ((1u << p.record_column_shift) - 1), (r >> p.record_column_shift) + p.first_record_column,
                p.record_row_stride)] = rec;
            const uint64_t y3 = cpu_f3(uint64_t(rec.group) * 15113 + rec.offset, &rec.x[0], &rec.x[2]);
            const uint32_t g = uint32_t(y3 / 15113);
            expected[g / s.groups_per_bucket].push_back(
                {g % s.groups_per_bucket, uint32_t(y3 % 15113), rec.x[0], rec.x[1], rec.x[2], rec.x[3]});
        }
        *const_cast<uint32_t*>(p.record_count) = 300;
        size_t fullest = 0;
        for (const auto& [b, v] : expected)
            fullest = std::max(fullest, v.size());
        ASSERT_GE(fullest, 2u);
        p.last_slot = uint32_t(fullest - past - 1);
        ASSERT_EQ(launch_prover_third_table_kernel(nullptr, p, true, 2), cudaSuccess);
        EXPECT_EQ(overflow_word(arena, key), past ? uint32_t(overflow_third_bucket) : 0u);
        for (auto& [b, want] : expected) {
            std::vector<std::array<uint32_t, 6>> got;
            for (uint32_t k = 0; k < std::min(p.bucket_counters[b], p.last_slot + 1); ++k) {
                const ProverThirdItem& it = p.items[strip160_index(k, b, p.item_row_stride)];
                got.push_back({it.group, it.offset, it.x[0], it.x[1], it.x[2], it.x[3]});
            }
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            if (!past || want.size() < fullest) {
                EXPECT_TRUE(got == want) << "bucket " << b;
            } else {
                EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end()));
                EXPECT_EQ(got.size(), fullest - 1);
            }
        }
    }

    // A third-table sub-bucket of level 14 (512 groups) in the block that
    // orders it (room for 730), then the pair finder; a group pair of 200
    // entries is wider than the finder's window.
    struct ThirdCase {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> spans;  // (first group, entries) over 64 groups each
        std::vector<std::pair<uint32_t, uint32_t>> groups;  // (group, entries)
        uint32_t overflow;
    };
    const ThirdCase third_cases[] = {
        {"a sub-bucket at room", {{0, 330}, {64, 330}}, {{200, 35}, {201, 35}}, 0},
        {"a sub-bucket one past room", {{0, 331}, {64, 330}}, {{200, 35}, {201, 35}}, overflow_third_sort},
        {"a group pair wider than the window", {{0, 100}}, {{200, 100}, {201, 100}}, overflow_third_window},
    };
    for (const ThirdCase& c : third_cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        const GPULayoutKey key = GPULayoutKey::make(14, 0);
        Arena arena(key);
        const ThirdTableShape s = third_table_shape(key);
        const ProverThirdTableParams gen = prover_third_table_params(arena.base(), 0, key);
        const uint32_t bucket = 30;
        std::vector<ProverThirdItem> items;
        auto add = [&](uint32_t group, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                ProverThirdItem it{group, uint32_t(rng() % 15113), {}};
                random_x(it.x, 4);
                items.push_back(it);
            }
        };
        for (const auto& [first, n] : c.spans)
            for (uint32_t i = 0; i < n; ++i)
                add(first + uint32_t(rng() % 64), 1);
        for (const auto& [group, n] : c.groups)
            add(group, n);
        std::shuffle(items.begin(), items.end(), rng);
        for (uint32_t k = 0; k < items.size(); ++k)
            gen.items[strip160_index(k, bucket, gen.item_row_stride)] = items[k];
        gen.bucket_counters[bucket] = uint32_t(items.size());
        for (uint32_t pass = s.passes; pass-- > 0;)
            launch_cuda_prover_sort_third_table_stage_1(nullptr, &ctx, arena.base(), pass, key);
        for (uint32_t pass = 0; pass < s.passes; ++pass)
            launch_cuda_sort_third_table_stage_2(nullptr, &ctx, arena.base(), pass, key);
        launch_cuda_find_pairs_in_third_table(nullptr, &ctx, arena.base(), key);
        EXPECT_EQ(overflow_word(arena, key), c.overflow);
        if (c.overflow != 0)
            continue;
        using Record = std::array<uint32_t, 10>;
        std::vector<Record> expected;
        for (const ProverThirdItem& l : items)
            for (const ProverThirdItem& r : items)
                if (r.group == l.group + 1 &&
                    pos::is_kbc_match((uint64_t(bucket) * s.groups_per_bucket + l.group) * 15113 + l.offset,
                                      (uint64_t(bucket) * s.groups_per_bucket + r.group) * 15113 + r.offset))
                    expected.push_back({l.offset, bucket * s.groups_per_bucket + l.group, l.x[0], l.x[1], l.x[2],
                                        l.x[3], r.x[0], r.x[1], r.x[2], r.x[3]});
        const ProverThirdPairsParams p = prover_third_pairs_params(arena.base(), key);
        std::vector<Record> got(*p.record_counter);
        for (uint32_t r = 0; r < got.size(); ++r)
            std::memcpy(got[r].data(), &p.records[r], sizeof(Record));
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_GT(expected.size(), 2u);
        EXPECT_TRUE(got == expected) << got.size() << " records, " << expected.size() << " expected";
    }

    // The result records: level 9's third-table pairs (room 60) and level
    // 14's fourth-table pairs (room 84), with the room set to the pairs found
    // and to one less; and the fourth table's buckets (room 164) at level 12.
    for (const int past : {0, 1}) {
        SCOPED_TRACE(past ? "results one past room" : "results at room");
        reset_device();
        const GPULayoutKey key = GPULayoutKey::make(9, 0);
        Arena arena(key);
        ProverThirdPairsParams p = prover_third_pairs_params(arena.base(), key);
        const ThirdTableShape s = third_table_shape(key);
        std::vector<ProverThirdItem> items;
        for (uint32_t g = 0; g < 2; ++g)
            for (uint32_t i = 0; i < 60; ++i) {
                ProverThirdItem it{100 + g, uint32_t(rng() % 15113), {}};
                random_x(it.x, 4);
                items.push_back(it);
            }
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.group < b.group; });
        const uint32_t bucket = 3;
        std::memcpy(const_cast<ProverThirdItem*>(p.items) + uint64_t(bucket) * s.capacity, items.data(),
                    items.size() * sizeof(ProverThirdItem));
        const_cast<uint32_t*>(p.bucket_counts)[bucket] = uint32_t(items.size());
        uint32_t found = 0;
        for (const auto& l : items)
            for (const auto& r : items)
                found += r.group == l.group + 1 &&
                         pos::is_kbc_match((uint64_t(bucket) * s.groups_per_bucket + l.group) * 15113 + l.offset,
                                           (uint64_t(bucket) * s.groups_per_bucket + r.group) * 15113 + r.offset);
        ASSERT_GE(found, 3u);
        ASSERT_LT(found, 60u);  // the slot past the room lies inside the result records
        p.last_slot = found - past - 1;
        std::memset(&p.records[found - past], 0xAB, sizeof(ThirdPairRecord));
        ASSERT_EQ(launch_prover_third_pairs_kernel(nullptr, p, false, 2), cudaSuccess);
        EXPECT_EQ(overflow_word(arena, key), past ? uint32_t(overflow_third_records) : 0u);
        EXPECT_EQ(p.records[found - past].offset, 0xABABABABu) << "a record past the room";
        EXPECT_EQ(*p.record_counter, found);
    }
    for (const uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra ? "a fourth bucket one past room" : "a fourth bucket at room");
        reset_device();
        const GPULayoutKey key = GPULayoutKey::make(12, 0);
        Arena arena(key);
        const FourthTableShape shape = fourth_table_shape(12);
        const ProverFourthTableParams p = prover_fourth_table_params(arena.base(), key);
        // Records whose f4 lands in bucket 4, up to the bucket's room (and one more).
        std::vector<std::pair<uint32_t, uint32_t>> want;  // (group, offset)
        uint32_t n = 0;
        while (want.size() < fourth_bucket_capacity + extra) {
            ThirdPairRecord rec{uint32_t(rng() % 15113), uint32_t(rng() % 18188176), {}};
            random_x(rec.x, 8);
            const uint64_t y4 = cpu_f4(uint64_t(rec.group) * 15113 + rec.offset, &rec.x[0], &rec.x[4]);
            if ((y4 / 15113) >> shape.group_shift != 4)
                continue;
            const_cast<ThirdPairRecord*>(p.records)[n++] = rec;
            want.push_back({uint32_t(y4 / 15113) & p.group_mask, uint32_t(y4 % 15113)});
        }
        *const_cast<uint32_t*>(p.record_count) = n;
        ProverFourthItem* next_bucket = p.items + 5 * fourth_bucket_capacity;
        std::memset(next_bucket, 0xCD, sizeof(ProverFourthItem));
        launch_cuda_generate_fourth_table(nullptr, &ctx, arena.base(), key);
        EXPECT_EQ(overflow_word(arena, key), extra ? uint32_t(overflow_fourth_bucket) : 0u);
        EXPECT_EQ(next_bucket->group, 0xCDCDCDCDu) << "an item past the bucket";
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (uint32_t k = 0; k < std::min(p.bucket_counters[4], fourth_bucket_capacity); ++k)
            got.push_back({p.items[4 * fourth_bucket_capacity + k].group, p.items[4 * fourth_bucket_capacity + k].offset});
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (!extra) {
            EXPECT_TRUE(got == want);
        } else {
            EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end()));
            EXPECT_EQ(got.size(), fourth_bucket_capacity);
        }
    }
    struct FourthCase {
        const char* name;
        uint32_t left, right;  // entries of two adjacent groups
        int room;              // INT_MIN: 84; else the pairs found plus this
        uint32_t overflow;
    };
    const FourthCase fourth_cases[] = {
        {"fourth pairs at room", 60, 60, 0, 0},
        {"fourth pairs one past room", 60, 60, -1, overflow_results},
        {"a fourth group pair wider than the window", 82, 82, INT_MIN, overflow_fourth_window},
    };
    for (const FourthCase& c : fourth_cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        const GPULayoutKey key = GPULayoutKey::make(14, 0);
        Arena arena(key);
        ProverFourthPairsParams p = prover_fourth_pairs_params(arena.base(), key);
        const uint32_t bucket = 700;
        auto* items = const_cast<ProverFourthItem*>(p.items) + uint64_t(bucket) * fourth_bucket_capacity;
        uint32_t k = 0;
        for (const auto& [group, n] : {std::pair{50u, c.left}, std::pair{51u, c.right}})
            for (uint32_t i = 0; i < n; ++i, ++k) {
                ProverFourthItem& it = items[k];
                it.group = group;
                it.offset = uint32_t(rng() % 15113);
                random_x(it.meta, 4);
                random_x(it.x, 8);
            }
        const_cast<uint32_t*>(p.bucket_counts)[bucket] = k;
        uint32_t found = 0;
        for (uint32_t l = 0; l < c.left; ++l)
            for (uint32_t r = c.left; r < k; ++r)
                found += pos::is_kbc_match((uint64_t(bucket) * 8192 + 50) * 15113 + items[l].offset,
                                           (uint64_t(bucket) * 8192 + 51) * 15113 + items[r].offset);
        if (c.room != INT_MIN) {
            ASSERT_GE(found, 3u);
            p.last_slot = uint32_t(int(found) + c.room - 1);
        }
        if (c.room != INT_MIN)
            std::memset(&p.records[p.last_slot + 1], 0xAB, sizeof(FourthPairRecord));
        ASSERT_EQ(launch_prover_fourth_pairs_kernel(nullptr, p, 2), cudaSuccess);
        EXPECT_EQ(overflow_word(arena, key), c.overflow);
        if (c.room != INT_MIN) {
            EXPECT_EQ(p.records[p.last_slot + 1].group, 0xABABABABu) << "a record past the room";
        }
        if (c.overflow == 0) {
            EXPECT_EQ(*p.record_counter, found);
        }
    }
}

// The generator's buckets from a real plot id (the keystream blocks around a
// proof's x values), with the room of a bucket set to the fullest bucket's
// count and to one less: at room every bucket is the CPU's; one past it the
// fullest keeps its first arrivals only, nothing lands past the room, and the
// overflow word names the first table's buckets.
TEST_F(ProverDensity, GeneratorBucketsAtAndPastTheirRoom)
{
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const auto& proof = pos::test::proof_at(proofs, 1);
    for (const uint32_t past : {0u, 1u}) {
        SCOPED_TRACE(past ? "one past room" : "at room");
        reset_device();
        const GPULayoutKey key = GPULayoutKey::make(11, 0);
        Arena arena(key);
        const std::array<uint8_t, 32> chacha = generator_key(proof.plot_id);
        const pos::ChaCha8Key cpu_key = pos::make_chacha8_key(proof.plot_id);
        uint16_t words[4];
        for (int i = 0; i < 4; ++i)
            words[i] = uint16_t(f1(cpu_key, proof.x[2 * i]) / 15113 / groups_per_value(11));
        const uint8_t bytes[1] = {};
        ProverFirstTableParams g = prover_first_table_params(chacha.data(), bytes, 0, arena.base(), words, 4, key);
        cover_x_values(g, {proof.x[0], proof.x[2], proof.x[4], proof.x[6]});
        const Buckets expected = expected_buckets(g, 4, proof.plot_id);
        uint32_t fullest = 0, fullest_bucket = 0;
        for (const auto& [bucket, items] : expected)
            if (items.size() > fullest)
                fullest = uint32_t(items.size()), fullest_bucket = bucket;
        ASSERT_GE(fullest, 2u);
        g.last_slot = fullest - past - 1;
        const uint32_t room = g.last_slot + 1;
        arena.items()[strip_item_index(room, fullest_bucket, arena.row_stride())] = make_uint2(0xEEEEEEEEu, 0);
        ASSERT_EQ(launch_prover_first_table_kernel(nullptr, g, 4, 4), cudaSuccess);

        EXPECT_EQ(overflow_word(arena, key), past ? uint32_t(overflow_first_bucket) : 0u);
        EXPECT_EQ(arena.items()[strip_item_index(room, fullest_bucket, arena.row_stride())].x, 0xEEEEEEEEu);
        // The counts run on past the room; what the buckets hold stops at it.
        uint32_t* counts = arena.words(arena.layout().bucket_counts);
        for (const auto& [bucket, items] : expected)
            EXPECT_EQ(counts[bucket], items.size()) << "bucket " << bucket;
        for (const auto& [bucket, items] : expected)
            counts[bucket] = std::min<uint32_t>(counts[bucket], room);
        Buckets got = device_buckets(arena, g);
        for (const auto& [bucket, items] : expected) {
            if (items.size() <= room) {
                EXPECT_TRUE(got[bucket] == items) << "bucket " << bucket;
            } else {
                EXPECT_EQ(got[bucket].size(), room);
                EXPECT_TRUE(std::includes(items.begin(), items.end(), got[bucket].begin(), got[bucket].end()));
            }
        }
    }
}

}  // namespace
