/*
 * Checks the entry counts that GPULayoutKey derives from its tier. Entries double from 4444 at
 * tier 0 to 284416 at tier 6. The capped count stops at tier 5's 142208, and any tier above 6,
 * even one past 32 bits, gives 1. The key keeps the tier in its high 32 bits and the level in the
 * low byte of the low word.
 */
#include "gpu/layout_key.h"

#include <gtest/gtest.h>

TEST(LayoutKey, TierTableCapsAtTierFive)
{
    const uint32_t uncapped[] = {4444, 8888, 17776, 35552, 71104, 142208, 284416};
    for (uint32_t t = 0; t < 7; ++t) {
        EXPECT_EQ(gpu::tier_entries(t), uncapped[t]) << t;
        EXPECT_EQ(gpu::tier_entry_count(t), std::min<uint32_t>(uncapped[t], 142208)) << t;
    }
    // Tier 6 is larger than tier 5 uncapped, equal once capped.
    EXPECT_EQ(gpu::tier_entry_count(6), gpu::tier_entry_count(5));
    EXPECT_GT(gpu::tier_entries(6), gpu::tier_entries(5));
    for (uint64_t none : {7ull, 8ull, 0xFFFFFFFFull, 1ull << 40}) {
        EXPECT_EQ(gpu::tier_entries(none), 1u);
        EXPECT_EQ(gpu::tier_entry_count(none), 1u);
    }
}

TEST(LayoutKey, PacksLevelLowAndTierHigh)
{
    constexpr GPULayoutKey key = GPULayoutKey::make(12, 3);
    static_assert(key.value == ((uint64_t(3) << 32) | 12));
    EXPECT_EQ(key.level(), 12u);
    EXPECT_EQ(key.tier(), 3u);
    EXPECT_TRUE(key.has_tier());
    EXPECT_EQ(key.entries(), 35552u);

    // Only the low byte of the low word is the level.
    const GPULayoutKey noisy{(uint64_t(5) << 32) | 0xABCD0E};
    // 0xABCD0E has the low byte 0x0E, so the level is 14 and the bits above it are dropped; tier 5
    // is both the capped and the uncapped count, 142208.
    EXPECT_EQ(noisy.level(), 14u);
    EXPECT_EQ(noisy.capped_entries(), 142208u);

    const GPULayoutKey no_tier = GPULayoutKey::make(9, 7);
    EXPECT_FALSE(no_tier.has_tier());
    EXPECT_EQ(no_tier.entries(), 1u);
    EXPECT_EQ(no_tier.capped_entries(), 1u);
}
