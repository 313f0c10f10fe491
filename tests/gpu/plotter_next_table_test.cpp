// The next-table kernels against the CPU plotter's pair matching: the same
// small bucket of table-t records, sorted by the CPU, is laid into the sorted
// rows of the device, and the records of table t + 1 that each side produces
// must be the same, bucket by bucket. For the stored tables the device also
// marks the pairs and writes the stored items, which must equal the CPU's
// compacted items.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gpu/context_open_constants.h"
#include "gpu/plotter/count_chain.h"
#include "gpu/plotter/find_pairs.h"
#include "gpu/plotter/next_table.h"
#include "gpu/plotter/pack_items.h"
#include "plotter/pair_matching.h"
#include "plotter/table_records.h"
#include "runtime/startup_tables.h"
#include "tests/gpu/plotter_test_support.h"
#include "tests/plotter/cpu_step_support.h"

namespace {

using namespace gpu::plotter;
using gpu::test::PlotterArena;
using Record = std::vector<uint8_t>;

constexpr uint32_t groups_used = 24;  // groups 0..23 of the bucket hold records
constexpr uint32_t bucket = 3;
constexpr uint32_t kept_before = 1000;
constexpr uint64_t lower_entry_count = 12345;

void upload_constants()
{
    ASSERT_EQ(gpu::upload_pair_finder_matching_targets(gpu::matching_target_table()), cudaSuccess);
    ASSERT_EQ(gpu::upload_next_table_matching_targets(gpu::matching_target_table()), cudaSuccess);
    ASSERT_EQ(gpu::upload_binomial_tables(binomial_tables_u32[0].data()), cudaSuccess);
}

std::vector<Record> random_bucket(uint32_t size, uint32_t per_group, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<Record> records;
    for (uint32_t g = 0; g < groups_used; ++g)
        for (uint32_t n = 0; n < per_group; ++n) {
            Record r(size);
            for (uint8_t& b : r)
                b = uint8_t(rng());
            plotter::store_u32(r.data(), g << 14 | uint32_t(rng() % 15113));
            records.push_back(r);
        }
    std::shuffle(records.begin(), records.end(), rng);
    return records;
}

// Lays the CPU-sorted groups into the device's sorted rows of table t: a
// group's items count back from its row's end, located by group records or,
// where the sort leaves one row per group, by the row counts.
void lay_out_rows(const PlotterArena& a, const plotter_test::StepBuffers& cpu, unsigned t, uint32_t size)
{
    const GPULayoutKey key = a.key();
    const SortGeometry g = sort_geometry(key, t);
    const uint32_t item = g.item_bytes;
    const uint32_t shift = log2_exact(g.groups_per_row);
    std::vector<uint32_t> records(plotter::group_slot_count, 0), row_counts(g.rows, 0);
    for (uint32_t group = 0; group < groups_used; ++group) {
        const uint32_t row = group >> shift;
        const uint32_t start = row_counts[row];
        const uint64_t n = cpu.group_counts[group];
        const uint8_t* src = cpu.group(group, size);
        for (uint64_t i = 0; i < n; ++i) {
            uint8_t bytes[32] = {};
            std::memcpy(bytes, src + i * size, size);
            uint32_t w0;
            std::memcpy(&w0, bytes, 4);
            w0 &= packed_offset_mask;  // the sort leaves only the offset
            std::memcpy(bytes, &w0, 4);
            std::memcpy(a.row_item(row, g.row_items - 1 - (start + i), item), bytes, item);
        }
        records[group] = uint32_t(n << 16 | start);
        row_counts[row] += uint32_t(n);
    }
    // The empty groups after them in their row start where the row's items end,
    // as the sort leaves them.
    for (uint32_t group = groups_used; (group >> shift) == ((groups_used - 1) >> shift); ++group)
        records[group] = row_counts[group >> shift];
    a.write(a.layout().group_records, records);
    a.write(a.layout().row_counts, row_counts);
}

// The first `size` bytes of every item in the generated table's slots, by bucket.
std::vector<std::vector<Record>> generated(const PlotterArena& a, unsigned out_table, uint32_t size)
{
    const GenerationRows rows = generation_rows(a.key(), out_table);
    const uint32_t item = device_item_bytes(out_table, a.key().level());
    const auto counts = a.read<uint32_t>(a.layout().fine_counts, 128 * rows.slots_per_bucket);
    std::vector<std::vector<Record>> out(128);
    for (uint32_t slot = 0; slot < counts.size(); ++slot)
        for (uint32_t i = 0; i < counts[slot]; ++i) {
            const uint8_t* p = a.row_item(slot, i, item);
            out[slot / rows.slots_per_bucket].emplace_back(p, p + size);
        }
    for (auto& b : out)
        std::sort(b.begin(), b.end());
    return out;
}

struct Case {
    unsigned t;
    uint32_t level;
    uint32_t tier;
};

class PlotterNextTable : public ::testing::TestWithParam<Case> {};

TEST_P(PlotterNextTable, SameRecordsAsTheCpu)
{
    const auto [t, level, tier] = GetParam();
    const uint32_t in_size = plotter::entry_size(t - 1, level);
    const uint32_t out_size = plotter::entry_size(t, level);
    ASSERT_EQ(in_size, table_entry_bytes(t, level));
    const bool stored = table_is_stored(GPULayoutKey::make(level, tier), t);
    ASSERT_EQ(stored, plotter::computed_from_matches(t + 1, level));

    // The CPU step.
    plotter_test::StepBuffers cpu(2, 4096, 29);
    std::vector<uint8_t> bytes;
    for (const Record& r : random_bucket(in_size, 90, 1000 * t + level))
        bytes.insert(bytes.end(), r.begin(), r.end());
    const plotter_test::CpuStepOutput want =
        plotter_test::run_cpu_step(cpu, bytes, t, level, bucket, lower_entry_count, kept_before);
    size_t produced = 0;
    for (const auto& b : want.next)
        produced += b.size();
    ASSERT_GT(produced, 100u);

    // The device.
    PlotterArena a(level, tier);
    ASSERT_NE(a.ctx, nullptr);
    upload_constants();
    a.clear_counters();
    lay_out_rows(a, cpu, t, in_size);
    const GPULayoutKey key = a.key();
    if (stored) {
        FindPairsParams f = find_pairs_params(a.arena(), t, key);
        f.group_pairs = groups_used - 1;
        ASSERT_EQ(run_find_pairs(nullptr, a.ctx, f), cudaSuccess);
        const auto l = a.layout();
        uint8_t* base = static_cast<uint8_t*>(a.arena());
        ItemCountParams c{work_counter_at(a.arena(), work_counter::item_count),
                          reinterpret_cast<const uint32_t*>(base + l.left_marks()),
                          reinterpret_cast<const uint32_t*>(base + l.right_marks()),
                          reinterpret_cast<uint32_t*>(base + l.item_counts()), groups_used};
        // Only the used groups are counted; the count chain sums every slot,
        // and an unused group has no marked entries.
        a.write(l.item_counts(), std::vector<uint32_t>(gpu::plotter_group_slots, 0));
        ASSERT_EQ(run_item_count(nullptr, a.ctx, c), cudaSuccess);
        ASSERT_EQ(launch_count_chain(nullptr, a.ctx, a.arena(), t, 1, key), cudaSuccess);
        WriteItemsParams w = write_items_params(a.arena(), t, bucket, uint32_t(lower_entry_count), key);
        w.groups = groups_used;
        w.group_pairs = groups_used - 1;
        ASSERT_EQ(run_write_items(nullptr, a.ctx, t, w), cudaSuccess);
        a.sync();

        const uint32_t total = a.read<uint32_t>(a.layout().item_counter(), 1)[0];
        ASSERT_EQ(uint64_t(total) * want.item_bytes, want.items.size());
        EXPECT_EQ(a.read<uint8_t>(a.layout().item_area(bucket & 1), want.items.size()), want.items);
    }
    const PassWalk walk = pass_walk(key);
    for (unsigned pass = walk.passes; pass-- > 0;) {
        NextTableParams p = next_table_params(a.arena(), t, bucket, pass, key);
        p.group_pairs = groups_used - 1;
        p.offset = kept_before;
        if (stored)
            ASSERT_EQ(run_generate_next_table(nullptr, a.ctx, t, p), cudaSuccess);
        else
            ASSERT_EQ(run_find_pairs_and_generate_next_table(nullptr, a.ctx, t, p), cudaSuccess);
    }
    a.sync();
    const auto got = generated(a, t + 1, out_size);
    for (uint32_t b = 0; b < 128; ++b)
        ASSERT_EQ(got[b], want.next[b]) << "bucket " << b;
    EXPECT_EQ(a.read<uint32_t>(a.layout().capacity_flag(), 1)[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(Tables, PlotterNextTable,
                         ::testing::Values(Case{1, 9, 0}, Case{1, 11, 5}, Case{2, 10, 0}, Case{2, 12, 3},
                                           Case{3, 9, 0}, Case{3, 10, 2}, Case{3, 11, 5}, Case{3, 14, 1},
                                           Case{4, 12, 0}, Case{4, 13, 5}, Case{4, 9, 0}, Case{4, 10, 1},
                                           Case{5, 9, 0}, Case{5, 11, 3}, Case{6, 14, 0}, Case{6, 10, 2}),
                         [](const auto& info) {
                             return "T" + std::to_string(info.param.t) + "L" + std::to_string(info.param.level) +
                                    "Tier" + std::to_string(info.param.tier);
                         });

// A generated row must stop short of the parents it still holds. A bucket of
// groups at real density (236 entries) runs once to find its busiest slot s; then sort-block row s
// also holds a group of parents that every pass still reads (the first group
// of the row, its neighbours empty), sized so that the slot's items exactly
// fill the room in front of it, or one item more. Exactly: the same records as
// the CPU and the parents intact. One more: the step is flagged, the slot
// keeps what fits and the parents are still intact.
class PlotterNextTableRows : public ::testing::TestWithParam<Case> {};

TEST_P(PlotterNextTableRows, StopShortOfUnreadParents)
{
    const auto [t, level, tier] = GetParam();
    const uint32_t in_size = plotter::entry_size(t - 1, level);
    const uint32_t out_size = plotter::entry_size(t, level);
    plotter_test::StepBuffers cpu(2, 8192, 29);
    std::vector<uint8_t> bytes;
    for (const Record& r : random_bucket(in_size, 236, 1000 * t + level))
        bytes.insert(bytes.end(), r.begin(), r.end());
    const plotter_test::CpuStepOutput want =
        plotter_test::run_cpu_step(cpu, bytes, t, level, bucket, lower_entry_count, kept_before);

    PlotterArena a(level, tier);
    ASSERT_NE(a.ctx, nullptr);
    upload_constants();
    const GPULayoutKey key = a.key();
    ASSERT_FALSE(table_is_stored(key, t));
    const SortGeometry g = sort_geometry(key, t);
    const GenerationRows out_rows = generation_rows(key, t + 1);
    const uint32_t in_item = g.item_bytes, out_item = device_item_bytes(t + 1, level);
    const uint32_t slots = 128 * out_rows.slots_per_bucket;
    auto run = [&] {
        const PassWalk walk = pass_walk(key);
        for (unsigned pass = walk.passes; pass-- > 0;) {
            NextTableParams p = next_table_params(a.arena(), t, bucket, pass, key);
            p.group_pairs = groups_used - 1;
            ASSERT_EQ(run_find_pairs_and_generate_next_table(nullptr, a.ctx, t, p), cudaSuccess);
        }
        a.sync();
    };
    a.clear_counters();
    lay_out_rows(a, cpu, t, in_size);
    run();
    const auto counts = a.read<uint32_t>(a.layout().fine_counts, slots);
    // The busiest slot whose row holds none of the bucket's parents.
    const uint32_t first_free_row = ((groups_used - 1) >> log2_exact(g.groups_per_row)) + 1;
    const uint32_t s = uint32_t(std::max_element(counts.begin() + first_free_row, counts.end()) - counts.begin());
    const uint32_t c = counts[s];
    ASSERT_GE(c, 2u);
    ASSERT_LT(s, g.rows);

    for (const bool one_more : {false, true}) {
        SCOPED_TRACE(one_more ? "one item more" : "exactly");
        // Parent items the new ones fit in front of, then the unread group.
        const uint32_t front = (uint64_t(c) * out_item + in_item - 1) / in_item;
        const uint32_t lonely = uint32_t(g.row_items) - front + (one_more ? 1 : 0);
        a.clear_counters();
        lay_out_rows(a, cpu, t, in_size);
        const uint32_t first = s << log2_exact(g.groups_per_row);
        std::vector<uint32_t> records(g.groups_per_row, lonely);  // empty groups start after it
        records[0] = lonely << 16;
        a.write(a.layout().group_records + 4ull * first, records);
        a.write(a.layout().row_counts + 4ull * s, std::vector<uint32_t>{lonely});
        std::vector<uint8_t> parents(uint64_t(lonely) * in_item);
        for (size_t i = 0; i < parents.size(); ++i)
            parents[i] = uint8_t(i * 131 + 7);
        for (uint32_t i = 0; i < lonely; ++i)
            std::memcpy(a.row_item(s, g.row_items - 1 - i, in_item), parents.data() + uint64_t(i) * in_item, in_item);
        run();

        const uint32_t flag = a.read<uint32_t>(a.layout().capacity_flag(), 1)[0];
        const auto after = a.read<uint32_t>(a.layout().fine_counts, slots);
        for (uint32_t i = 0; i < lonely; ++i)
            ASSERT_EQ(0, std::memcmp(a.row_item(s, g.row_items - 1 - i, in_item),
                                     parents.data() + uint64_t(i) * in_item, in_item))
                << "parent " << i;
        if (one_more) {
            EXPECT_EQ(flag, gpu::capacity_flag_rows);
            EXPECT_EQ(after[s], c - 1);
        } else {
            EXPECT_EQ(flag, 0u);
            EXPECT_EQ(after, counts);
            const auto got = generated(a, t + 1, out_size);
            for (uint32_t b = 0; b < 128; ++b)
                ASSERT_EQ(got[b], want.next[b]) << "bucket " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, PlotterNextTableRows,
                         ::testing::Values(Case{1, 9, 0}, Case{2, 10, 0}, Case{3, 14, 1}, Case{3, 11, 3}),
                         [](const auto& info) {
                             return "T" + std::to_string(info.param.t) + "L" + std::to_string(info.param.level) +
                                    "Tier" + std::to_string(info.param.tier);
                         });

}  // namespace
