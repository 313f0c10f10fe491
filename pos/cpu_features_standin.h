/*
 * Defines the feature bits and an inline probe that builds the feature byte from the compiler's
 * __builtin_cpu_supports queries, one bit per instruction set, with SSE2 always set and bit 0x80
 * never set.
 */
#pragma once

// Stand-in for the processor feature probe until it lands.
#include <cstdint>

namespace pos {

using CPUFeatures = std::uint8_t;

inline constexpr CPUFeatures cpu_sse2 = 0x01;
inline constexpr CPUFeatures cpu_ssse3 = 0x02;
inline constexpr CPUFeatures cpu_sse41 = 0x04;
inline constexpr CPUFeatures cpu_avx = 0x08;
inline constexpr CPUFeatures cpu_avx2 = 0x10;
inline constexpr CPUFeatures cpu_avx512f = 0x20;
inline constexpr CPUFeatures cpu_avx512bw = 0x40;

// Each flag is set from its own query alone; none depends on another flag being set.
inline CPUFeatures detect_cpu_features() {
    CPUFeatures f = cpu_sse2;
    if (__builtin_cpu_supports("ssse3")) f |= cpu_ssse3;
    if (__builtin_cpu_supports("sse4.1")) f |= cpu_sse41;
    if (__builtin_cpu_supports("avx")) f |= cpu_avx;
    if (__builtin_cpu_supports("avx2")) f |= cpu_avx2;
    if (__builtin_cpu_supports("avx512f")) f |= cpu_avx512f;
    if (__builtin_cpu_supports("avx512bw")) f |= cpu_avx512bw;
    return f;
}

}  // namespace pos
