/*
 * Reads the cpuid leaves and XCR0 into a snapshot, then derives the feature byte from it in
 * cpu_features_from, which takes any snapshot. A vector flag is reported only when the processor
 * lists it and XCR0 shows the OS saves the matching register state; SSE2 is always set.
 */
#include "pos/cpu_features.h"

#include <cpuid.h>

namespace pos {

namespace {

constexpr std::uint32_t ecx_ssse3 = 1u << 9;
constexpr std::uint32_t ecx_sse41 = 1u << 19;
constexpr std::uint32_t ecx_osxsave = 1u << 27;
constexpr std::uint32_t ecx_avx = 1u << 28;
constexpr std::uint32_t ebx_avx2 = 1u << 5;
constexpr std::uint32_t ebx_avx512f = 1u << 16;
constexpr std::uint32_t ebx_avx512bw = 1u << 30;
constexpr std::uint64_t xcr0_sse_avx = 0x6;      // XMM and YMM state
constexpr std::uint64_t xcr0_avx512 = 0xe0;      // opmask, upper ZMM halves, ZMM16-31

std::uint64_t read_xcr0() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    // xgetbv with ECX = 0; encoded as bytes so that no wider flags are needed.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

}  // namespace

CPUFeatures cpu_features_from(const CpuidSnapshot& s) {
    CPUFeatures f = cpu_sse2;
    if (s.leaf1_ecx & ecx_ssse3) f |= cpu_ssse3;
    if (s.leaf1_ecx & ecx_sse41) f |= cpu_sse41;
    // Without OSXSAVE, XCR0 is not read, so only the SSE flags are kept.
    if (!(s.leaf1_ecx & ecx_osxsave)) return f;
    if ((s.xcr0 & xcr0_sse_avx) != xcr0_sse_avx) return f;
    if (s.leaf1_ecx & ecx_avx) f |= cpu_avx;
    if (s.max_leaf < 7) return f;
    if (s.leaf7_ebx & ebx_avx2) f |= cpu_avx2;
    // All three bits of 0xe0 must be set; AVX2 is recorded before this check and stays set when it
    // fails.
    if ((s.xcr0 & xcr0_avx512) != xcr0_avx512) return f;
    if (s.leaf7_ebx & ebx_avx512f) f |= cpu_avx512f;
    if (s.leaf7_ebx & ebx_avx512bw) f |= cpu_avx512bw;
    return f;
}

CPUFeatures detect_cpu_features() {
    CpuidSnapshot s;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    s.max_leaf = a;
    __cpuid(1, a, b, c, d);
    s.leaf1_ecx = c;
    if (s.leaf1_ecx & ecx_osxsave) {
        s.xcr0 = read_xcr0();
        // Leaf 7 is read under the same conditions cpu_features_from checks before using it;
        // otherwise leaf7_ebx stays 0.
        if ((s.xcr0 & xcr0_sse_avx) == xcr0_sse_avx && s.max_leaf >= 7) {
            __cpuid_count(7, 0, a, b, c, d);
            s.leaf7_ebx = b;
        }
    }
    return cpu_features_from(s);
}

}  // namespace pos
