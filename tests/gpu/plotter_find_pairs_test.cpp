// The device pair finder and the pair-marking kernel against the CPU matcher:
// the same pairs for the same groups, the marks they imply, and the marked
// entry counts that follow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "gpu/context_open_constants.h"
#include "gpu/plotter/count_chain.h"
#include "gpu/plotter/find_pairs.h"
#include "gpu/plotter/sort_kernels.h"
#include "pos/kbc_match.h"
#include "runtime/memory_allocator.h"
#include "tests/gpu/plotter_test_support.h"

namespace {

using namespace gpu::plotter;
using gpu::test::PlotterArena;
using Groups = std::vector<std::vector<uint32_t>>;  // offsets per group, in device order
using PairSet = std::set<std::pair<uint32_t, uint32_t>>;

PairSet cpu_pairs(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right, uint32_t parity)
{
    static auto matcher = pos::make_pair_matcher(runtime::heap_allocator());
    std::vector<pos::MatchPair> out(8192);
    const uint64_t n = matcher->match(reinterpret_cast<const uint8_t*>(left.data()), left.size(),
                                      reinterpret_cast<const uint8_t*>(right.data()), right.size(), 4, out.data(),
                                      out.size(), uint8_t(parity));
    PairSet s;
    for (uint64_t i = 0; i < n; ++i)
        s.insert({out[i].left, out[i].right});
    return s;
}

struct Marked {
    std::vector<PairSet> pairs;
    std::vector<uint32_t> counts, left_marks, right_marks, item_counts;
};

// Runs the marking kernel over the group pairs of `groups` and reads back what
// it wrote, plus the marked-entry counts of the groups.
Marked run_marking(const PlotterArena& a, FindPairsParams p, uint32_t groups)
{
    const auto l = a.layout();
    a.clear_work_counters();
    p.work_counter = gpu::plotter::work_counter_at(a.arena(), work_counter::find_pairs);
    p.group_pairs = groups - 1;
    EXPECT_EQ(run_find_pairs(nullptr, a.ctx, p), cudaSuccess);
    uint8_t* base = static_cast<uint8_t*>(a.arena());
    ItemCountParams c{work_counter_at(a.arena(), work_counter::item_count),
                      reinterpret_cast<const uint32_t*>(base + l.left_marks()),
                      reinterpret_cast<const uint32_t*>(base + l.right_marks()),
                      reinterpret_cast<uint32_t*>(base + l.item_counts()), groups};
    EXPECT_EQ(run_item_count(nullptr, a.ctx, c), cudaSuccess);
    a.sync();
    Marked m;
    m.counts = a.read<uint32_t>(l.pair_counts(), groups - 1);
    m.left_marks = a.read<uint32_t>(l.left_marks(), size_t(groups - 1) * gpu::plotter_mark_words);
    m.right_marks = a.read<uint32_t>(l.right_marks(), size_t(groups - 1) * gpu::plotter_mark_words);
    m.item_counts = a.read<uint32_t>(l.item_counts(), groups);
    for (uint32_t g = 0; g + 1 < groups; ++g) {
        const auto list = a.read<uint32_t>(l.match_buffers() + uint64_t(g) * 4096, m.counts[g]);
        PairSet s;
        for (uint32_t w : list)
            s.insert({w & 0xFFFF, w >> 16});
        EXPECT_EQ(s.size(), list.size()) << "group pair " << g << " lists a pair twice";
        m.pairs.push_back(s);
    }
    return m;
}

void expect_cpu_result(const Groups& groups, const Marked& m)
{
    const uint32_t n = uint32_t(groups.size());
    std::vector<std::set<uint32_t>> marked(n);
    for (uint32_t g = 0; g + 1 < n; ++g) {
        const PairSet want = cpu_pairs(groups[g], groups[g + 1], g & 1);
        EXPECT_EQ(m.counts[g], want.size()) << "group pair " << g;
        EXPECT_EQ(m.pairs[g], want) << "group pair " << g;
        std::vector<uint32_t> left(gpu::plotter_mark_words, 0), right(gpu::plotter_mark_words, 0);
        for (const auto& [i, j] : want) {
            left[i / 32] |= 1u << (i % 32);
            right[j / 32] |= 1u << (j % 32);
            marked[g].insert(i);
            marked[g + 1].insert(j);
        }
        for (uint32_t w = 0; w < gpu::plotter_mark_words; ++w) {
            EXPECT_EQ(m.left_marks[g * gpu::plotter_mark_words + w], left[w]) << "group pair " << g;
            EXPECT_EQ(m.right_marks[g * gpu::plotter_mark_words + w], right[w]) << "group pair " << g;
        }
    }
    for (uint32_t g = 0; g < n; ++g)
        EXPECT_EQ(m.item_counts[g], marked[g].size()) << "group " << g;
}

class PlotterFindPairs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(gpu::upload_pair_finder_matching_targets(gpu::matching_target_table()), cudaSuccess);
    }
};

// Groups chosen to hit the finder's corners, one group per row as the unpack
// leaves them when stage 2 is skipped: entries counted back from the row end.
TEST_F(PlotterFindPairs, SameAsTheCpuMatcherOnCraftedGroups)
{
    PlotterArena arena(12, 5);
    ASSERT_EQ(gpu::upload_pair_finder_matching_targets(gpu::matching_target_table()), cudaSuccess);
    std::mt19937 rng(11);
    auto random_group = [&](uint32_t n) {
        std::vector<uint32_t> v(n);
        for (auto& x : v)
            x = rng() % 15113;
        return v;
    };
    Groups groups;
    groups.push_back(random_group(236));
    groups.push_back(random_group(250));
    // b wraps: b_L = 118 with m = 1 reaches b = 0 (parity of group 2 is 0,
    // so c_R = c_L + 4).
    groups.push_back({118 * 127 + 5, 118 * 127 + 100});
    groups.push_back({0 * 127 + 9, 0 * 127 + 9, 7});  // the same offset twice
    groups.push_back({});                              // an empty group
    groups.push_back(random_group(30));
    // Crowded: 425 entries, most sharing a few low-bit slots of the map so
    // that far more than 64 of them collide.
    {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < 425; ++i)
            v.push_back(i < 300 ? (rng() % 13) * 2048 / 2 % 15113 + (i % 7) * 2048 : rng() % 15113);
        for (auto& x : v)
            x %= 15113;
        groups.push_back(v);
    }
    groups.push_back(random_group(425));
    groups.push_back(random_group(400));
    groups.push_back(random_group(5));  // no pairs expected with so few
    groups.push_back(random_group(200));

    const auto l = arena.layout();
    const uint32_t row_end = uint32_t(sort_row_items(arena.key(), 32));
    std::vector<uint32_t> row_counts;
    for (uint32_t g = 0; g < groups.size(); ++g) {
        row_counts.push_back(uint32_t(groups[g].size()));
        for (uint32_t i = 0; i < groups[g].size(); ++i) {
            uint32_t item[8];
            for (auto& w : item)
                w = rng();
            item[0] = (rng() % 4) << 14 | groups[g][i];  // group bits are ignored
            std::memcpy(arena.row_item(g, row_end - 1 - i, 32), item, 32);
        }
    }
    arena.write(l.row_counts, row_counts);
    FindPairsParams p = find_pairs_params(arena.arena(), 4, arena.key());
    ASSERT_EQ(p.one_row_per_group, 1u);
    ASSERT_EQ(p.group_shift, 0u);
    const Marked m = run_marking(arena, p, uint32_t(groups.size()));
    expect_cpu_result(groups, m);
    EXPECT_GE(m.counts[2], 2u);  // both wrap pairs with the doubled offset
    EXPECT_EQ(m.counts[3], 0u);  // the empty group pairs with nothing
    EXPECT_EQ(m.counts[4], 0u);
}

// The whole road of a stored table: rows of four groups, sorted by stage 2,
// read back through the group records.
TEST_F(PlotterFindPairs, SameAsTheCpuMatcherAfterSorting)
{
    PlotterArena arena(9, 3);
    const GPULayoutKey key = arena.key();
    SortGeometry g = sort_geometry(key, 5);
    ASSERT_EQ(g.groups_per_row, 4u);
    ASSERT_EQ(g.stage1_passes, 0u);
    g.rows = 6;
    const uint32_t groups = g.rows * g.groups_per_row;
    const auto l = arena.layout();
    std::mt19937 rng(5);
    std::vector<uint32_t> row_counts(g.rows, 0);
    for (uint32_t r = 0; r < g.rows; ++r) {
        std::vector<std::array<uint32_t, 8>> items;
        for (uint32_t j = 0; j < g.groups_per_row; ++j) {
            const uint32_t n = 150 + rng() % 120;
            for (uint32_t e = 0; e < n; ++e) {
                std::array<uint32_t, 8> it;
                for (auto& w : it)
                    w = rng();
                it[0] = (j << 14) | (rng() % 15113);
                items.push_back(it);
            }
        }
        std::shuffle(items.begin(), items.end(), rng);
        row_counts[r] = uint32_t(items.size());
        for (size_t i = 0; i < items.size(); ++i)
            std::memcpy(arena.row_item(r, i, 32), items[i].data(), 32);
    }
    arena.clear_counters();
    arena.write(l.row_counts, row_counts);
    ASSERT_EQ(launch_cuda_plotter_sort_stage_2(nullptr, arena.ctx, arena.arena(), g, 0, key), cudaSuccess);
    arena.sync();

    // The groups as the device now holds them, in its index order.
    const auto records = arena.read<uint32_t>(l.group_records, groups);
    Groups held(groups);
    for (uint32_t gi = 0; gi < groups; ++gi) {
        const uint32_t start = records[gi] & 0xFFFF, count = records[gi] >> 16;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t w0;
            std::memcpy(&w0, arena.row_item(gi / g.groups_per_row, g.row_items - 1 - (start + i), 32), 4);
            held[gi].push_back(w0 & 0x3FFF);
        }
    }
    FindPairsParams p = find_pairs_params(arena.arena(), 5, key);
    ASSERT_EQ(p.one_row_per_group, 0u);
    ASSERT_EQ(p.group_shift, 2u);
    expect_cpu_result(held, run_marking(arena, p, groups));
}

// The finder reads 425 entries of a group and keeps 1,024 pairs of a group
// pair. At those counts it agrees with the CPU matcher and leaves the step
// unflagged; one entry or one pair more flags the step. The pairs are 32 left
// entries on one offset times 32 right entries on an offset they all match,
// plus an entry on either side that pairs only with the other. A full group
// is flagged on either side of a pair, also next to an empty group.
TEST_F(PlotterFindPairs, CapacitiesOfGroupsAndPairs)
{
    auto partner = [](uint32_t left, auto&& avoid) {
        for (uint32_t r = 0; r < 15113; ++r)
            if (!cpu_pairs({left}, {r}, 0).empty() && avoid(r))
                return r;
        ADD_FAILURE() << "no partner of " << left;
        return 0u;
    };
    const uint32_t p = 1000, q = partner(p, [](uint32_t) { return true; });
    const uint32_t p2 = 5000, q2 = partner(p2, [&](uint32_t r) { return cpu_pairs({p}, {r}, 0).empty(); });
    ASSERT_TRUE(cpu_pairs({p2}, {q}, 0).empty());
    std::mt19937 rng(5);
    auto random_group = [&](uint32_t n) {
        std::vector<uint32_t> v(n);
        for (auto& x : v)
            x = rng() % 15113;
        return v;
    };
    struct Case {
        const char* name;
        Groups groups;
        bool flagged;
    };
    const Case cases[] = {
        {"1,024 pairs", {std::vector<uint32_t>(32, p), std::vector<uint32_t>(32, q)}, false},
        {"1,025 pairs",
         {[&] { auto v = std::vector<uint32_t>(32, p); v.push_back(p2); return v; }(),
          [&] { auto v = std::vector<uint32_t>(32, q); v.push_back(q2); return v; }()},
         true},
        {"425 entries", {random_group(425), random_group(236)}, false},
        {"426 entries", {random_group(236), random_group(426)}, true},
        {"426 entries after an empty group", {{}, random_group(426)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlotterArena arena(12, 5);
        ASSERT_EQ(gpu::upload_pair_finder_matching_targets(gpu::matching_target_table()), cudaSuccess);
        arena.clear_counters();
        const uint32_t row_end = uint32_t(sort_row_items(arena.key(), 32));
        std::vector<uint32_t> row_counts;
        for (uint32_t g = 0; g < c.groups.size(); ++g) {
            row_counts.push_back(uint32_t(c.groups[g].size()));
            for (uint32_t i = 0; i < c.groups[g].size(); ++i) {
                uint32_t item[8] = {c.groups[g][i]};
                std::memcpy(arena.row_item(g, row_end - 1 - i, 32), item, 32);
            }
        }
        arena.write(arena.layout().row_counts, row_counts);
        const Marked m = run_marking(arena, find_pairs_params(arena.arena(), 4, arena.key()), 2);
        const uint32_t flag = arena.read<uint32_t>(arena.layout().capacity_flag(), 1)[0];
        EXPECT_EQ(flag, c.flagged ? gpu::capacity_flag_pairs : 0u);
        if (!c.flagged)
            expect_cpu_result(c.groups, m);
    }
    ASSERT_EQ(cpu_pairs(std::vector<uint32_t>(32, p), std::vector<uint32_t>(32, q), 0).size(), 1024u);
}

TEST(PlotterFindPairsLaunch, OnlyThirtyTwoByteItems)
{
    PlotterArena arena(9, 0);
    for (unsigned t : {1u, 2u, 7u}) {
        try {
            launch_cuda_plotter_find_pairs(nullptr, arena.ctx, arena.arena(), t, 0, arena.key());
            ADD_FAILURE() << "table " << t;
        } catch (const EEE& e) {
            EXPECT_STREQ(e.code(), "31E6AA60");
        }
    }
}

}  // namespace
