// The first-table kernel against the CPU's f1: for a real plot id, every item
// a few work items produce is {PackedY of f1(x), x} in the slot of its bucket
// and group, and nothing else is produced.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "gpu/plotter/device_fx.h"
#include "gpu/plotter/first_table.h"
#include "pos/chacha8.h"
#include "pos/kbc_match.h"
#include "tests/gpu/plotter_test_support.h"
#include "tests/pos/real_proofs.h"

namespace {

using namespace gpu::plotter;
using gpu::test::PlotterArena;
using Entry = std::pair<uint32_t, uint32_t>;  // packed y, x

TEST(PlotterFirstTable, SplitOfYIsExactAtTheEdges)
{
    const uint64_t ys[] = {0, 15112, 15113, 2147496847ull, 2147496848ull, (1ull << 38) - 1,
                           uint64_t(pos::last_group) * 15113, 123456789012ull};
    for (uint64_t y : ys) {
        const SplitY s = split_y(y);
        EXPECT_EQ(s.offset, y % 15113) << y;
        EXPECT_EQ(uint64_t(s.bucket) * 142096 + s.group, y / 15113) << y;
        EXPECT_EQ(s.group << 14 | s.offset, pos::PackedY::from_y(y).value) << y;
    }
}

// A step's work items 0 and 1 with two iterations at tiers 0 and 5, against
// f1 of the same x values.
TEST(PlotterFirstTable, ItemsAreF1OfTheirXInTheirSlots)
{
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const pos::ChaCha8Key key = pos::make_chacha8_key(proofs[0].plot_id);
    for (uint32_t tier : {0u, 5u}) {
        PlotterArena a(9, tier);
        ASSERT_NE(a.ctx, nullptr);
        const unsigned step = 77;
        FirstTableParams p = first_table_params(a.arena(), key.bytes, step, a.key());
        p.work_items = 2;
        p.iterations = 2;
        a.clear_counters();
        ASSERT_EQ(run_first_table(nullptr, a.ctx, p), cudaSuccess);
        a.sync();

        // Expected: per slot, the entries of the covered x values.
        std::vector<uint32_t> xs;
        for (uint32_t i = 0; i < p.iterations; ++i)
            for (uint32_t w = 0; w < p.work_items; ++w)
                for (uint32_t t = 0; t < 32; ++t) {
                    const uint32_t c = (i << 22) + (step << 15) + w * 32 + t;
                    for (uint32_t n = 0; n < 16; ++n)
                        xs.push_back(c * 16 + n);
                }
        std::vector<pos::YValue> ys(xs.size());
        pos::compute_f1(key, xs.data(), xs.size(), ys.data());
        std::map<uint32_t, std::vector<Entry>> expected;
        for (size_t k = 0; k < xs.size(); ++k) {
            const uint64_t y = ys[k];
            const uint32_t bucket = uint32_t(y / pos::bucket_y_span);
            const uint32_t group = uint32_t(y / 15113 % 142096);
            const uint32_t slot = bucket * p.slots_per_bucket + ((group / 66) >> p.slot_shift);
            expected[slot].push_back({pos::PackedY::from_y(y).value, xs[k]});
        }

        const uint32_t slots = 128 * p.slots_per_bucket;
        const auto counts = a.read<uint32_t>(a.layout().fine_counts, slots);
        uint64_t total = 0;
        for (uint32_t slot = 0; slot < slots; ++slot) {
            total += counts[slot];
            std::vector<Entry> got;
            for (uint32_t i = 0; i < counts[slot]; ++i) {
                uint32_t item[2];
                std::memcpy(item, a.row_item(slot, i, 8), 8);
                got.push_back({item[0], item[1]});
            }
            std::vector<Entry> want = expected.count(slot) ? expected[slot] : std::vector<Entry>{};
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(got, want) << "tier " << tier << " slot " << slot;
        }
        EXPECT_EQ(total, xs.size());
        // The slot numbering covers exactly J slots per bucket.
        EXPECT_EQ(((142095u / 66) >> p.slot_shift) + 1, p.slots_per_bucket);
    }
}

}  // namespace
