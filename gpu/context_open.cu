// Opening a proving or plotting context: bind the device, list the arenas that
// the device's L2 cache and memory allow, allocate the largest one that the
// device still has room for, and upload the constants its kernels read.

#include <algorithm>
#include <memory>
#include <new>

#include "gpu/arena_layout_plotter.h"
#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/context_open.h"
#include "gpu/context_open_constants.h"
#include "gpu/cuda_platform.h"
#include "gpu/eee.h"
#include "gpu/slot_guard.h"
#include "runtime/startup_tables.h"

namespace gpu {

TierSet eligible_tiers(int64_t l2_cache_bytes, int64_t tier)
{
    TierSet tiers{};
    if (tier >= 0) {
        if (tier < int64_t(tier_count))
            tiers[size_t(tier)] = true;
        return tiers;
    }
    // In 64 bits: a cache of 137 MiB or more must not wrap the product.
    const int64_t limit0 = l2_cache_bytes * 15 / 16;
    const int64_t limit = l2_cache_bytes * 7 / 16;
    for (uint32_t t = 0; t < tier_count; ++t)
        tiers[t] = 128 * int64_t(tier_entries(t)) <= (t == 0 ? limit0 : limit);
    return tiers;
}

namespace {

void sort_by_size(ArenaCandidates& c)
{
    std::stable_sort(c.items.begin(), c.items.begin() + c.count,
                     [](const ArenaCandidate& a, const ArenaCandidate& b) { return a.size < b.size; });
}

}  // namespace

ArenaCandidates prover_arena_candidates(const TierSet& tiers, uint64_t limit)
{
    ArenaCandidates c;
    for (uint32_t t = 0; t < tier_count; ++t) {
        if (!tiers[t])
            continue;
        for (uint32_t level = first_prover_level; level < first_prover_level + prover_level_count; ++level) {
            const uint64_t size = prover_arena_bytes(GPULayoutKey::make(level, t));
            if (size <= limit)
                c.items[c.count++] = {size, level, t};
        }
    }
    sort_by_size(c);
    return c;
}

ArenaCandidates plotter_arena_candidates(const TierSet& tiers, uint32_t level, uint64_t limit)
{
    ArenaCandidates c;
    if (!plotter_level_supported(level))
        return c;
    for (uint32_t t = 0; t < tier_count; ++t) {
        if (!tiers[t])
            continue;
        const uint64_t size = plotter_arena_bytes(GPULayoutKey::make(level, t));
        if (size <= limit)
            c.items[c.count++] = {size, level, t};
    }
    sort_by_size(c);
    return c;
}

ProverTierChoice prover_tier_choice(const ArenaCandidates& candidates, size_t taken)
{
    ProverTierChoice choice;
    for (size_t i = 0; i < candidates.count; ++i) {
        const ArenaCandidate& c = candidates.items[i];
        const uint32_t slot = c.level - first_prover_level;
        if (i <= taken) {
            choice.level_mask |= uint64_t(1) << slot;
            if (tier_entries(c.tier) > tier_entries(choice.best_tier[slot]))
                choice.best_tier[slot] = c.tier;
        }
    }
    for (size_t i = taken + 1; i < candidates.count; ++i) {
        const ArenaCandidate& c = candidates.items[i];
        const uint32_t slot = c.level - first_prover_level;
        if (tier_entries(c.tier) > tier_entries(choice.best_tier[slot]))
            choice.unfit_level_mask |= uint64_t(1) << slot;
    }
    return choice;
}

PlotterTierChoice plotter_tier_choice(const ArenaCandidates& candidates, size_t taken)
{
    PlotterTierChoice choice;
    for (size_t i = 0; i <= taken && i < candidates.count; ++i)
        if (tier_entries(candidates.items[i].tier) > tier_entries(choice.tier))
            choice.tier = candidates.items[i].tier;
    for (size_t i = taken + 1; i < candidates.count; ++i)
        if (tier_entries(candidates.items[i].tier) > tier_entries(choice.tier))
            choice.unfit = true;
    return choice;
}

namespace {

// The arena until a context takes it; freed when opening fails later on.
struct ArenaOwner {
    void* arena = nullptr;
    ArenaOwner() = default;
    ArenaOwner(const ArenaOwner&) = delete;
    ArenaOwner& operator=(const ArenaOwner&) = delete;
    ~ArenaOwner()
    {
        if (arena != nullptr)
            cudaFree(arena);
    }
    void* release()
    {
        void* p = arena;
        arena = nullptr;
        return p;
    }
};

// Tries the candidates from the largest down: the first whose size the device
// has free and whose allocation succeeds is taken. Returns its position, or
// candidates.count when none could be allocated.
size_t allocate_largest(const ArenaCandidates& candidates, ArenaOwner& owner)
{
    for (size_t i = candidates.count; i-- > 0;) {
        size_t free_bytes = 0;
        size_t total_bytes = 0;
        void* p = nullptr;
        if (cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess && candidates.items[i].size <= free_bytes &&
            cudaMalloc(&p, candidates.items[i].size) == cudaSuccess) {
            owner.arena = p;
            return i;
        }
        // A refused candidate is no error of the context: keep it from the next launch check.
        cudaGetLastError();
    }
    return candidates.count;
}

// Steps shared by both kinds: bind the device and read its properties.
const char* bind_and_describe(int device, cudaDeviceProp& properties)
{
    cudaError_t e = bind_device(device);
    if (e != cudaSuccess)
        return cudaGetErrorString(e);
    e = cudaGetDeviceProperties(&properties, device);
    if (e != cudaSuccess)
        return cudaGetErrorString(e);
    return nullptr;
}

uint64_t arena_limit(uint64_t memory_limit, uint64_t total_memory) { return std::min(memory_limit, total_memory); }

}  // namespace

const char* open_prover_context(int device, uint64_t memory_limit, int64_t tier, GPUProverContext** out)
{
    return guarded_slot("84741924", [&]() -> const char* {
        cudaDeviceProp properties;
        if (const char* text = bind_and_describe(device, properties))
            return text;
        std::unique_ptr<GPUProverContext> ctx(new (std::nothrow) GPUProverContext);
        if (!ctx)
            return "Out of memory";
        ctx->properties = properties;
        ctx->total_memory = properties.totalGlobalMem;

        const ArenaCandidates candidates = prover_arena_candidates(
            eligible_tiers(properties.l2CacheSize, tier), arena_limit(memory_limit, ctx->total_memory));
        ArenaOwner owner;
        const size_t taken = allocate_largest(candidates, owner);
        if (taken == candidates.count)
            return "Failed to allocate video memory";

        ctx->arena_size = candidates.items[taken].size;
        if (upload_prover_matching_targets(matching_target_table()) != cudaSuccess)
            throw EEE("EE5E9DFB");
        const ProverTierChoice choice = prover_tier_choice(candidates, taken);
        ctx->level_mask = choice.level_mask;
        ctx->unfit_level_mask = choice.unfit_level_mask;
        std::copy(std::begin(choice.best_tier), std::end(choice.best_tier), ctx->best_tier);
        ctx->stream = nullptr;
        ctx->device = uint64_t(device);
        ctx->arena = owner.release();
        *out = ctx.release();
        return nullptr;
    });
}

const char* open_plotter_context(int device, uint8_t level, uint64_t memory_limit, int64_t tier,
                                 GPUPlotterContext** out)
{
    return guarded_slot("84741924", [&]() -> const char* {
        cudaDeviceProp properties;
        if (const char* text = bind_and_describe(device, properties))
            return text;
        std::unique_ptr<GPUPlotterContext> ctx(new (std::nothrow) GPUPlotterContext);
        if (!ctx)
            return "Out of memory";
        ctx->properties = properties;
        ctx->total_memory = properties.totalGlobalMem;

        const ArenaCandidates candidates = plotter_arena_candidates(
            eligible_tiers(properties.l2CacheSize, tier), level, arena_limit(memory_limit, ctx->total_memory));
        ArenaOwner owner;
        const size_t taken = allocate_largest(candidates, owner);
        if (taken == candidates.count)
            return "Failed to allocate video memory";

        ctx->arena_size = candidates.items[taken].size;
        ctx->level = level;
        ctx->tier = 0;
        ctx->tier_unfit = false;
        const MatchingTargetTable targets = matching_target_table();
        if (upload_pair_finder_matching_targets(targets) != cudaSuccess)
            throw EEE("C8394FA2");
        if (upload_next_table_matching_targets(targets) != cudaSuccess)
            throw EEE("4E20307D");
        static_assert(sizeof(BinomialTablesU32) == binomial_table_bytes);
        if (upload_binomial_tables(binomial_tables_u32[0].data()) != cudaSuccess)
            throw EEE("4CF1AE4B");
        const PlotterTierChoice choice = plotter_tier_choice(candidates, taken);
        ctx->tier = choice.tier;
        ctx->tier_unfit = choice.unfit;
        ctx->device = uint64_t(device);
        ctx->streams = nullptr;
        ctx->arena = owner.release();
        *out = ctx.release();
        return nullptr;
    });
}

}  // namespace gpu
