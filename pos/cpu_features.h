#pragma once
// Processor features that select the kernel variants of the proof of space.

#include <cstdint>

namespace pos {

// One byte of feature flags; bit 0x80 is never set.
using CPUFeatures = std::uint8_t;

inline constexpr CPUFeatures cpu_sse2 = 0x01;      // always (x86-64 baseline)
inline constexpr CPUFeatures cpu_ssse3 = 0x02;
inline constexpr CPUFeatures cpu_sse41 = 0x04;
inline constexpr CPUFeatures cpu_avx = 0x08;       // with the vector state saved by the OS
inline constexpr CPUFeatures cpu_avx2 = 0x10;
inline constexpr CPUFeatures cpu_avx512f = 0x20;   // with the 512-bit state saved by the OS
inline constexpr CPUFeatures cpu_avx512bw = 0x40;

// The raw processor answers the feature byte is derived from.
struct CpuidSnapshot {
    std::uint32_t max_leaf = 0;      // leaf 0, EAX
    std::uint32_t leaf1_ecx = 0;     // leaf 1, ECX
    std::uint64_t xcr0 = 0;          // XCR0; read only when leaf 1 reports OSXSAVE
    std::uint32_t leaf7_ebx = 0;     // leaf 7 sub-leaf 0, EBX; read only when max_leaf >= 7
};

// Derives the feature byte from the processor's answers.
CPUFeatures cpu_features_from(const CpuidSnapshot& s);

// Queries the processor anew on every call.
CPUFeatures detect_cpu_features();

}  // namespace pos
