#pragma once
// Sixteen-lane vector operations (AVX-512) for the kernels in
// pos/kernel_rounds.h. Include only from files built with AVX-512 enabled.
// Everything but bswap needs AVX-512F alone; bswap needs AVX-512BW and is used
// only by the f-function kernels, which are chosen on AVX-512BW.

#include <immintrin.h>

#include <cstdint>

#include "pos/pos_constants.h"

namespace pos {
namespace {

struct Avx512Ops {
    using V = __m512i;
    static constexpr int width = 16;
    static V load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
    static void store(std::uint32_t* p, V v) { _mm512_storeu_si512(p, v); }
    static V set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static V zero() { return _mm512_setzero_si512(); }
    static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
    static V or_(V a, V b) { return _mm512_or_si512(a, b); }
    // Shifts through vector arithmetic and the rotate in its full-mask form: the
    // plain intrinsics draw GCC's false "uninitialized" warning, and these
    // compile to the same single instructions.
    template <int N> static V sll(V a) { return reinterpret_cast<V>(reinterpret_cast<__v16su>(a) << N); }
    template <int N> static V srl(V a) { return reinterpret_cast<V>(reinterpret_cast<__v16su>(a) >> N); }
    template <int N> static V rotr(V a) { return _mm512_maskz_ror_epi32(0xffff, a, N); }
    static V bswap(V a) {
        const V mask = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
        return _mm512_shuffle_epi8(a, mask);
    }
    static void load_y(const YValue* y, V& lo, V& hi) {
        const V a = _mm512_loadu_si512(y);
        const V b = _mm512_loadu_si512(y + 8);
        const V even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const V odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        lo = _mm512_permutex2var_epi32(a, even, b);
        hi = _mm512_permutex2var_epi32(a, odd, b);
    }
    static void store_y(YValue* y, V lo, V hi) {
        const V first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const V second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        _mm512_storeu_si512(y, _mm512_permutex2var_epi32(lo, first, hi));
        _mm512_storeu_si512(y + 8, _mm512_permutex2var_epi32(lo, second, hi));
    }
};

}  // namespace
}  // namespace pos
