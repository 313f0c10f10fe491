// The plotting and proving arenas: every (level, tier) laid out without gaps
// that overlap, on 128-byte boundaries, with the sizes and totals listed for
// the layouts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gpu/arena_layout_plotter.h"
#include "gpu/arena_layout_prover.h"

namespace {

using gpu::ArenaRegion;

// Highest tier value the loops visit; its size row has a single entry and capacity 1, and the
// tallest-column and second-pass-clear checks stop below it.
constexpr uint32_t no_tier = 7;

// Regions in address order, none overlapping its successor, the last ending at
// `total`. Regions named in `unaligned` may start off a 128-byte boundary.
template <size_t N>
void expect_well_formed(const std::array<ArenaRegion, N>& regions, uint64_t total, const std::string& what,
                        std::initializer_list<std::string> unaligned = {})
{
    // The first region must open the arena at offset 0; with the final check this ties the regions
    // to the whole range from 0 to total.
    EXPECT_EQ(regions[0].start, 0u) << what;
    for (size_t i = 0; i < N; ++i) {
        const ArenaRegion& r = regions[i];
        // Names are compared exactly; with an empty list every region must start on a 128-byte
        // boundary.
        bool may_be_unaligned = false;
        for (const std::string& name : unaligned)
            may_be_unaligned |= name == r.name;
        if (!may_be_unaligned) {
            EXPECT_EQ(r.start % 128, 0u) << what << ": " << r.name << " at " << r.start;
        }
        if (i + 1 < N) {
            // Only overlap fails: EXPECT_LE lets padding gaps sit between neighbours, which is
            // what rounding starts up to 128 bytes produces.
            EXPECT_LE(r.start + r.size, regions[i + 1].start) << what << ": " << r.name << " overlaps "
                                                              << regions[i + 1].name;
        }
    }
    // Padding after the last region would fail here, so the arena total is exactly where the final
    // region ends.
    EXPECT_EQ(regions[N - 1].start + regions[N - 1].size, total) << what;
}

// Tagged onto every failure so a broken case names its key, e.g. "level 9 tier 3".
std::string label(uint32_t level, uint32_t tier) { return "level " + std::to_string(level) + " tier " + std::to_string(tier); }

// ---- Plotter ---------------------------------------------------------------

TEST(PlotterArenaLayout, EveryLevelAndTierIsWellFormed)
{
    // Levels 9 to 14 and tiers 0 to no_tier inclusive, 48 keys, each checked for layout shape and
    // total.
    for (uint32_t level = 9; level <= 14; ++level)
        for (uint32_t tier = 0; tier <= no_tier; ++tier) {
            const GPULayoutKey key = GPULayoutKey::make(level, tier);
            expect_well_formed(gpu::plotter_arena_regions(key), gpu::plotter_arena_bytes(key), label(level, tier));
            // Everything after the entry area has a fixed size: for level 9 tier 3 the entry area
            // ends at 4,410,351,232, and adding 1,275,135,492 gives the listed total
            // 5,685,486,724.
            EXPECT_EQ(gpu::plotter_arena_bytes(key), gpu::plotter_entry_area_end(key) + 1275135492u);
        }
}

TEST(PlotterArenaLayout, RegionSizesFollowTheTier)
{
    // One row per tier: its entry and byte counts, plus the capacity and block shape whose product
    // capacity × block_bytes is the sort-block region.
    struct Row {
        uint32_t tier;
        uint64_t entries, fine_count_bytes, scratch_entries, capacity, block_bytes, block_chunks;
    };
    const Row rows[] = {
        {0, 4444, 17408, 35552, 4848, 334080, 87},       {1, 8888, 34816, 35552, 9696, 180480, 47},
        {2, 17776, 69120, 35552, 19392, 103680, 27},     {3, 35552, 138240, 35552, 35552, 69120, 18},
        {4, 71104, 275968, 71104, 71104, 53760, 14},     {5, 142208, 551424, 142208, 142208, 30720, 8},
        {6, 142208, 551424, 142208, 142208, 30720, 8},   {no_tier, 1, 512, 35552, 1, 3840, 1},
    };
    // Table-4 entry bytes by level: the input bucket of 33,619,968 entries and
    // the packed output of 33,685,632 (1/512 more).
    const uint64_t entry_bytes[] = {29, 28, 26, 26, 25, 25};
    // Every row runs against all six levels; only the two entry-area regions change with the
    // level, read from entry_bytes[level - 9].
    for (const Row& row : rows)
        for (uint32_t level = 9; level <= 14; ++level) {
            const GPULayoutKey key = GPULayoutKey::make(level, row.tier);
            const auto regions = gpu::plotter_arena_regions(key);
            const std::string what = label(level, row.tier);
            EXPECT_EQ(gpu::bucket_capacity(key), row.capacity) << what;
            EXPECT_EQ(gpu::scratch_entry_count(key), row.scratch_entries) << what;
            // In every row block_bytes is chunks × 3840, e.g. tier 2: 27 × 3840 = 103,680.
            EXPECT_EQ(gpu::bucket_block_shape(key).bytes, row.block_bytes) << what;
            EXPECT_EQ(gpu::bucket_block_shape(key).chunks, row.block_chunks) << what;
            // Listed in region order; more sizes than plotter_region_count would not compile, e.g.
            // the level 9 input bucket is 29 × 33,619,968 bytes.
            const uint64_t expected[gpu::plotter_region_count] = {
                256,
                4 * row.entries,
                row.fine_count_bytes,
                8,
                4 * row.scratch_entries,
                4 * row.scratch_entries,
                568832,
                entry_bytes[level - 9] * 33619968,
                row.capacity * row.block_bytes,
                512,
                entry_bytes[level - 9] * 33685632,
                582479872,
                568832,
                7963648,
                7963648,
                568832,
                512,
                512,
                568832,
                337510400,
                337510400,
                4,
            };
            for (size_t i = 0; i < gpu::plotter_region_count; ++i)
                EXPECT_EQ(regions[i].size, expected[i]) << what << ": " << regions[i].name;
            // The verify flag is padded to 128 bytes; the gap and the tail sit at fixed distances.
            EXPECT_EQ(regions[4].start, regions[3].start + 128) << what;
            // Region 9 is 512 bytes, so region 10 starts directly after it with no padding.
            EXPECT_EQ(regions[10].start, regions[9].start + 512) << what;
            const uint64_t p = gpu::plotter_entry_area_end(key);
            // The tail offsets from the entry-area end are the same for every key; region 21, 4
            // bytes at p + 1,275,135,488, ends at p + 1,275,135,492, the tail checked in the first
            // test.
            EXPECT_EQ(regions[16].start, p + 599544832) << what;
            EXPECT_EQ(regions[20].start, p + 937625088) << what;
            EXPECT_EQ(regions[21].start, p + 1275135488) << what;
        }
}

TEST(PlotterArenaLayout, TotalsMatchTheListedSizes)
{
    struct Row {
        uint32_t level;
        uint64_t tier0, tier3, tier5;
    };
    // Levels 11 and 12, and 13 and 14, have equal totals because their entry_bytes are equal, 26
    // and 25.
    const Row rows[] = {
        {9, 4847507076, 5685486724, 7598455300},  {10, 4780201476, 5618181124, 7531149700},
        {11, 4645590276, 5483569924, 7396538500}, {12, 4645590276, 5483569924, 7396538500},
        {13, 4578284676, 5416264324, 7329232900}, {14, 4578284676, 5416264324, 7329232900},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(gpu::plotter_arena_bytes(GPULayoutKey::make(r.level, 0)), r.tier0) << r.level;
        EXPECT_EQ(gpu::plotter_arena_bytes(GPULayoutKey::make(r.level, 3)), r.tier3) << r.level;
        EXPECT_EQ(gpu::plotter_arena_bytes(GPULayoutKey::make(r.level, 5)), r.tier5) << r.level;
        // Tier 6 has more entries uncapped but the same layout.
        EXPECT_EQ(gpu::plotter_arena_bytes(GPULayoutKey::make(r.level, 6)), r.tier5) << r.level;
    }
    // Both calls must be constant expressions; 5,685,486,724 − 4,410,351,232 = 1,275,135,492, the
    // fixed tail.
    static_assert(gpu::plotter_entry_area_end(GPULayoutKey::make(9, 3)) == 4410351232u);
    static_assert(gpu::plotter_arena_bytes(GPULayoutKey::make(9, 3)) == 5685486724u);
}

TEST(PlotterArenaLayout, SortBlocksAreStoredChunkMajor)
{
    const GPULayoutKey key = GPULayoutKey::make(11, 2);  // 19,392 rows of 27 chunks
    EXPECT_EQ(gpu::sort_block_chunk_offset(key, 0, 0), 0u);
    // Chunk-major: offset = (chunk × rows + row) × 3840, so row 5 chunk 0 is 5 × 3840 and row 5
    // chunk 2 is (2 × 19,392 + 5) × 3840.
    EXPECT_EQ(gpu::sort_block_chunk_offset(key, 5, 0), 5u * 3840);
    EXPECT_EQ(gpu::sort_block_chunk_offset(key, 5, 2), (2u * 19392 + 5) * 3840);
    // The last chunk of the last row ends the sort blocks exactly.
    const uint64_t last = gpu::sort_block_chunk_offset(key, 19391, 26) + 3840;
    // (26 × 19,392 + 19,391 + 1) × 3840 = 27 × 19,392 × 3840, the tier 2 capacity times its
    // 103,680 block bytes.
    EXPECT_EQ(last, gpu::plotter_arena_layout(key).sort_block_bytes);
}

// ---- Prover ----------------------------------------------------------------

TEST(ProverArenaLayout, ListedValues)
{
    struct Row {
        uint32_t level, tier;
        uint64_t counter_block, work_area, result_region, arena;
    };
    // The result region is the work area rounded up to 128 bytes: 71,556 becomes 71,680 and
    // 1,851,268 becomes 1,851,392.
    const Row rows[] = {
        {9, 0, 20, 71556, 71680, 137314560},        {10, 5, 16, 1851268, 1851392, 1095876608},
        {11, 0, 88, 195856, 195968, 896830592},     {11, 1, 60, 231432, 231552, 982190976},
        {11, 2, 32, 302596, 302720, 894802048},     {14, 0, 660, 1200896, 1201024, 4811413504},
        {14, 6, 32, 5697412, 5697536, 9257414272},
    };
    for (const Row& r : rows) {
        const GPULayoutKey key = GPULayoutKey::make(r.level, r.tier);
        const std::string what = label(r.level, r.tier);
        EXPECT_EQ(gpu::prover_counter_block_bytes(key), r.counter_block) << what;
        EXPECT_EQ(gpu::prover_work_area_bytes(key), r.work_area) << what;
        EXPECT_EQ(gpu::prover_result_region(key), r.result_region) << what;
        EXPECT_EQ(gpu::prover_arena_bytes(key), r.arena) << what;
    }
    // Not monotonic in the tier.
    EXPECT_LT(gpu::prover_arena_bytes(GPULayoutKey::make(11, 2)), gpu::prover_arena_bytes(GPULayoutKey::make(11, 1)));
}

TEST(ProverArenaLayout, EveryLevelAndTierIsWellFormed)
{
    uint64_t tallest_column = 0;
    for (uint32_t level = 9; level <= 14; ++level)
        for (uint32_t tier = 0; tier <= no_tier; ++tier) {
            const GPULayoutKey key = GPULayoutKey::make(level, tier);
            const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
            const std::string what = label(level, tier);
            // The pass arrays follow the counter block directly, the two record
            // counters follow the work area directly.
            expect_well_formed(gpu::prover_arena_regions(key), a.total, what, {"pass arrays", "record counters"});
            // Counters are 4-byte words, and every column is a whole number of 3840-byte chunks.
            EXPECT_EQ(a.counter_block_bytes % 4, 0u) << what;
            EXPECT_EQ(a.column_bytes % 3840, 0u) << what;
            // Levels 9 and 10 use a 2,400-byte result and the others 8,736; the candidate region
            // follows at that size rounded up to 128, 2,432 or 8,832.
            EXPECT_EQ(a.result_bytes, level <= 10 ? 2400u : 8736u) << what;
            EXPECT_EQ(a.candidate_region, a.result_region + (level <= 10 ? 2432u : 8832u)) << what;
            // The check word sits counters_before_check 4-byte words past the fourth counters, a
            // per-level count from prover_level_constants.
            EXPECT_EQ(a.check_word, a.fourth_counters + 4 * gpu::prover_level_constants(level).counters_before_check)
                << what;
            // The second pass array takes F2 × m2 four-byte words plus 12 bytes.
            EXPECT_EQ(a.pass_array2_end - a.pass_array1_end, 12 + 4 * a.F2 * a.m2) << what;
            // Tier no_tier is left out, so 129,120 × 8 = 1,032,960 bytes, 269 chunks of 3840, is
            // the tallest over tiers 0 to 6.
            if (tier < no_tier)
                tallest_column = std::max(tallest_column, a.column_bytes);
        }
    // At most 129,120 items of 8 bytes in one column over every tier.
    EXPECT_EQ(tallest_column, 129120u * 8);
}

TEST(ProverArenaLayout, LevelNineTierZeroHasNoSubBuckets)
{
    const gpu::ProverArenaLayout a = gpu::prover_arena_layout(GPULayoutKey::make(9, 0));
    // With d1, F2 and split3 all 1 nothing is split, so the sub-bucket arrays take no space.
    EXPECT_EQ(a.d1, 1u);
    EXPECT_EQ(a.F2, 1u);
    EXPECT_EQ(a.split3, 1u);
    EXPECT_EQ(a.sub_bucket_bytes, 0u);
    EXPECT_EQ(a.group_array_bytes, 4u * 142208);
    // The group array is 4 × 142,208 = 568,832 bytes and bucket storage follows it directly at
    // 702,720, putting the group array at 133,888.
    EXPECT_EQ(a.bucket_storage, 702720u);
    EXPECT_EQ(a.bucket_storage, a.group_array + a.group_array_bytes);
    EXPECT_EQ(a.R, 2486u);  // count_upper_bound(2048)
}

TEST(ProverArenaLayout, CappedTiersShareALayout)
{
    // Level 10: m, m2 and G are capped below tier 5's entries.
    const auto t5 = gpu::prover_arena_regions(GPULayoutKey::make(10, 5));
    const auto t6 = gpu::prover_arena_regions(GPULayoutKey::make(10, 6));
    // Every region must match in both start and size, not just the arena total.
    for (size_t i = 0; i < t5.size(); ++i) {
        EXPECT_EQ(t5[i].start, t6[i].start) << t5[i].name;
        EXPECT_EQ(t5[i].size, t6[i].size) << t5[i].name;
    }
}

TEST(ProverArenaLayout, SplitsAndCountersOfTheLargestLevel)
{
    // Level 14, tier 0: every stage is split, so the counter block holds
    // 1 + 22 + 22 + 32 + 22 + 22 + 22 + 22 words.
    const GPULayoutKey key = GPULayoutKey::make(14, 0);
    const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
    EXPECT_EQ(gpu::prover_sort_split(key), 22u);
    EXPECT_EQ(gpu::prover_third_table_split(key), 8u);
    EXPECT_EQ(gpu::prover_group_entries(key), 4444u);
    // 4444 = 22 × 202, so the quotient is 202 and the remainder 0.
    EXPECT_EQ(gpu::prover_group_entries_split(key).quotient, 4444u / 22);
    EXPECT_EQ(gpu::prover_group_entries_split(key).remainder, 4444u % 22);
    // 45 is 1 + 22 + 22 and 143 is the whole sum but its last 22; 165 words × 4 is the 660-byte
    // counter block listed for level 14 tier 0.
    EXPECT_EQ(a.counters_first_pairs, 45u);
    EXPECT_EQ(a.counters_last, 143u);
    EXPECT_EQ(a.counter_words, 165u);
    // The sub-bucket arrays hold the largest split: 32 second-table passes.
    EXPECT_EQ(a.sub_bucket_bytes, 4u * 32 * 4444);
    // The starts array begins at the next 128-byte boundary after the counts and their 568,832
    // bytes.
    EXPECT_EQ(a.sub_bucket_starts, gpu::round128(a.sub_bucket_counts + a.sub_bucket_bytes));

    // Unsplit third table: the quotient form is not used.
    const GPULayoutKey big = GPULayoutKey::make(14, 6);
    EXPECT_EQ(gpu::prover_third_table_split(big), 1u);
    // With a third-table split of 1 the quotient is the whole group entry count, 284,416, and the
    // remainder 0.
    EXPECT_EQ(gpu::prover_group_entries_split(big).quotient, 284416u);
    EXPECT_EQ(gpu::prover_group_entries_split(big).remainder, 0u);
}

TEST(ProverArenaLayout, SecondPassClearStopsBeforeTheRecordCounters)
{
    for (uint32_t level = 9; level <= 14; ++level)
        for (uint32_t tier = 0; tier < no_tier; ++tier) {
            const GPULayoutKey key = GPULayoutKey::make(level, tier);
            const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
            const uint64_t clear = gpu::prover_second_pass_clear_bytes(key);
            const std::string what = label(level, tier);
            // Levels 9 and 10 clear up to the end of the m, m2 and G arrays plus 128 bytes; higher
            // levels clear the whole work area.
            if (level <= 10) {
                // The same bytes counted from the pass arrays' end.
                const uint64_t from_arrays =
                    gpu::round128(gpu::round128(gpu::round128(gpu::round128(a.pass_array2_end) + 4 * a.m) + 4 * a.m2) +
                                  4 * a.G) +
                    128;
                EXPECT_EQ(clear, from_arrays) << what;
                // The cleared span must cover the check word and the 8 bytes from it but not reach
                // the record counters.
                EXPECT_GE(clear, a.check_word + 8) << what;
                EXPECT_LE(clear, a.record_counters) << what;
            } else {
                EXPECT_EQ(clear, a.work_area_bytes) << what;
            }
            // At every level the clear stays within the work area and before the result region.
            EXPECT_LE(clear, a.result_region) << what;
        }
}

TEST(ProverArenaLayout, StripAddressing)
{
    const GPULayoutKey key = GPULayoutKey::make(9, 0);  // 4,447 columns
    // One strip of width 480 spans all 4,447 columns, so the next strip starts 480 × 4,447 items
    // later.
    const uint64_t stride = 480 * 4447;
    EXPECT_EQ(gpu::prover_strip_index(key, 480, 0, 0), 0u);
    // Index = (item / width) × width × columns + column × width + item % width; item 479 is still
    // strip 0 and item 480 starts strip 1.
    EXPECT_EQ(gpu::prover_strip_index(key, 480, 3, 479), 3u * 480 + 479);
    EXPECT_EQ(gpu::prover_strip_index(key, 480, 3, 480), stride + 3u * 480);
    // Width 160: item 1000 falls in strip 6, since 6 × 160 = 960, at offset 40.
    EXPECT_EQ(gpu::prover_strip_index(key, 160, 2, 1000), 6 * 160u * 4447 + 2 * 160 + 40);
    // The last item of the last column ends the table area exactly.
    const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
    const uint64_t items = a.column_bytes / 8;
    EXPECT_EQ((gpu::prover_strip_index(key, 480, a.column_count - 1, items - 1) + 1) * 8,
              a.column_count * a.column_bytes);
}

}  // namespace
