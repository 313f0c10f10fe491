// The AVX2 pair matchers: 16 lanes of 16 bits.
#include <immintrin.h>

#include "pos/kbc_match_vector.h"

namespace pos {
namespace {

struct Avx2Ops {
    using V = __m256i;

    static V set1(std::uint16_t x) { return _mm256_set1_epi16(static_cast<short>(x)); }
    // 0xffff in the lanes that match.
    static V test(const std::uint16_t* key, const std::uint16_t* c_neg, V b2, V cl) {
        const V d = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const V*>(key)), b2);
        const V c = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const V*>(c_neg)), cl);
        const V v = _mm256_add_epi16(_mm256_mullo_epi16(d, d), c);
        const V t = _mm256_and_si256(_mm256_add_epi16(v, _mm256_srli_epi16(v, 7)), _mm256_set1_epi16(127));
        return _mm256_cmpeq_epi16(t, _mm256_set1_epi16(127));
    }
    static std::uint32_t hits(const std::uint16_t* key, const std::uint16_t* c_neg, V b2, V cl) {
        // The pack interleaves 128-bit halves; the permutation restores lane order.
        const V packed = _mm256_packs_epi16(test(key, c_neg, b2, cl), test(key + 16, c_neg + 16, b2, cl));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(packed, 0xd8)));
    }
};

}  // namespace

POS_DEFINE_VECTOR_MATCHERS(avx2, Avx2Ops)

}  // namespace pos
