#include "pool/share_difficulty.h"

#include <gtest/gtest.h>

#include <array>

TEST(ShareDifficulty, RequiredIterationsFollowsTheBigNumberFormula)
{
    std::array<uint8_t, 32> v{};
    // Zero and tiny products are lifted to one iteration.
    EXPECT_EQ(pool::required_iterations(v.data(), 1000), 1u);
    // v = 2^189: v * d / 2^189 = d, so the result is d / 139586437120.
    v[32 - 1 - 189 / 8] = uint8_t(1u << (189 % 8));
    EXPECT_EQ(pool::required_iterations(v.data(), 139586437120ull * 7 + 5), 7u);
    // The largest value with the largest difficulty does not fit 64 bits.
    v.fill(0xff);
    EXPECT_EQ(pool::required_iterations(v.data(), UINT64_MAX), UINT64_MAX);
    // A value computed independently with arbitrary-precision integers.
    std::array<uint8_t, 32> d{};
    for (size_t i = 0; i < 32; ++i)
        d[i] = uint8_t(i * 37 + 11);
    // ((int.from_bytes(d, 'big') * 123456789) >> 189) // 139586437120 in Python
    EXPECT_EQ(pool::required_iterations(d.data(), 123456789), 5704599731536525ull);
}
