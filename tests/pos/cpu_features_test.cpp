/*
 * Checks how a CPUID snapshot becomes a feature byte, and how that byte selects the ChaCha8,
 * BLAKE3 and f-function pack and unpack kernels. Live detection is compared with the flags in
 * /proc/cpuinfo. The last test empties the lazily filled kernel caches, races two threads through
 * the dispatching entry points, and checks that both threads get the scalar results and that every
 * cache ends holding the variant chosen for the detected features.
 */
#include "pos/cpu_features.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "pos/blake3_block.h"
#include "pos/chacha8.h"
#include "pos/fx.h"

namespace pos {
namespace {

// CPUID leaf 1 ECX bits.
constexpr std::uint32_t ssse3 = 1u << 9, sse41 = 1u << 19, osxsave = 1u << 27, avx = 1u << 28;
// CPUID leaf 7 EBX bits.
constexpr std::uint32_t avx2 = 1u << 5, avx512f = 1u << 16, avx512bw = 1u << 30;
// XCR0 with x87, SSE, YMM and the three AVX-512 state components enabled, versus x87, SSE and YMM
// only.
constexpr std::uint64_t xcr0_all = 0xe7, xcr0_no_zmm = 0x07;

struct FeatureCase {
    const char* what;
    CpuidSnapshot cpu;
    CPUFeatures expected;
    ChaCha8BlocksFn chacha8;  // also the BLAKE3 tier
    FxPackFn pack_f2;
};

// Snapshot fields are the highest leaf, leaf 1 ECX, XCR0 and leaf 7 EBX. The cases fix the byte as
// follows. 0x01 is set even on bare x86-64. 0x02 is SSSE3 and 0x04 is SSE4.1. 0x08 needs AVX,
// OSXSAVE and YMM state. 0x10 is AVX2, which here is granted without 0x08. 0x20 and 0x40 are
// AVX-512F and AVX-512BW, and both need ZMM state and leaf 7. The AVX-512 pack needs BW, while the
// AVX-512 ChaCha8 kernel does not. SSE4.1 without SSSE3 falls back to scalar.
TEST(CpuFeatures, DerivesTheFeatureByteAndEachFamilysChoice) {
    const std::uint32_t all1 = ssse3 | sse41 | osxsave | avx;
    const FeatureCase cases[] = {
        {"everything", {13, all1, xcr0_all, avx2 | avx512f | avx512bw}, 0x7f, chacha8_blocks_x16_avx512,
         pack_f2_input_avx512},
        {"AVX-512F without BW", {13, all1, xcr0_all, avx2 | avx512f}, 0x3f, chacha8_blocks_x16_avx512,
         pack_f2_input_avx2},
        {"ZMM state not enabled", {13, all1, xcr0_no_zmm, avx2 | avx512f | avx512bw}, 0x1f,
         chacha8_blocks_x16_avx2, pack_f2_input_avx2},
        {"OSXSAVE clear", {13, ssse3 | sse41 | avx, xcr0_all, avx2 | avx512f | avx512bw}, 0x07,
         chacha8_blocks_x16_ssse3, pack_f2_input_ssse3},
        {"XCR0 without YMM", {13, all1, 0x03, avx2 | avx512f | avx512bw}, 0x07, chacha8_blocks_x16_ssse3,
         pack_f2_input_ssse3},
        {"SSSE3 without SSE4.1", {1, ssse3, 0, 0}, 0x03, chacha8_blocks_x16_ssse3, pack_f2_input_ssse3},
        {"SSE4.1 without SSSE3", {1, sse41, 0, 0}, 0x05, chacha8_blocks_x16_scalar, pack_f2_input_scalar},
        {"highest leaf below 7", {6, all1, xcr0_all, avx2 | avx512f | avx512bw}, 0x0f, chacha8_blocks_x16_ssse3,
         pack_f2_input_ssse3},
        {"AVX2 without AVX", {7, ssse3 | sse41 | osxsave, xcr0_no_zmm, avx2}, 0x17, chacha8_blocks_x16_avx2,
         pack_f2_input_avx2},
        {"bare x86-64", {1, 0, 0, 0}, 0x01, chacha8_blocks_x16_scalar, pack_f2_input_scalar},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CPUFeatures f = cpu_features_from(c.cpu);
        EXPECT_EQ(f, c.expected);
        EXPECT_EQ(f & 0x80, 0);
        EXPECT_EQ(chacha8_variant_for(f), c.chacha8);
        EXPECT_EQ(fx_pack_variant_for(2, f), c.pack_f2);
        // Blake3 follows the ChaCha8 tiers; unpack follows pack.
        const int tier = c.chacha8 == chacha8_blocks_x16_avx512 ? 3
                         : c.chacha8 == chacha8_blocks_x16_avx2 ? 2
                         : c.chacha8 == chacha8_blocks_x16_ssse3 ? 1 : 0;
        const Blake3OneBlockFn blake3[] = {blake3_one_block_x16_scalar, blake3_one_block_x16_ssse3,
                                           blake3_one_block_x16_avx2, blake3_one_block_x16_avx512};
        EXPECT_EQ(blake3_variant_for(f), blake3[tier]);
    }
    EXPECT_EQ(fx_unpack_variant_for(7, 0x7f), unpack_f7_output_avx512);
    EXPECT_EQ(fx_unpack_variant_for(5, 0x3f), unpack_f5_output_avx2);
    EXPECT_EQ(fx_pack_variant_for(6, 0x03), pack_f6_input_ssse3);
    EXPECT_EQ(fx_unpack_variant_for(3, 0x05), unpack_f3_output_scalar);
}

TEST(CpuFeatures, AgreesWithTheKernelsView) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        // Only the first flags line is read. The break stops after one processor, since all list
        // the same flags.
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;) flags.insert(w);
        break;
    }
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
    const CPUFeatures f = detect_cpu_features();
    EXPECT_TRUE(f & cpu_sse2);
    EXPECT_EQ(bool(f & cpu_ssse3), flags.count("ssse3") == 1);
    EXPECT_EQ(bool(f & cpu_sse41), flags.count("sse4_1") == 1);
    EXPECT_EQ(bool(f & cpu_avx2), flags.count("avx2") == 1);
    EXPECT_EQ(bool(f & cpu_avx512f), flags.count("avx512f") == 1);
    EXPECT_EQ(bool(f & cpu_avx512bw), flags.count("avx512bw") == 1);
}

TEST(KernelCaches, ThreadsRacingOnEmptyCachesGetOneChoiceAndCorrectResults) {
    const CPUFeatures f = detect_cpu_features();
    // Clearing the caches forces both threads to fill them while racing.
    chacha8_blocks_x16_kernel.store(nullptr);
    blake3_one_block_x16_kernel.store(nullptr);
    pack_f2_input_kernel.store(nullptr);
    unpack_f2_output_kernel.store(nullptr);

    ChaCha8Key key{};
    key.bytes[0] = 1;
    std::uint32_t counters[16] = {};
    std::uint32_t expected_stream[256];
    chacha8_blocks_x16_scalar(key, counters, expected_stream, 16);
    std::uint32_t meta[16 * 1], y_meta_out[2][32];
    YValue y_left[16], y_out[2][16], y_expected[16];
    for (std::uint32_t i = 0; i < 16; ++i) {
        // Arbitrary distinct metadata per lane. The same row serves as both left and right input,
        // since f2 takes one row per side.
        meta[i] = i * 0x9e3779b9u;
        // Since i < 16, i << 33 stays below 2^37, so every y_left fits the 38 bits that pack
        // reads.
        y_left[i] = (YValue{i} << 33) | i;
    }
    {
        FxMessageBlock m;
        FxDigestBlock d;
        std::uint32_t meta_out[32];
        pack_f2_input_scalar(&m, meta, meta, y_left, 16);
        // Hashes only the fx_message_length[2] bytes of each lane's message.
        blake3_one_block_x16_scalar(&m, &d, fx_message_length[2], 16);
        unpack_f2_output_scalar(&d, meta, meta, meta_out, y_expected, 16);
    }
    std::uint32_t streams[2][256];
    auto work = [&](int t) {
        chacha8_blocks_x16(key, counters, streams[t], 16);
        compute_f2(meta, meta, y_left, y_meta_out[t], y_out[t], 16);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_TRUE(std::equal(std::begin(expected_stream), std::end(expected_stream), streams[t]));
        EXPECT_TRUE(std::equal(std::begin(y_expected), std::end(y_expected), y_out[t]));
    }
    // Whichever thread filled each cache, it must hold the variant the selectors return for these
    // features.
    EXPECT_EQ(chacha8_blocks_x16_kernel.load(), chacha8_variant_for(f));
    EXPECT_EQ(blake3_one_block_x16_kernel.load(), blake3_variant_for(f));
    EXPECT_EQ(pack_f2_input_kernel.load(), fx_pack_variant_for(2, f));
    EXPECT_EQ(unpack_f2_output_kernel.load(), fx_unpack_variant_for(2, f));
}

}  // namespace
}  // namespace pos
