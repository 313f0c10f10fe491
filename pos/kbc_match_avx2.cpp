// The AVX2 pair matchers: 16 lanes of 16 bits.
#include <immintrin.h>

#include "pos/kbc_match_vector.h"

namespace pos {
namespace {

struct Avx2Ops {
    using V = __m256i;
    static constexpr std::uint32_t lanes = 16;
    static constexpr unsigned lane_shift = 1;

    static V set1(std::uint16_t x) { return _mm256_set1_epi16(static_cast<short>(x)); }
    static std::uint32_t first_lanes(std::uint32_t n) { return (1u << (2 * n)) - 1; }
    static std::uint32_t hits(const std::uint16_t* key, const std::uint16_t* c_neg, V b2, V cl) {
        const V d = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const V*>(key)), b2);
        const V c = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const V*>(c_neg)), cl);
        const V v = _mm256_add_epi16(_mm256_mullo_epi16(d, d), c);
        const V t = _mm256_and_si256(_mm256_add_epi16(v, _mm256_srli_epi16(v, 7)), _mm256_set1_epi16(127));
        const V hit = _mm256_cmpeq_epi16(t, _mm256_set1_epi16(127));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)) & 0x55555555u;
    }
};

}  // namespace

std::uint64_t match_pairs_even_avx2(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                                     std::uint64_t right_count, std::uint64_t stride, MatchPair* out,
                                     std::uint64_t capacity) {
    return match_pairs_vector<Avx2Ops, 0>(left, left_count, right, right_count, stride, out, capacity);
}

std::uint64_t match_pairs_odd_avx2(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                                    std::uint64_t right_count, std::uint64_t stride, MatchPair* out,
                                    std::uint64_t capacity) {
    return match_pairs_vector<Avx2Ops, 1>(left, left_count, right, right_count, stride, out, capacity);
}

}  // namespace pos
