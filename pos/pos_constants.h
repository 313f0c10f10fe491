#pragma once
// Constants of the proof of space for k = 32 shared by plotting and mining.

#include <cstdint>

namespace pos {

// Size parameter of every plot this client makes and reads.
inline constexpr std::uint32_t k = 32;
// Bits by which a y is longer than k; in table 1 they are the top bits of x.
inline constexpr std::uint32_t extra_bits = 6;
// Number of distances m tried per left entry (2^extra_bits).
inline constexpr std::uint32_t extra_bits_pow = 1u << extra_bits;

// A y value (k + extra_bits = 38 bits) in a 64-bit slot.
using YValue = std::uint64_t;
inline constexpr std::uint32_t y_bits = k + extra_bits;
inline constexpr YValue y_limit = YValue{1} << y_bits;

// Coordinates of the matching rule: a group of y values is kbc wide, an offset
// inside it splits into b = offset / kc and c = offset % kc.
inline constexpr std::uint32_t kb = 119;
inline constexpr std::uint32_t kc = 127;
inline constexpr std::uint32_t kbc = kb * kc;  // 15113

// Buckets partition the y range for sorting and matching.
inline constexpr std::uint32_t groups_per_bucket = 142096;
inline constexpr std::uint32_t bucket_count = 128;
inline constexpr std::uint64_t bucket_y_span = std::uint64_t{kbc} * groups_per_bucket;  // 2147496848
// Highest group index of a 38-bit y.
inline constexpr std::uint32_t last_group = static_cast<std::uint32_t>((y_limit - 1) / kbc);  // 18188176

// Batches handed to the CPU kernels hold this many lanes.
inline constexpr std::uint32_t kernel_lanes = 16;

static_assert(kbc == 15113);
static_assert(bucket_y_span == 2147496848ull);
static_assert(last_group == 18188176u);
static_assert((y_limit - 1) / bucket_y_span == bucket_count - 1);

}  // namespace pos
