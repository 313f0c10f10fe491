// The AVX-512BW pair matchers: 32 lanes of 16 bits.
#include <immintrin.h>

#include "pos/kbc_match_vector.h"

namespace pos {
namespace {

struct Avx512Ops {
    using V = __m512i;
    static constexpr std::uint32_t lanes = 32;
    static constexpr unsigned lane_shift = 0;

    static V set1(std::uint16_t x) { return _mm512_set1_epi16(static_cast<short>(x)); }
    static std::uint32_t first_lanes(std::uint32_t n) { return (1u << n) - 1; }
    static std::uint32_t hits(const std::uint16_t* key, const std::uint16_t* c_neg, V b2, V cl) {
        const V d = _mm512_sub_epi16(_mm512_loadu_si512(key), b2);
        const V c = _mm512_add_epi16(_mm512_loadu_si512(c_neg), cl);
        const V v = _mm512_add_epi16(_mm512_mullo_epi16(d, d), c);
        const V t = _mm512_and_si512(_mm512_add_epi16(v, _mm512_srli_epi16(v, 7)), _mm512_set1_epi16(127));
        return _mm512_cmpeq_epi16_mask(t, _mm512_set1_epi16(127));
    }
};

}  // namespace

std::uint64_t match_pairs_even_avx512(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                                      std::uint64_t right_count, std::uint64_t stride, MatchPair* out,
                                      std::uint64_t capacity) {
    return match_pairs_vector<Avx512Ops, 0>(left, left_count, right, right_count, stride, out, capacity);
}

std::uint64_t match_pairs_odd_avx512(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                                     std::uint64_t right_count, std::uint64_t stride, MatchPair* out,
                                     std::uint64_t capacity) {
    return match_pairs_vector<Avx512Ops, 1>(left, left_count, right, right_count, stride, out, capacity);
}

}  // namespace pos
