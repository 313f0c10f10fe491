#pragma once
// The instruction-set tiers of the kernels, for tests that run every variant
// against the scalar one. A tier the processor lacks is skipped.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "pos/blake3_block.h"
#include "pos/chacha8.h"
#include "pos/cpu_features.h"
#include "pos/fx.h"

namespace pos::test {

struct KernelTier {
    const char* name;
    CPUFeatures hash_needs;  // ChaCha8 and BLAKE3 variants
    CPUFeatures fx_needs;    // pack and unpack variants
    ChaCha8BlocksFn chacha8;
    Blake3OneBlockFn blake3;
    CPUFeatures fx_features;  // a feature byte that selects this tier's pack/unpack kernels
    // Lanes written for a count c (the scalar variant exactly c).
    std::size_t group;  // 1, 4, 8 or 16
};

inline const KernelTier kernel_tiers[] = {
    {"scalar", 0, 0, chacha8_blocks_x16_scalar, blake3_one_block_x16_scalar, cpu_sse2, 1},
    {"ssse3", cpu_ssse3, cpu_ssse3, chacha8_blocks_x16_ssse3, blake3_one_block_x16_ssse3, cpu_ssse3, 4},
    {"avx2", cpu_avx2, cpu_avx2, chacha8_blocks_x16_avx2, blake3_one_block_x16_avx2, cpu_ssse3 | cpu_avx2, 8},
    {"avx512", cpu_avx512f, cpu_avx512bw, chacha8_blocks_x16_avx512, blake3_one_block_x16_avx512,
     cpu_ssse3 | cpu_avx2 | cpu_avx512f | cpu_avx512bw, 16},
};

inline std::string tier_name(const testing::TestParamInfo<KernelTier>& info) { return info.param.name; }

// Lanes a tier writes for a count.
inline std::size_t lanes_written(const KernelTier& tier, std::size_t count) {
    if (tier.group == 16) return 16;
    return (count + tier.group - 1) / tier.group * tier.group;
}

#define POS_SKIP_UNLESS(needs)                                                          \
    do {                                                                                \
        if ((detect_cpu_features() & (needs)) != (needs)) GTEST_SKIP() << "processor lacks this tier"; \
    } while (0)

}  // namespace pos::test
