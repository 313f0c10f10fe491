/*
 * Wraps AVX2 intrinsics in the static interface the kernel templates take, with eight 32-bit lanes
 * per V. load_y and store_y convert between eight 64-bit y values in memory and two vectors, one
 * of their low 32-bit halves and one of their high halves, so that kernels can work on y values in
 * 32-bit lanes. The anonymous namespace gives each file that includes this header its own copy.
 */
#pragma once
// Eight-lane vector operations (AVX2) for the kernels in pos/kernel_rounds.h.
// Include only from files built with AVX2 enabled.

#include <immintrin.h>

#include <cstdint>

#include "pos/pos_constants.h"

namespace pos {
namespace {

struct Avx2Ops {
    using V = __m256i;
    static constexpr int width = 8;
    // Unaligned load and store of eight 32-bit values, so p needs no 32-byte alignment.
    static V load(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(std::uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static V zero() { return _mm256_setzero_si256(); }
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    template <int N> static V sll(V a) { return _mm256_slli_epi32(a, N); }
    template <int N> static V srl(V a) { return _mm256_srli_epi32(a, N); }
    // A rotation by 8, 16 or 24 moves whole bytes and so takes one byte shuffle; any other N takes
    // two shifts and an or.
    template <int N> static V rotr(V a) {
        if constexpr (N == 16)
            return _mm256_shuffle_epi8(a, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                           2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
        else if constexpr (N == 8)
            return _mm256_shuffle_epi8(a, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                                           1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
        else if constexpr (N == 24)
            return _mm256_shuffle_epi8(a, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                                           3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
        else
            return _mm256_or_si256(_mm256_srli_epi32(a, N), _mm256_slli_epi32(a, 32 - N));
    }
    // Reverses the bytes of each 32-bit lane in one shuffle. _mm256_shuffle_epi8 selects only
    // within each 128-bit half, which is why the mask is given for both halves.
    static V bswap(V a) {
        return _mm256_shuffle_epi8(a, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                                       3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    }
    // Reads y[0..7] without any alignment need; lo gets the low 32 bits of each value and hi the
    // high 32 bits, with lane i coming from y[i].
    static void load_y(const YValue* y, V& lo, V& hi) {
        const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)));
        const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 4)));
        // Per 128-bit half: slots 0,1,4,5 | 2,3,6,7; the permute restores 0..7.
        lo = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                      _MM_SHUFFLE(3, 1, 2, 0));
        // On little-endian x86 the odd 32-bit elements are the high words of the 64-bit values.
        hi = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                                      _MM_SHUFFLE(3, 1, 2, 0));
    }
    // Inverse of load_y: interleaves lo and hi back into eight 64-bit values at y[0..7], with the
    // word from lo as the low half.
    static void store_y(YValue* y, V lo, V hi) {
        const V a = _mm256_unpacklo_epi32(lo, hi);  // slots 0,1 | 4,5
        const V b = _mm256_unpackhi_epi32(lo, hi);  // slots 2,3 | 6,7
        // Selector 0x20 joins the low 128-bit halves of a and b, which are slots 0..3, and 0x31
        // joins their high halves, which are slots 4..7.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 4), _mm256_permute2x128_si256(a, b, 0x31));
    }
};

}  // namespace
}  // namespace pos
