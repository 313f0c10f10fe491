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
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/context_open_constants.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_first_sort_stage1.h"
#include "gpu/prover/prover_first_sort_stage2.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_second_table.h"
#include "tests/gpu/prover_later_tables_oracle.h"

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
    const DenseCase cases[] = {
        // Level 9: one unsplit sort stage, the 164-entry pair finder.
        {"level 9 tier 0", 9, 0, 3, largest9, 0},
        // Level 10, tier 0: eight groups a bucket, ordered without a split.
        {"level 10 tier 0", 10, 0, 4, largest, 0},
        // Level 10, tier 3: one group a bucket, counted down, never sorted.
        {"level 10 tier 3", 10, 3, 48, largest, 0},
        // Level 11, tier 0: split into two sub-buckets, ordered, four finder passes.
        {"level 11 tier 0", 11, 0, 3, largest, 0},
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

}  // namespace
