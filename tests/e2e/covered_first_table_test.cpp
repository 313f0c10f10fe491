// The proving run's first-table stand-in covers x values only through the
// work items of the product's own parameter record: at level 9 the four x
// regions (bits 22 to 25 of x) that the half's tuple bytes name, at the other
// levels every x. Runs for real: the product's parameter record.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpu/emu/emu_device.h"
#include "tests/support/covered_first_table.h"

namespace {

gpu::prover::ProverFirstTableParams params(uint32_t level, const uint8_t* bytes)
{
    const uint8_t key[32] = {1, 2, 3};
    const uint16_t words[4] = {5, 6, 7, 8};
    // Only addresses are formed from the arena, never read.
    void* arena = reinterpret_cast<void*>(uintptr_t{1} << 40);
    return gpu::prover::prover_first_table_params(key, bytes, level == 9 ? 4 : 0, arena, words,
                                                  level <= 10 ? 2 : 4, GPULayoutKey::make(level, 0));
}

// The base of the work item whose blocks hold x: every bit of its block but
// the thread's (0-4) and the step's (22-27).
uint32_t block_base(uint32_t x) { return (x >> 4) & 0x003FFFE0u; }

TEST(CoveredFirstTable, CoversOnlyTheRegionsTheProductNames)
{
    const uint8_t bytes[4] = {0, 3, 7, 11};
    struct Case {
        uint32_t level;
        uint32_t x;
        bool covered;
    };
    const Case cases[] = {
        {9, 0x00000000u, true},                      // region 0, first x
        {9, (3u << 22) | 0x0012345u, true},
        {9, (7u << 22) | (63u << 26) | 0x3FFFFFu, true},  // the last step of the region's last block
        {9, (11u << 22) | (21u << 26) | 0x2A5A5u, true},
        {9, (4u << 22) | 0x0012345u, false},         // a region the bytes do not name
        {9, (15u << 22) | (63u << 26), false},
        {12, (4u << 22) | 0x0012345u, true},         // other levels: the whole x space
        {12, 0xFFFFFFFFu, true},
        {10, 0x80000001u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " x " << std::hex << c.x);
        const std::vector<uint32_t> bases = test_support::covering_bases(params(c.level, bytes), {c.x});
        if (c.covered)
            EXPECT_EQ(bases, std::vector<uint32_t>{block_base(c.x)});
        else
            EXPECT_TRUE(bases.empty());
    }
    // Two x of one block need one work item; x of other regions none.
    const uint32_t x = (3u << 22) | 0x40u;
    EXPECT_EQ(test_support::covering_bases(params(9, bytes), {x, x + 1, x + (9u << 26), (5u << 22)}),
              std::vector<uint32_t>{block_base(x)});
}

}  // namespace
