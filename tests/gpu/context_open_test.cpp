// Opening proving and plotting contexts on emulated devices: which tiers the
// L2 cache allows, the largest arena that the memory takes, the failure texts,
// and that closing gives every byte back.

#include "gpu/context_open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/arena_layout_plotter.h"
#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/context_open_constants.h"
#include "gpu/emu/emu_device.h"
#include "pos/match_targets.h"
#include "runtime/startup_tables.h"

// The emulated build keeps device symbols as plain host arrays.
extern uint32_t _C9367869[128];
extern uint32_t _3BBAAB35[128];
extern uint32_t _1F03E5B0[128];
extern uint32_t _12E04D0B[3 * 513];

namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MiB = uint64_t(1) << 20;
// Passed as memory_limit to mean that only the device's own memory bounds the arena.
constexpr uint64_t no_limit = ~uint64_t(0);

// Every open, query and close in these tests goes through the table that gpu::client_backend_table
// returns, so they use the same entry points a client calls.
const GPUBackendTable& T() { return *gpu::client_backend_table(); }

// Turns a TierSet into the ascending list of the tiers it allows, so an expectation reads as tier
// numbers; an empty set gives an empty list.
std::vector<uint32_t> tiers_of(const gpu::TierSet& set)
{
    std::vector<uint32_t> out;
    for (uint32_t t = 0; t < set.size(); ++t)
        if (set[t])
            out.push_back(t);
    return out;
}

TEST(TierEligibility, FollowsTheCacheSize)
{
    using V = std::vector<uint32_t>;
    // The second argument -1 asks for the tiers the cache allows rather than one chosen tier. A 4
    // MiB cache allows tiers 0 and 1, and 96 MiB allows all seven, 0 to 6.
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(4 * MiB, -1)), (V{0, 1}));
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(96 * MiB, -1)), (V{0, 1, 2, 3, 4, 5, 6}));
    // Tier 0 needs 568,832 bytes within 15/16 of the cache.
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(606754, -1)), V{});
    // The boundary shows that the fraction is rounded down: 606,754 × 15/16 = 568,831.875 falls
    // short of 568,832, while 606,755 × 15/16 = 568,832.8 reaches it.
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(606755, -1)), V{0});
    // Tier 1 needs 1,137,664 bytes within 7/16.
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(2600374, -1)), V{0});
    // In the same way, 2,600,374 × 7/16 = 1,137,663.6 misses 1,137,664 and 2,600,375 × 7/16 =
    // 1,137,664.06 meets it, so tier 1 appears one byte later.
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(2600375, -1)), (V{0, 1}));
    // A cache too large for 32-bit products still allows every tier.
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(160 * MiB, -1)), (V{0, 1, 2, 3, 4, 5, 6}));
}

TEST(TierEligibility, AnExplicitTierIgnoresTheCache)
{
    using V = std::vector<uint32_t>;
    // When a tier from 0 to 6 is given, the set holds exactly that tier, even with a cache of zero
    // bytes.
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(0, 5)), V{5});
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(96 * MiB, 0)), V{0});
    // Tier 7 and a tier of 2^40 lie outside 0 to 6. They give an empty set rather than being
    // clamped, so an open with such a tier has no candidates.
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(96 * MiB, 7)), V{});
    EXPECT_EQ(tiers_of(gpu::eligible_tiers(96 * MiB, 1ll << 40)), V{});
}

TEST(ArenaCandidates, SortedBySizeWithinTheLimit)
{
    const gpu::TierSet all = gpu::eligible_tiers(96 * MiB, -1);
    const gpu::ArenaCandidates every = gpu::prover_arena_candidates(all, no_limit);
    // The 42 candidates are the six prover levels, 9 to 14, times the seven tiers.
    ASSERT_EQ(every.count, 42u);
    for (size_t i = 0; i + 1 < every.count; ++i)
        EXPECT_LE(every.items[i].size, every.items[i + 1].size);
    EXPECT_EQ(every.items[0].size, 137314560u);   // level 9, tier 0
    EXPECT_EQ(every.items[41].size, 9257414272u);  // level 14, tier 6

    // The limit keeps exactly the arenas of at most that size.
    const gpu::ArenaCandidates limited = gpu::prover_arena_candidates(all, 4811413504u);
    for (size_t i = 0; i < limited.count; ++i)
        EXPECT_LE(limited.items[i].size, 4811413504u);
    EXPECT_EQ(limited.items[limited.count - 1].size, 4811413504u);

    // Equal plotter sizes (tiers 5 and 6) keep tier order.
    const gpu::ArenaCandidates plot = gpu::plotter_arena_candidates(all, 12, no_limit);
    // For one plotter level, each of the seven tiers gives one candidate.
    ASSERT_EQ(plot.count, 7u);
    EXPECT_EQ(plot.items[5].tier, 5u);
    EXPECT_EQ(plot.items[6].tier, 6u);
    // Levels 8 and 15 have no plotter candidates, and asking for them gives an empty list rather
    // than an error.
    EXPECT_EQ(gpu::plotter_arena_candidates(all, 8, no_limit).count, 0u);
    EXPECT_EQ(gpu::plotter_arena_candidates(all, 15, no_limit).count, 0u);
}

class ContextOpen : public ::testing::Test {
protected:
    // Resets the emulated devices, the injected failures and the allocation counts, so no test
    // sees another's state.
    void TearDown() override { gpu::emu::reset(); }

    // Replaces the emulated device list with a single device 0 of this memory and cache. Tests
    // call it again between cases to start over on a fresh device.
    static void use_device(uint64_t total_memory, int l2_cache_bytes)
    {
        gpu::emu::DeviceConfig d;
        d.total_memory = total_memory;
        d.l2_cache_bytes = l2_cache_bytes;
        gpu::emu::set_devices({d});
    }

    // Opens a prover context, checks it against the expectation, closes it and
    // checks that the arena was given back.
    struct ProverExpect {
        // The number of bytes the context must report and must hold on device 0.
        uint64_t arena;
        // One bit per level, from bit 0 for level 9 to bit 5 for level 14; 0x3F means all six
        // levels are served.
        uint64_t level_mask;
        // Same bit layout, set for levels whose larger tier was lost because its allocation or
        // memory query failed.
        uint64_t unfit_mask;
        // Indexed by level − 9, and compared only for levels whose bit is set in level_mask.
        std::array<uint32_t, 6> best_tier;
    };
    // what labels each failure, so it is clear which case broke when several calls share one test.
    static void expect_prover(uint64_t memory_limit, const ProverExpect& want, const std::string& what)
    {
        GPUProverContext* ctx = nullptr;
        // A null return means success, and any other value is an error text. The ASSERT stops the
        // helper there, before ctx is used.
        ASSERT_EQ(T().open_prover_context(0, memory_limit, -1, &ctx), nullptr) << what;
        ASSERT_NE(ctx, nullptr);
        uint64_t v = 0;
        EXPECT_EQ(T().get_prover_arena_size(ctx, &v), nullptr);
        EXPECT_EQ(v, want.arena) << what;
        // Equal to arena, which shows the open leaves exactly one allocation on the device: the
        // arena.
        EXPECT_EQ(gpu::emu::allocated_bytes(0), want.arena) << what;
        T().get_prover_level_mask(ctx, &v);
        EXPECT_EQ(v, want.level_mask) << what;
        T().get_prover_unfit_level_mask(ctx, &v);
        EXPECT_EQ(v, want.unfit_mask) << what;
        // Walks levels 9 to 14 and checks only the levels the mask says are served; best_tier of
        // the other levels is not compared.
        for (uint32_t level = 9; level <= 14; ++level) {
            if ((want.level_mask >> (level - 9)) & 1) {
                EXPECT_EQ(ctx->best_tier[level - 9], want.best_tier[level - 9]) << what << " level " << level;
                // The arena holds the layout of every level it serves.
                EXPECT_LE(gpu::prover_arena_bytes(ctx->layout_key(level)), ctx->arena_size) << what;
            }
        }
        T().close_prover_context(ctx);
        // Closing must free the whole arena, bringing device 0 back to zero bytes.
        EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u) << what;
    }

    // The plotter counterpart of expect_prover: one level, one tier, and a flag for whether a
    // larger tier was lost.
    static void expect_plotter(uint8_t level, uint64_t memory_limit, uint32_t tier, bool unfit,
                               const std::string& what)
    {
        GPUPlotterContext* ctx = nullptr;
        ASSERT_EQ(T().open_plotter_context(0, level, memory_limit, -1, &ctx), nullptr) << what;
        ASSERT_NE(ctx, nullptr);
        uint64_t v = 0;
        T().get_plotter_arena_size(ctx, &v);
        // The reported size must be exactly the plotter layout of the chosen level and tier.
        EXPECT_EQ(v, gpu::plotter_arena_bytes(GPULayoutKey::make(level, tier))) << what;
        EXPECT_EQ(gpu::emu::allocated_bytes(0), v) << what;
        EXPECT_EQ(ctx->level, level) << what;
        EXPECT_EQ(ctx->tier, tier) << what;
        // b starts at the opposite of the expected answer, so the check fails unless the getter
        // actually writes it.
        bool b = !unfit;
        T().get_plotter_tier_unfit(ctx, &b);
        EXPECT_EQ(b, unfit) << what;
        T().close_plotter_context(ctx);
        EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u) << what;
    }
};

TEST_F(ContextOpen, ProverTakesTheLargestArenaThatFits)
{
    // A large cache and memory: every level at tier 6.
    use_device(16 * GiB, 96 * MiB);
    // 9,257,414,272 is the largest of the 42 candidates and fits in 17,179,869,184 bytes, so every
    // level gets tier 6 and no level is unfit.
    expect_prover(no_limit, {9257414272, 0x3F, 0, {6, 6, 6, 6, 6, 6}}, "16 GiB");

    // 8 GiB: level 14 stops at tier 5; the rest keep tier 6.
    use_device(8 * GiB, 96 * MiB);
    // 8 GiB is 8,589,934,592 bytes, which is below 9,257,414,272, so the next size down,
    // 7,322,512,512, is taken and level 14's best tier becomes 5.
    expect_prover(no_limit, {7322512512, 0x3F, 0, {6, 6, 6, 6, 6, 5}}, "8 GiB");

    // A caller's limit below the device: 4,936,351,232 (level 14, tier 1) is
    // the largest arena under 5,000,000,000.
    use_device(16 * GiB, 96 * MiB);
    // Each level is served at the best tier whose layout fits inside the one chosen arena. Here
    // levels 9 to 12 keep tier 6, level 13 gets tier 5 and level 14 gets tier 1.
    expect_prover(5000000000, {4936351232, 0x3F, 0, {6, 6, 6, 6, 5, 1}}, "limit");

    // A 4 MiB cache allows tiers 0 and 1 only.
    use_device(16 * GiB, 4 * MiB);
    // Here the cache, not the memory, bounds the tier, so every level gets tier 1 and the arena is
    // level 14's tier-1 layout.
    expect_prover(no_limit, {4936351232, 0x3F, 0, {1, 1, 1, 1, 1, 1}}, "4 MiB L2");

    // 2 GiB: levels 13 and 14 have no arena at all; level 12 reaches tier 4.
    use_device(2 * GiB, 96 * MiB);
    // 0x0F sets the bits of levels 9 to 12 only. Levels 13 and 14 are left out of the mask rather
    // than marked unfit, because none of their arenas fits in 2,147,483,648 bytes.
    expect_prover(no_limit, {1687699968, 0x0F, 0, {6, 6, 5, 3, 0, 0}}, "2 GiB");
}

TEST_F(ContextOpen, ProverMarksLevelsWhoseLargerTierWasLost)
{
    // The largest arena's allocation fails: level 14 drops to tier 5 and is
    // marked unfit.
    use_device(16 * GiB, 96 * MiB);
    // A single failing malloc refuses only the first attempt, which is the largest candidate; the
    // open then tries the next size down.
    gpu::emu::fail_call(gpu::emu::Call::malloc, cudaErrorMemoryAllocation);
    // 0x20 is bit 5, which is level 14. Its tier 6 was tried and lost, while the other levels are
    // not affected.
    expect_prover(no_limit, {7322512512, 0x3F, 0x20, {6, 6, 6, 6, 6, 5}}, "malloc refused");

    // Memory held elsewhere leaves 6 GiB free: level 14 gets tier 4, the
    // larger level-14 arenas are lost.
    use_device(16 * GiB, 96 * MiB);
    void* held = nullptr;
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // Held on device 0 directly through the runtime, outside any context, which leaves
    // 6,442,450,944 of 17,179,869,184 bytes free.
    ASSERT_EQ(cudaMalloc(&held, 10 * GiB), cudaSuccess);
    GPUProverContext* ctx = nullptr;
    ASSERT_EQ(T().open_prover_context(0, no_limit, -1, &ctx), nullptr);
    // 6,078,337,664 is the largest candidate under the 6,442,450,944 free bytes; the larger
    // candidates fail the free-memory check.
    EXPECT_EQ(ctx->arena_size, 6078337664u);
    EXPECT_EQ(ctx->level_mask, 0x3Fu);
    EXPECT_EQ(ctx->unfit_level_mask, 0x20u);
    EXPECT_EQ(ctx->best_tier[5], 4u);
    // Level 13 still reaches tier 6 within this arena and is not marked unfit.
    EXPECT_EQ(ctx->best_tier[4], 6u);
    T().close_prover_context(ctx);
    // Only the held 10 GiB remains after the close, so the context freed exactly its own arena.
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 10 * GiB);
    cudaFree(held);
}

TEST_F(ContextOpen, PlotterTakesTheLargestTierThatFits)
{
    // Tiers 5 and 6 have the same arena; tier 6 is chosen.
    use_device(16 * GiB, 96 * MiB);
    // When two candidates have the same size, the later tier in the sorted list is chosen, which
    // here is tier 6.
    expect_plotter(9, no_limit, 6, false, "16 GiB");
    // 6 GiB: level 14's tier 4 arena (6.78 GB) is no candidate at all.
    use_device(6 * GiB, 96 * MiB);
    // Candidates larger than the device's total memory are dropped before any attempt, so they do
    // not mark a tier unfit. In the held-memory case, by contrast, free memory ran short and the
    // level was marked unfit.
    expect_plotter(14, no_limit, 3, false, "6 GiB");
    use_device(16 * GiB, 4 * MiB);
    // A 4 MiB cache caps the tier at 1, whatever the memory.
    expect_plotter(12, no_limit, 1, false, "4 MiB L2");
    use_device(16 * GiB, 96 * MiB);
    // The expectation is that tier 1 is the largest level-11 tier whose plotter arena stays within
    // 5,000,000,000 bytes.
    expect_plotter(11, 5000000000, 1, false, "limit");

    // Tier 6's allocation fails: tier 5 (same size) is taken, tier 6 was unfit.
    use_device(16 * GiB, 96 * MiB);
    gpu::emu::fail_call(gpu::emu::Call::malloc, cudaErrorMemoryAllocation);
    // The emulated build declares these arrays as plain host storage, so the upload test can fill
    // them and read back what a context open writes into them.
    expect_plotter(10, no_limit, 5, true, "malloc refused");
}

TEST_F(ContextOpen, ExplicitTier)
{
    // Taken whatever the cache.
    use_device(16 * GiB, 1 * MiB);
    GPUPlotterContext* plotter = nullptr;
    // The fifth argument chooses tier 4. A 1 MiB cache is above 606,755 and below 2,600,375 bytes,
    // so on its own it would allow tier 0 only; tier 4 is opened anyway.
    ASSERT_EQ(T().open_plotter_context(0, 13, no_limit, 4, &plotter), nullptr);
    EXPECT_EQ(plotter->tier, 4u);
    EXPECT_EQ(plotter->arena_size, 6782025476u);
    T().close_plotter_context(plotter);

    GPUProverContext* prover = nullptr;
    ASSERT_EQ(T().open_prover_context(0, no_limit, 2, &prover), nullptr);
    EXPECT_EQ(prover->level_mask, 0x3Fu);
    // With one explicit tier, the prover's arena is the level-14 layout of that tier, and every
    // level is served at that same tier.
    EXPECT_EQ(prover->arena_size, gpu::prover_arena_bytes(GPULayoutKey::make(14, 2)));
    for (uint32_t t : prover->best_tier)
        EXPECT_EQ(t, 2u);
    T().close_prover_context(prover);

    // A nonzero sentinel that a failing open must leave untouched.
    prover = reinterpret_cast<GPUProverContext*>(0x1);
    // Tier 7 gives an empty tier set, so there is no candidate: the open fails with the allocation
    // text and allocates nothing.
    EXPECT_STREQ(T().open_prover_context(0, no_limit, 7, &prover), "Failed to allocate video memory");
    EXPECT_EQ(prover, reinterpret_cast<GPUProverContext*>(0x1));
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
}

TEST_F(ContextOpen, NothingFits)
{
    struct Case {
        const char* what;
        uint64_t total;
        int l2;
        uint64_t limit;
        uint8_t level;
    };
    // Each case leaves no candidate. 100 MiB (104,857,600 bytes) is below the smallest prover
    // arena of 137,314,560. 4 GiB is below every level-14 plotter arena. 524,288 × 15/16 = 491,520
    // is below tier 0's 568,832. Level 15 has no plotter layout.
    const Case cases[] = {
        {"limit below every arena", 16 * GiB, 96 * MiB, 100 * MiB, 9},
        {"device below every plotter arena", 4 * GiB, 96 * MiB, no_limit, 14},
        {"cache below tier 0", 16 * GiB, 512 * 1024, no_limit, 9},
        {"level without a plotter layout", 16 * GiB, 96 * MiB, no_limit, 15},
    };
    for (const Case& c : cases) {
        use_device(c.total, c.l2);
        GPUPlotterContext* plotter = reinterpret_cast<GPUPlotterContext*>(0x1);
        EXPECT_STREQ(T().open_plotter_context(0, c.level, c.limit, -1, &plotter), "Failed to allocate video memory")
            << c.what;
        EXPECT_EQ(plotter, reinterpret_cast<GPUPlotterContext*>(0x1)) << c.what;
        // The prover open is skipped where it does not apply or would succeed: a prover takes no
        // level argument, and a 4 GiB device still holds a prover arena.
        if (c.level <= 14 && c.total > 4 * GiB) {
            GPUProverContext* prover = reinterpret_cast<GPUProverContext*>(0x1);
            EXPECT_STREQ(T().open_prover_context(0, c.limit, -1, &prover), "Failed to allocate video memory")
                << c.what;
            EXPECT_EQ(prover, reinterpret_cast<GPUProverContext*>(0x1)) << c.what;
        }
        EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u) << c.what;
    }

    // Every allocation refused.
    use_device(16 * GiB, 96 * MiB);
    // Seven refusals, one for each tier's level-9 plotter candidate, so every attempt fails.
    for (unsigned i = 0; i < 7; ++i)
        gpu::emu::fail_call(gpu::emu::Call::malloc, cudaErrorMemoryAllocation);
    GPUPlotterContext* plotter = nullptr;
    EXPECT_STREQ(T().open_plotter_context(0, 9, no_limit, -1, &plotter), "Failed to allocate video memory");
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
    // A refused allocation leaves no error behind for the next launch check.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(ContextOpen, DeviceFailuresReturnTheRuntimeText)
{
    use_device(16 * GiB, 96 * MiB);
    GPUProverContext* prover = reinterpret_cast<GPUProverContext*>(0x1);
    // Device index 3 does not exist on this one-device list, and the runtime's own error text
    // comes back unchanged.
    EXPECT_STREQ(T().open_prover_context(3, no_limit, -1, &prover), cudaGetErrorString(cudaErrorInvalidDevice));
    gpu::emu::fail_call(gpu::emu::Call::get_device_properties, cudaErrorUnknown);
    // A failure of the properties query ends the open with that call's text; no candidates are
    // tried.
    EXPECT_STREQ(T().open_prover_context(0, no_limit, -1, &prover), cudaGetErrorString(cudaErrorUnknown));
    EXPECT_EQ(prover, reinterpret_cast<GPUProverContext*>(0x1));
    // A failed memory query skips the candidate; the next one is tried.
    gpu::emu::fail_call(gpu::emu::Call::mem_get_info, cudaErrorUnknown);
    // The failed memory query costs only the largest candidate, and the open goes on to the next
    // one, 7,322,512,512 bytes.
    ASSERT_EQ(T().open_prover_context(0, no_limit, -1, &prover), nullptr);
    EXPECT_EQ(prover->arena_size, 7322512512u);
    T().close_prover_context(prover);
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
}

TEST_F(ContextOpen, FailedConstantUploadGivesTheArenaBack)
{
    struct Case {
        unsigned skip;
        const char* code;
    };
    // skip is the number of upload calls let through before the injected failure. Each case
    // therefore fails a different one of the first three plotter uploads and expects that upload's
    // own code.
    for (const Case& c : {Case{0, "C8394FA2"}, Case{1, "4E20307D"}, Case{2, "4CF1AE4B"}}) {
        use_device(16 * GiB, 96 * MiB);
        gpu::emu::fail_call(gpu::emu::Call::memcpy_to_symbol, cudaErrorUnknown, c.skip);
        GPUPlotterContext* plotter = reinterpret_cast<GPUPlotterContext*>(0x1);
        // On an upload failure the open returns a code of its own rather than the runtime's text.
        EXPECT_STREQ(T().open_plotter_context(0, 12, no_limit, -1, &plotter), c.code);
        EXPECT_EQ(plotter, reinterpret_cast<GPUPlotterContext*>(0x1));
        // The arena was allocated before the uploads, and it must be freed when an upload fails.
        EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u) << c.code;
    }
    use_device(16 * GiB, 96 * MiB);
    gpu::emu::fail_call(gpu::emu::Call::memcpy_to_symbol, cudaErrorUnknown);
    GPUProverContext* prover = reinterpret_cast<GPUProverContext*>(0x1);
    // A failure of the prover's first upload returns a code distinct from the plotter's.
    EXPECT_STREQ(T().open_prover_context(0, no_limit, -1, &prover), "EE5E9DFB");
    EXPECT_EQ(prover, reinterpret_cast<GPUProverContext*>(0x1));
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
}

TEST_F(ContextOpen, UploadsTheMatchingTargetsAndBinomialRows)
{
    use_device(16 * GiB, 96 * MiB);
    // Filling with all-ones makes a skipped upload visible: 0xFFFFFFFF equals none of the expected
    // values below, which are either under 127 or at most 2,896,986,240.
    std::fill(std::begin(_C9367869), std::end(_C9367869), 0xFFFFFFFFu);
    std::fill(std::begin(_3BBAAB35), std::end(_3BBAAB35), 0xFFFFFFFFu);
    std::fill(std::begin(_1F03E5B0), std::end(_1F03E5B0), 0xFFFFFFFFu);
    std::fill(std::begin(_12E04D0B), std::end(_12E04D0B), 0xFFFFFFFFu);
    GPUProverContext* prover = nullptr;
    GPUPlotterContext* plotter = nullptr;
    // Both kinds of context are opened, and the checks below read what the arrays hold after both
    // opens.
    ASSERT_EQ(T().open_prover_context(0, 2 * GiB, -1, &prover), nullptr);
    ASSERT_EQ(T().open_plotter_context(0, 9, no_limit, -1, &plotter), nullptr);

    // The squares of the matching rule, as the CPU matcher's target table has
    // them: the target of offset 0 at distance m is m * 127 + (2m + p)^2 mod 127.
    const pos::MatchTargetTable& cpu = pos::match_target_table();
    for (uint32_t p = 0; p < 2; ++p)
        for (uint32_t m = 0; m < 64; ++m) {
            // Each of the three symbols holds 128 entries as two rows of 64, indexed 64·p + m.
            // Each entry is the residue mod 127 of the CPU table's target for offset 0.
            const uint32_t square = cpu.targets[p][0][m] % 127;
            EXPECT_EQ(_C9367869[64 * p + m], square) << p << " " << m;
            EXPECT_EQ(_3BBAAB35[64 * p + m], square) << p << " " << m;
            EXPECT_EQ(_1F03E5B0[64 * p + m], square) << p << " " << m;
        }
    for (uint64_t n = 0; n <= 512; ++n) {
        // Three rows of 513 entries: n(n+1)/2, n(n+1)(n+2)/6 and n(n+1)(n+2)(n+3)/24. At n = 2
        // these are 3, 4 and 5. At n = 512 the last is 2,896,986,240, which still fits in 32 bits;
        // n is 64-bit so the products do not overflow.
        EXPECT_EQ(_12E04D0B[n], (n + 1) * n / 2) << n;
        EXPECT_EQ(_12E04D0B[513 + n], (n + 2) * (n + 1) * n / 6) << n;
        EXPECT_EQ(_12E04D0B[1026 + n], (n + 3) * (n + 2) * (n + 1) * n / 24) << n;
    }
    // Closing both contexts frees both arenas.
    T().close_plotter_context(plotter);
    T().close_prover_context(prover);
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
}

TEST_F(ContextOpen, BindsTheDeviceWithBlockingSync)
{
    gpu::emu::DeviceConfig a;
    a.l2_cache_bytes = 96 * MiB;
    a.total_memory = 4 * GiB;
    gpu::emu::DeviceConfig b = a;
    b.total_memory = 16 * GiB;
    // Two devices that differ only in memory, 4 and 16 GiB, so the reported total shows which
    // device was bound.
    gpu::emu::set_devices({a, b});
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // Device 1 starts with spin scheduling while device 0 is current. The open must switch to
    // device 1 and replace the schedule flag while keeping cudaDeviceMapHost.
    ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceMapHost | cudaDeviceScheduleSpin), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    GPUProverContext* ctx = nullptr;
    ASSERT_EQ(T().open_prover_context(1, no_limit, -1, &ctx), nullptr);
    EXPECT_EQ(gpu::emu::current_device(), 1);
    EXPECT_EQ(gpu::emu::device_flags(1), cudaDeviceMapHost | cudaDeviceScheduleBlockingSync);
    uint64_t v = 0;
    T().get_prover_device_index(ctx, &v);
    EXPECT_EQ(v, 1u);
    T().get_prover_total_memory(ctx, &v);
    EXPECT_EQ(v, 16 * GiB);
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
    // The arena is allocated on device 1 only.
    EXPECT_EQ(gpu::emu::allocated_bytes(1), ctx->arena_size);
    T().close_prover_context(ctx);
    EXPECT_EQ(gpu::emu::allocated_bytes(1), 0u);
}

TEST_F(ContextOpen, ClosingBeforeTheStreamObjectIsSafe)
{
    use_device(16 * GiB, 96 * MiB);
    GPUProverContext* prover = nullptr;
    GPUPlotterContext* plotter = nullptr;
    ASSERT_EQ(T().open_prover_context(0, no_limit, -1, &prover), nullptr);
    ASSERT_EQ(T().open_plotter_context(0, 9, no_limit, -1, &plotter), nullptr);
    GPUProverStream* stream = nullptr;
    GPUPlotterStreams* streams = nullptr;
    ASSERT_EQ(T().create_prover_stream(prover, &stream), nullptr);
    ASSERT_EQ(T().create_plotter_streams(plotter, &streams), nullptr);
    // The contexts are closed while their streams still exist. Their arenas are freed at close,
    // and the streams are destroyed only afterwards.
    T().close_prover_context(prover);
    T().close_plotter_context(plotter);
    EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
    T().destroy_prover_stream(stream);
    T().destroy_plotter_streams(streams);
}

}  // namespace
