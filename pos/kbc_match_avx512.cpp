// The AVX-512BW pair matchers: 32 lanes of 16 bits.
#include <immintrin.h>

#include "pos/kbc_match_vector.h"

namespace pos {
namespace {

struct Avx512Ops {
    using V = __m512i;

    static V set1(std::uint16_t x) { return _mm512_set1_epi16(static_cast<short>(x)); }
    // All 32 candidates fit in one register, so the compare mask already has bit l for candidate l
    // and needs no pack or lane permutation.
    static std::uint32_t hits(const std::uint16_t* key, const std::uint16_t* c_neg, V b2, V cl) {
        // d = 2 (b_R - b_L) + parity, computed in wrapping 16-bit lanes.
        const V d = _mm512_sub_epi16(_mm512_loadu_si512(key), b2);
        const V c = _mm512_add_epi16(_mm512_loadu_si512(c_neg), cl);
        const V v = _mm512_add_epi16(_mm512_mullo_epi16(d, d), c);
        const V t = _mm512_and_si512(_mm512_add_epi16(v, _mm512_srli_epi16(v, 7)), _mm512_set1_epi16(127));
        return _mm512_cmpeq_epi16_mask(t, _mm512_set1_epi16(127));
    }
};

}  // namespace

POS_DEFINE_VECTOR_MATCHERS(avx512, Avx512Ops)

}  // namespace pos
