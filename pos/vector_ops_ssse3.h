/*
 * Wraps SSSE3 intrinsics in the interface the kernel templates take, with four 32-bit lanes per V.
 * The byte shuffle used for whole-byte rotations and for bswap is what needs SSSE3. load_y and
 * store_y move four 64-bit y values to and from one vector of low words and one of high words. The
 * anonymous namespace gives each file that includes this header its own copy.
 */
#pragma once
// Four-lane vector operations (SSSE3) for the kernels in pos/kernel_rounds.h.
// Include only from files built with SSSE3 enabled.

#include <tmmintrin.h>

#include <cstdint>

#include "pos/pos_constants.h"

namespace pos {
namespace {

struct Ssse3Ops {
    using V = __m128i;
    static constexpr int width = 4;
    // Unaligned access, so p only needs four readable or writable values.
    static V load(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(std::uint32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
    static V zero() { return _mm_setzero_si128(); }
    static V add(V a, V b) { return _mm_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
    static V or_(V a, V b) { return _mm_or_si128(a, b); }
    template <int N> static V sll(V a) { return _mm_slli_epi32(a, N); }
    template <int N> static V srl(V a) { return _mm_srli_epi32(a, N); }
    // Rotations by whole bytes are byte shuffles, the others two shifts and an or.
    template <int N> static V rotr(V a) {
        if constexpr (N == 16)
            return _mm_shuffle_epi8(a, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
        else if constexpr (N == 8)
            return _mm_shuffle_epi8(a, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
        else if constexpr (N == 24)
            return _mm_shuffle_epi8(a, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
        else
            return _mm_or_si128(_mm_srli_epi32(a, N), _mm_slli_epi32(a, 32 - N));
    }
    // Reverses the bytes of each 32-bit lane in a single shuffle.
    static V bswap(V a) {
        return _mm_shuffle_epi8(a, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    }
    // Loads y[0..3]. The (2,0,2,0) pick takes the even 32-bit elements of a and then of b, which
    // on little-endian x86 are the low words, so lane i of both lo and hi comes from y[i].
    static void load_y(const YValue* y, V& lo, V& hi) {
        const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
        const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2)));
        lo = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        hi = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // Inverse of load_y: unpacklo pairs lanes 0 and 1 into y[0..1], and unpackhi pairs lanes 2 and
    // 3 into y[2..3], with the low word first.
    static void store_y(YValue* y, V lo, V hi) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_unpacklo_epi32(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2), _mm_unpackhi_epi32(lo, hi));
    }
};

}  // namespace
}  // namespace pos
