#pragma once

// The tier table and the one word that carries level and tier to every layout
// function and kernel launcher. Usable in host and device code alike.

#include <cstdint>

namespace gpu {

inline constexpr uint32_t tier_count = 7;
inline constexpr uint32_t tier_table[tier_count] = {4444, 8888, 17776, 35552, 71104, 142208, 284416};
inline constexpr uint32_t tier_entry_cap = 142208;

// The tier's full entry count (prover layouts, tier comparison); 1 for no tier.
constexpr uint32_t tier_entries(uint64_t tier) { return tier < tier_count ? tier_table[tier] : 1u; }

// The entry count capped at tier 5's (plotter layouts); 1 for no tier.
constexpr uint32_t tier_entry_count(uint64_t tier)
{
    return tier < tier_count ? (tier_table[tier] < tier_entry_cap ? tier_table[tier] : tier_entry_cap) : 1u;
}

}  // namespace gpu

// level_byte (9..14) in the low 32 bits, of which only the low byte is read;
// the tier in the high 32 bits (7 or more: no tier).
struct GPULayoutKey {
    uint64_t value;

    static constexpr GPULayoutKey make(uint32_t level, uint32_t tier)
    {
        return GPULayoutKey{(uint64_t(tier) << 32) | level};
    }
    constexpr uint32_t level() const { return uint32_t(value & 0xFF); }
    constexpr uint32_t tier() const { return uint32_t(value >> 32); }
    constexpr bool has_tier() const { return tier() < gpu::tier_count; }
    constexpr uint32_t entries() const { return gpu::tier_entries(tier()); }
    constexpr uint32_t capped_entries() const { return gpu::tier_entry_count(tier()); }
};
static_assert(sizeof(GPULayoutKey) == 8);
