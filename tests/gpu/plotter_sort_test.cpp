// The two sort stages on small buckets (a few rows of the real geometry) at
// the density of a real table, compared with what the rows held: every
// group's items in one contiguous run at the row's end, group bits cleared,
// nothing lost; in the host plotter's order where the instance promises it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "gpu/plotter/sort_kernels.h"
#include "tests/gpu/plotter_test_support.h"

namespace {

using namespace gpu::plotter;
using gpu::test::PlotterArena;
using Item = std::vector<uint32_t>;

// The order the host plotter gives a stored table's group (the 64-bit word
// at byte 4) or the last table's row (f7, pair offset, left position), with
// the remaining words after it so that the expected order is total.
std::vector<uint64_t> host_order(const Item& it, bool last_table)
{
    if (last_table)
        return {uint64_t(it[1] >> 10), it[1] & 1023u, it[0], it[2], it[3]};
    std::vector<uint64_t> key{uint64_t(it[1]) | uint64_t(it[2]) << 32, it[0]};
    key.insert(key.end(), it.begin() + 3, it.end());
    return key;
}

struct SortCase {
    uint32_t level, tier, table, rows, rows_per_pass;
    const char* what;
};

void PrintTo(const SortCase& c, std::ostream* os) { *os << c.what; }

class PlotterSort : public ::testing::TestWithParam<SortCase> {};

// Sorts a bucket of c's geometry whose row 0 begins with a sorted row of
// `past` items more than the instance holds, and checks what the stages left
// (with `past` 0) or that they flagged the step (otherwise).
void sort_and_check(const SortCase& c, uint32_t past)
{
    PlotterArena arena(c.level, c.tier);
    const GPULayoutKey key = arena.key();
    SortGeometry g = sort_geometry(key, c.table);
    // The last table's rows cover 2^25 / rows f7 values of the real bucket.
    const uint32_t key_bits = g.last_table ? 25 - gpu::plotter::log2_exact(g.rows) : 0;
    g.rows = c.rows;
    if (g.fan_out >= 2)
        g.rows_per_pass = c.rows_per_pass;
    ASSERT_GT(g.stage2_passes, 0u);
    const uint32_t words = g.item_bytes / 4;
    const auto l = arena.layout();
    std::mt19937 rng(c.level * 100 + c.tier * 10 + c.table);

    // Expected content of every sorted group (non-last) or sorted row (last).
    std::map<uint64_t, std::vector<Item>> want;
    std::vector<uint32_t> row_counts(g.rows, 0);
    for (uint32_t r = 0; r < g.rows; ++r) {
        std::vector<Item> items;
        if (r % 4 == 2) {
            // An empty row: its groups (sub-rows) still get their records.
        } else if (!g.last_table) {
            const uint32_t per_sorted_row = g.groups_per_sorted_row();
            for (uint32_t j = 0; j < g.groups_per_row; ++j) {
                // Groups of a real table (141 to 300 entries), some empty;
                // row 0's first sorted row filled to the instance's capacity.
                uint32_t n = (j % 5 == 3) ? 0 : 141 + rng() % 160;
                if (r == 0 && j < per_sorted_row)
                    n = g.sub_row_capacity / per_sorted_row + (j == 0 ? g.sub_row_capacity % per_sorted_row + past : 0);
                for (uint32_t e = 0; e < n; ++e) {
                    Item it(words);
                    for (auto& w : it)
                        w = rng();
                    uint32_t offset = (j == 1 && e < 2) ? (e == 0 ? 0 : 15112) : rng() % 15113;
                    it[0] = (j << 14) | offset;
                    if (g.two_level) {
                        // A back-pointer word: pair offset 512 ± rank on top,
                        // so most entries share a few top bits; now and then
                        // the word of the entry before, every other time
                        // with its offset, so the later words decide.
                        const uint64_t pair_offset = rng() % 2 ? 512 + rng() % 300 : 511 - rng() % 300;
                        uint64_t word = pair_offset << 54 | (uint64_t(rng()) << 22) | (rng() & 0x3FFFFF);
                        if (e % 17 == 5) {
                            word = uint64_t(items.back()[1]) | uint64_t(items.back()[2]) << 32;
                            if (e % 34 == 5) {
                                offset = items.back()[0] & 0x3FFF;
                                it[0] = (j << 14) | offset;
                            }
                        }
                        it[1] = uint32_t(word);
                        it[2] = uint32_t(word >> 32);
                    }
                    items.push_back(it);
                    Item stored = it;
                    stored[0] = offset;
                    const uint32_t sub = j / per_sorted_row;
                    const uint64_t sorted_row = (uint64_t(r) << g.log_fan_out) + sub;
                    want[sorted_row * per_sorted_row + j % per_sorted_row].push_back(stored);
                }
            }
        } else {
            // As many entries as f7 values in the row, as in a real bucket;
            // row 0 fills its first sorted row to the instance's capacity.
            const uint32_t sub_key_bits = key_bits - g.log_fan_out;
            const uint32_t n = r == 0 ? g.sub_row_capacity + past : (1u << key_bits) - rng() % (1u << key_bits) / 16;
            const uint32_t key_range = r == 0 ? 1u << sub_key_bits : 1u << key_bits;
            for (uint32_t e = 0; e < n; ++e) {
                Item it(words);
                for (auto& w : it)
                    w = rng();
                it[2] = it[3] = 0;
                // A duplicated f7 key now and then.
                const uint32_t k = (e % 9 == 4) ? ((items.back()[1] >> 10)) : rng() % key_range;
                it[1] = (k << 10) | (it[1] & 1023);
                items.push_back(it);
                Item stored = it;
                stored[1] &= g.fan_out >= 2 ? g.keep_mask : ~0u;
                const uint32_t sub = k >> sub_key_bits;
                want[(uint64_t(r) << g.log_fan_out) + sub].push_back(stored);
            }
        }
        std::shuffle(items.begin(), items.end(), rng);
        row_counts[r] = uint32_t(items.size());
        for (size_t i = 0; i < items.size(); ++i)
            std::memcpy(arena.row_item(r, i, g.item_bytes), items[i].data(), g.item_bytes);
    }
    arena.clear_counters();
    arena.write(l.row_counts, row_counts);

    for (int pass = int(g.stage1_passes) - 1; pass >= 0; --pass)
        ASSERT_EQ(launch_cuda_plotter_sort_stage_1(nullptr, arena.ctx, arena.arena(), g, unsigned(pass), key),
                  cudaSuccess);
    for (unsigned pass = 0; pass < g.stage2_passes; ++pass)
        ASSERT_EQ(launch_cuda_plotter_sort_stage_2(nullptr, arena.ctx, arena.arena(), g, pass, key), cudaSuccess);
    arena.sync();
    EXPECT_EQ(arena.read<uint32_t>(l.capacity_flag(), 1)[0], past == 0 ? 0u : gpu::capacity_flag_sort);
    if (past != 0)
        return;

    const uint32_t records = g.sorted_rows() * g.groups_per_sorted_row();
    const auto record = arena.read<uint32_t>(l.group_records, records);
    const uint32_t per_row = records / g.rows;
    for (uint32_t r = 0; r < g.rows; ++r) {
        uint32_t next_start = 0;
        for (uint32_t q = 0; q < per_row; ++q) {
            const uint64_t index = uint64_t(r) * per_row + q;
            const uint32_t count = record[index] >> 16, start = record[index] & 0xFFFF;
            EXPECT_EQ(start, next_start) << "row " << r << " record " << q;
            next_start = start + count;
            std::vector<Item> got;
            for (uint32_t i = 0; i < count; ++i) {
                Item it(words);
                std::memcpy(it.data(), arena.row_item(r, g.row_items - 1 - (start + i), g.item_bytes), g.item_bytes);
                got.push_back(it);
            }
            auto expect = want[index];
            if (g.two_level || g.last_table) {
                // The host plotter's order, item by item.
                std::sort(expect.begin(), expect.end(), [&](const Item& a, const Item& b) {
                    return host_order(a, g.last_table) < host_order(b, g.last_table);
                });
                EXPECT_EQ(got, expect) << "row " << r << " record " << q;
            } else {
                std::sort(expect.begin(), expect.end());
                std::sort(got.begin(), got.end());
                EXPECT_EQ(got, expect) << "row " << r << " record " << q;
            }
        }
    }
}

TEST_P(PlotterSort, GroupsEndUpContiguousAndComplete) { sort_and_check(GetParam(), 0); }

// One item past the sorted row: stage 1 meets it where the row is split,
// stage 2 where it is not.
TEST_P(PlotterSort, AnItemPastTheInstanceFlagsTheStep) { sort_and_check(GetParam(), 1); }

INSTANTIATE_TEST_SUITE_P(
    Instances, PlotterSort,
    ::testing::Values(SortCase{9, 0, 1, 22, 2, "8-byte items split in two (tier 0)"},
                      SortCase{9, 1, 2, 11, 1, "16-byte items split in two (tier 1)"},
                      SortCase{9, 0, 3, 11, 1, "32-byte items split in eight (tier 0)"},
                      SortCase{9, 2, 5, 22, 2, "stored table split in two (tier 2)"},
                      SortCase{10, 4, 4, 6, 0, "stored table 4 at level 10, rows of two groups (tier 4)"},
                      SortCase{12, 5, 6, 5, 0, "stored table, one group per row (tier 5)"},
                      SortCase{12, 3, 1, 4, 0, "8-byte rows of four groups (tier 3)"},
                      SortCase{9, 0, 7, 16, 1, "last table split in four (tier 0)"},
                      SortCase{9, 4, 7, 5, 0, "last table, whole rows (tier 4)"}),
    [](const ::testing::TestParamInfo<SortCase>& i) { return "case" + std::to_string(i.index); });

TEST(PlotterSortGeometry, PassesAndInstancesFollowTheTier)
{
    struct Case {
        uint32_t level, tier, table, fan_out, stage1, stage2, n;
    };
    const Case cases[] = {
        {9, 0, 1, 2, 11, 11, 64}, {9, 1, 1, 1, 0, 1, 64},  {9, 0, 2, 4, 11, 11, 32}, {9, 2, 2, 1, 0, 1, 32},
        {9, 0, 3, 8, 11, 11, 16}, {9, 2, 4, 2, 11, 11, 16}, {9, 3, 5, 1, 0, 1, 16},  {9, 4, 6, 1, 0, 1, 8},
        {9, 5, 3, 1, 0, 0, 4},    {11, 6, 4, 1, 0, 0, 4},   {10, 6, 4, 1, 0, 1, 4},  {9, 5, 1, 1, 0, 0, 4},
        {9, 0, 7, 4, 16, 16, 32}, {9, 1, 7, 2, 16, 16, 32}, {9, 2, 7, 1, 0, 1, 32},  {9, 6, 7, 1, 0, 1, 4},
    };
    for (const Case& c : cases) {
        const SortGeometry g = sort_geometry(GPULayoutKey::make(c.level, c.tier), c.table);
        EXPECT_EQ(g.fan_out, c.fan_out) << c.level << "/" << c.tier << "/" << c.table;
        EXPECT_EQ(g.stage1_passes, c.stage1) << c.level << "/" << c.tier << "/" << c.table;
        EXPECT_EQ(g.stage2_passes, c.stage2) << c.level << "/" << c.tier << "/" << c.table;
        EXPECT_EQ(g.stage2_n, c.n) << c.level << "/" << c.tier << "/" << c.table;
        // The passes of stage 1 cover the bucket and the spare rows hold a pass.
        if (g.stage1_passes > 0) {
            EXPECT_GE(uint64_t(g.rows_per_pass) * g.stage1_passes, g.rows);
            EXPECT_LE(g.rows + g.rows_per_pass, gpu::bucket_capacity(GPULayoutKey::make(c.level, c.tier)));
            EXPECT_LE(uint64_t(g.fan_out) * g.sub_row_capacity, g.row_items);
        }
    }
    EXPECT_THROW(sort_geometry(GPULayoutKey::make(9, 7), 1), EEE);
    EXPECT_THROW(sort_geometry(GPULayoutKey::make(8, 0), 2), EEE);
    // Launching a stage that the geometry does not have fails before launching.
    PlotterArena arena(9, 3);
    try {
        launch_cuda_plotter_sort_stage_1(nullptr, arena.ctx, arena.arena(), 5, 0, arena.key());
        ADD_FAILURE() << "no throw";
    } catch (const EEE& e) {
        EXPECT_STREQ(e.code(), "18927502");
    }
}

}  // namespace
