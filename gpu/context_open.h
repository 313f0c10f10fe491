#pragma once

// Opening proving and plotting contexts: which tiers a device's L2 cache
// allows, which (level, tier) arenas fit the memory, and which one is taken.

#include <array>
#include <cstddef>
#include <cstdint>

#include "gpu/backend_table.h"
#include "gpu/layout_key.h"

namespace gpu {

// The slots.
const char* open_prover_context(int device, uint64_t memory_limit, int64_t tier, GPUProverContext** out);
const char* open_plotter_context(int device, uint8_t level, uint64_t memory_limit, int64_t tier,
                                 GPUPlotterContext** out);

inline constexpr uint32_t first_prover_level = 9;
inline constexpr uint32_t prover_level_count = 6;  // levels 9..14

using TierSet = std::array<bool, tier_count>;

// Tiers whose working set (128 bytes per entry) fits the L2 cache: 15/16 of it
// for tier 0, 7/16 for the others. A non-negative `tier` asks for that tier
// alone, whatever the cache (none above tier 6).
TierSet eligible_tiers(int64_t l2_cache_bytes, int64_t tier);

struct ArenaCandidate {
    uint64_t size;
    uint32_t level;
    uint32_t tier;
};

struct ArenaCandidates {
    std::array<ArenaCandidate, tier_count * prover_level_count> items{};
    size_t count = 0;
};

// Every eligible (level, tier) arena of at most `limit` bytes, ascending by
// size; equal sizes keep the order tier by tier, level by level.
ArenaCandidates prover_arena_candidates(const TierSet& tiers, uint64_t limit);
// The same for one plotting level (none for a level without a plotter layout).
ArenaCandidates plotter_arena_candidates(const TierSet& tiers, uint32_t level, uint64_t limit);

// What a proving arena of candidate `taken` serves: every level with a
// candidate up to it, each with the tier of most entries among them, and the
// levels for which a candidate with more entries was left behind.
struct ProverTierChoice {
    uint64_t level_mask = 0;
    uint64_t unfit_level_mask = 0;
    uint32_t best_tier[prover_level_count] = {};
};
ProverTierChoice prover_tier_choice(const ArenaCandidates& candidates, size_t taken);

struct PlotterTierChoice {
    uint32_t tier = 0;
    bool unfit = false;
};
PlotterTierChoice plotter_tier_choice(const ArenaCandidates& candidates, size_t taken);

}  // namespace gpu
