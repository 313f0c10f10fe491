// The count chain and the marked-entry count, run through the emulation and
// compared with plain loops.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gpu/plotter/count_chain.h"
#include "tests/gpu/plotter_test_support.h"

namespace {

using namespace gpu::plotter;
using gpu::test::PlotterArena;

// Per-bucket counts and offsets (128 each), one position per fine entry, and the grand total.
struct ChainResult {
    std::vector<uint32_t> counts, offsets, positions;
    uint32_t total = 0;
};

// Plain-loop reference for the chain: bucket b owns fine entries [b * per, (b + 1) * per),
// offsets[b] is the sum of all earlier buckets, and positions[i] is the sum of every fine entry
// before i. Example: fine {2, 0, 3}, per 2, total 3 gives bucket 0 count 2, offset 0, positions 0
// and 2; bucket 1 count 3, offset 2, position 2; buckets 2..127 empty with offset 5; total 5.
ChainResult expected_chain(const std::vector<uint32_t>& fine, uint32_t total, uint32_t per)
{
    ChainResult r;
    r.counts.assign(128, 0);
    r.offsets.assign(128, 0);
    r.positions.assign(total, 0);
    uint32_t running = 0;
    for (uint32_t b = 0; b < 128; ++b) {
        r.offsets[b] = running;
        // Both bounds are clipped to total. With total 1000 and per 9, buckets 0..110 are full,
        // bucket 111 holds only entry 999, and buckets 112..127 are empty but still get the
        // running sum as their offset.
        for (uint32_t i = std::min(total, b * per); i < std::min(total, (b + 1) * per); ++i) {
            r.positions[i] = running;
            running += fine[i];
            r.counts[b] += fine[i];
        }
    }
    r.total = running;
    return r;
}

// Deterministic for a given seed. A bound of 0 keeps whole 32-bit words; otherwise values fall in
// [0, below), so a bound of 1 gives all zeros.
std::vector<uint32_t> random_words(size_t n, uint32_t seed, uint32_t below)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(n);
    for (auto& x : v)
        x = below == 0 ? uint32_t(rng()) : uint32_t(rng() % below);
    return v;
}

// Fine counts, bucket counts, offsets, positions, total: one arena region each.
struct ChainBuffers {
    explicit ChainBuffers(const PlotterArena& a) : a(a), l(a.layout()) {}
    const PlotterArena& a;
    gpu::PlotterArenaLayout l;

    // Runs the three kernels in the order the chain needs: bucket counts from fine counts, then
    // exclusive offsets (and optionally the total), then per-entry positions from fine counts plus
    // offsets. Each one reads what the previous one wrote. The item counter is seeded with
    // 0xDEADBEEF so a skipped total write shows up.
    ChainResult run(const std::vector<uint32_t>& fine, uint32_t total, uint32_t per, bool with_total)
    {
        a.clear_counters();
        a.write(l.fine_counts, fine);
        a.write(l.item_counter(), std::vector<uint32_t>{0xDEADBEEF});
        uint32_t* arena = static_cast<uint32_t*>(a.arena());
        // The first two arena words are the counters passed to the two counting kernels, one word
        // each.
        uint32_t* counter = arena;
        // Turns a byte offset from the layout into a word pointer into the arena.
        auto at = [&](uint64_t off) { return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(arena) + off); };
        EXPECT_EQ(run_combined_item_count(nullptr, a.ctx, {counter, at(l.fine_counts), at(l.bucket_counts()), total, per}),
                  cudaSuccess);
        EXPECT_EQ(run_exclusive_prefix_sum(
                      nullptr, {at(l.bucket_counts()), at(l.bucket_offsets()), with_total ? at(l.item_counter()) : nullptr}),
                  cudaSuccess);
        EXPECT_EQ(run_item_position(nullptr, a.ctx,
                                    {counter + 1, at(l.fine_counts), at(l.bucket_offsets()), at(l.positions()), total, per}),
                  cudaSuccess);
        // Reads only after the sync, so all three launches on the stream have finished.
        a.sync();
        ChainResult r;
        r.counts = a.read<uint32_t>(l.bucket_counts(), 128);
        r.offsets = a.read<uint32_t>(l.bucket_offsets(), 128);
        r.positions = a.read<uint32_t>(l.positions(), total);
        r.total = a.read<uint32_t>(l.item_counter(), 1)[0];
        return r;
    }
};

TEST(PlotterCountChain, SumsOffsetsAndPositionsPerBucket)
{
    PlotterArena arena(9, 0);
    ChainBuffers buffers(arena);
    struct Case {
        uint32_t total, per, below;
        const char* what;
    };
    const Case cases[] = {
        {128 * 34, 34, 300, "whole buckets"},
        {1000, 9, 500, "total not a multiple: last buckets short, the rest empty"},
        {128 * 1111, 1111, 8, "after marking: 1,111 groups per bucket"},
        {128 * 17, 17, 1, "all zero"},
    };
    for (const Case& c : cases) {
        // Seeding with the total gives each case its own fixed data.
        const auto fine = random_words(c.total, c.total, c.below);
        const ChainResult want = expected_chain(fine, c.total, c.per);
        const ChainResult got = buffers.run(fine, c.total, c.per, true);
        EXPECT_EQ(got.counts, want.counts) << c.what;
        EXPECT_EQ(got.offsets, want.offsets) << c.what;
        EXPECT_EQ(got.positions, want.positions) << c.what;
        EXPECT_EQ(got.total, want.total) << c.what;
    }
    // Without a total pointer the item counter is left alone.
    const auto fine = random_words(128 * 34, 5, 100);
    // The sentinel survives only if the prefix sum skipped the total write.
    EXPECT_EQ(buffers.run(fine, 128 * 34, 34, false).total, 0xDEADBEEFu);
}

// launch_count_chain picks the source region and entries per bucket from table t, the final flag
// and the key. A total is expected only in the final cases.
TEST(PlotterCountChain, LaunchersReadTheRegionsOfTheStep)
{
    // Tier 0: 34 slots per generated bucket, 32 for a generated table 7, and
    // the table-7 sub-row counts in scratch 1 after the split.
    PlotterArena arena(9, 0);
    const auto l = arena.layout();
    const GPULayoutKey key = arena.key();
    struct Case {
        unsigned t, final_flag;
        uint64_t source;
        uint32_t per;
        bool total;
    };
    const Case cases[] = {
        {0, 0, l.fine_counts, 34, false},
        {6, 0, l.fine_counts, 32, false},
        {4, 1, l.item_counts(), 1111, true},
        {7, 1, l.scratch1, 128, true},
    };
    for (const Case& c : cases) {
        const uint32_t total = 128 * c.per;
        const auto fine = random_words(total, c.t * 7 + c.final_flag, 200);
        arena.clear_counters();
        arena.write(c.source, fine);
        arena.write(l.item_counter(), std::vector<uint32_t>{0xDEADBEEF});
        ASSERT_EQ(launch_count_chain(nullptr, arena.ctx, arena.arena(), c.t, c.final_flag, key), cudaSuccess);
        arena.sync();
        const ChainResult want = expected_chain(fine, total, c.per);
        EXPECT_EQ(arena.read<uint32_t>(l.bucket_counts(), 128), want.counts) << c.t;
        EXPECT_EQ(arena.read<uint32_t>(l.bucket_offsets(), 128), want.offsets) << c.t;
        EXPECT_EQ(arena.read<uint32_t>(l.positions(), total), want.positions) << c.t;
        // Non-final steps must leave the seeded sentinel in the item counter.
        EXPECT_EQ(arena.read<uint32_t>(l.item_counter(), 1)[0], c.total ? want.total : 0xDEADBEEFu) << c.t;
    }
    // At tier 2 the sorted table-7 rows are counted in the row counts.
    EXPECT_EQ(count_chain_source(GPULayoutKey::make(9, 2), 7, 1).offset, gpu::plotter_arena_layout(GPULayoutKey::make(9, 2)).row_counts);
    EXPECT_EQ(count_chain_source(GPULayoutKey::make(9, 5), 5, 0).per_bucket, 1077u);
    EXPECT_EQ(count_chain_source(GPULayoutKey::make(9, 6), 6, 0).per_bucket, 1024u);
}

TEST(PlotterItemCount, CountsEachMarkedEntryOnce)
{
    PlotterArena arena(9, 0);
    const auto l = arena.layout();
    const uint32_t groups = 70;  // five chunks of 16, the last one short
    const size_t words = size_t(groups) * gpu::plotter_mark_words;
    auto left = random_words(words, 1, 0);
    auto right = random_words(words, 2, 0);
    // Sparse marks in some groups, none at all in group 3; the last group pair
    // does not exist, so its left marks must not count.
    for (size_t w = 0; w < words; ++w) {
        // Every third group keeps only a few bits on each side, so sparse words are covered.
        if ((w / gpu::plotter_mark_words) % 3 == 0) {
            left[w] &= 0x01010101u;
            right[w] &= 0x00FF0000u;
        }
    }
    // Clearing group 3's left marks and group 2's right marks leaves group 3 with no marks from
    // either neighbouring pair.
    for (uint32_t w = 0; w < gpu::plotter_mark_words; ++w) {
        left[3 * gpu::plotter_mark_words + w] = 0;
        right[2 * gpu::plotter_mark_words + w] = 0;
    }
    arena.clear_counters();
    arena.write(l.left_marks(), left);
    arena.write(l.right_marks(), right);
    uint8_t* base = static_cast<uint8_t*>(arena.arena());
    ItemCountParams p{static_cast<uint32_t*>(arena.arena()), reinterpret_cast<const uint32_t*>(base + l.left_marks()),
                      reinterpret_cast<const uint32_t*>(base + l.right_marks()),
                      reinterpret_cast<uint32_t*>(base + l.item_counts()), groups};
    ASSERT_EQ(run_item_count(nullptr, arena.ctx, p), cudaSuccess);
    arena.sync();
    const auto got = arena.read<uint32_t>(l.item_counts(), groups);
    // A group's count is the popcount of the union of the right marks of pair g - 1 and the left
    // marks of pair g. An entry marked from both sides counts once, group 0 has only left marks,
    // and group 69 has only right marks.
    for (uint32_t g = 0; g < groups; ++g) {
        uint32_t n = 0;
        for (uint32_t w = 0; w < gpu::plotter_mark_words; ++w) {
            uint32_t word = 0;
            if (g > 0)
                word |= right[(g - 1) * gpu::plotter_mark_words + w];
            if (g + 1 < groups)
                word |= left[g * gpu::plotter_mark_words + w];
            n += uint32_t(__builtin_popcount(word));
        }
        EXPECT_EQ(got[g], n) << "group " << g;
    }
    EXPECT_EQ(got[3], 0u);
}

}  // namespace
