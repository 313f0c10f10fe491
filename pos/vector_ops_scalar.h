/*
 * Gives the kernels the same static interface as the vector types but with a single 32-bit lane,
 * so the same kernel templates can run without SIMD. Each y is split into its low and high 32-bit
 * words.
 */
#pragma once
// One-lane "vector" operations for the baseline variants of the kernels in
// pos/kernel_rounds.h.

#include <cstdint>

#include "pos/pos_constants.h"

namespace pos {
namespace {

struct ScalarOps {
    using V = std::uint32_t;
    static constexpr int width = 1;
    static V load(const std::uint32_t* p) { return *p; }
    static void store(std::uint32_t* p, V v) { *p = v; }
    static V set1(std::uint32_t x) { return x; }
    static V zero() { return 0; }
    static V add(V a, V b) { return a + b; }
    static V xor_(V a, V b) { return a ^ b; }
    static V or_(V a, V b) { return a | b; }
    template <int N> static V sll(V a) { return a << N; }
    template <int N> static V srl(V a) { return a >> N; }
    // N must lie in 1..31: with N = 0 the left shift would be by 32, which is undefined for a
    // 32-bit value.
    template <int N> static V rotr(V a) { return (a >> N) | (a << (32 - N)); }
    static V bswap(V a) { return __builtin_bswap32(a); }
    static void load_y(const YValue* y, V& lo, V& hi) {
        lo = static_cast<std::uint32_t>(*y);
        hi = static_cast<std::uint32_t>(*y >> 32);
    }
    static void store_y(YValue* y, V lo, V hi) { *y = (YValue{hi} << 32) | lo; }
};

}  // namespace
}  // namespace pos
