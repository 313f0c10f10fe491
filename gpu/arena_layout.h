#pragma once

// What the plotting and proving arenas share: the 128-byte region alignment,
// the room reserved for a group of items by its expected size, and the list
// of regions a layout yields (for checks and messages). Every function here is
// constexpr so that host code and device code compute the same offsets.

#include <cstdint>

#include "gpu/layout_key.h"

namespace gpu {

inline constexpr uint64_t arena_alignment = 128;

// Rounds up to a multiple of 128.
constexpr uint64_t round128(uint64_t x) { return (x + arena_alignment - 1) & ~(arena_alignment - 1); }

// The largest power of two not above x (0 for 0).
constexpr uint64_t largest_power_of_two(uint64_t x)
{
    uint64_t p = x == 0 ? 0 : 1;
    while (p <= x / 2)
        p *= 2;
    return p;
}

// The uncapped entry count of a key's tier, 1 for no tier. Written without the
// tier table so that device code can call it with a key known only at run time.
constexpr uint32_t layout_tier_entries(GPULayoutKey key)
{
    return key.tier() < tier_count ? 4444u << key.tier() : 1u;
}

// The capped entry count (tier 6 counts as tier 5), 1 for no tier.
constexpr uint32_t layout_capped_entries(GPULayoutKey key)
{
    const uint32_t e = layout_tier_entries(key);
    return e < tier_entry_cap ? e : tier_entry_cap;
}

// Room reserved for a group whose expected item count is n = 1, 2, 4 ... 1024;
// 1 for any other n.
constexpr uint32_t bucket_group_capacity(uint64_t n)
{
    switch (n) {
    case 1: return 164;
    case 2: return 256;
    case 4: return 425;
    case 8: return 730;
    case 16: return 1298;
    case 32: return 2372;
    case 64: return 4452;
    case 128: return 8492;
    case 256: return 16432;
    case 512: return 32084;
    case 1024: return 63064;
    default: return 1;
    }
}

// The largest count a group of expected size n = 2^0 ... 2^25 is given room
// for; 1 for any n that is not a power of two in that range.
constexpr uint32_t count_upper_bound(uint64_t n)
{
    switch (n) {
    case 1ull << 0: return 24;
    case 1ull << 1: return 30;
    case 1ull << 2: return 38;
    case 1ull << 3: return 52;
    case 1ull << 4: return 72;
    case 1ull << 5: return 104;
    case 1ull << 6: return 160;
    case 1ull << 7: return 256;
    case 1ull << 8: return 432;
    case 1ull << 9: return 754;
    case 1ull << 10: return 1358;
    case 1ull << 11: return 2486;
    case 1ull << 12: return 4716;
    case 1ull << 13: return 9068;
    case 1ull << 14: return 17640;
    case 1ull << 15: return 34520;
    case 1ull << 16: return 68014;
    case 1ull << 17: return 134578;
    case 1ull << 18: return 267098;
    case 1ull << 19: return 531298;
    case 1ull << 20: return 1058482;
    case 1ull << 21: return 2111158;
    case 1ull << 22: return 4214108;
    case 1ull << 23: return 8416600;
    case 1ull << 24: return 16816764;
    case 1ull << 25: return 33610258;
    default: return 1;
    }
}

// One region of an arena, for checking a layout and for messages.
struct ArenaRegion {
    const char* name;
    uint64_t start;
    uint64_t size;
};

}  // namespace gpu
