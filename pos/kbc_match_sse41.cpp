// The SSE4.1 pair matchers: 8 lanes of 16 bits.
#include <immintrin.h>

#include "pos/kbc_match_vector.h"

namespace pos {
namespace {

struct Sse41Ops {
    using V = __m128i;
    static constexpr std::uint32_t lanes = 8;
    static constexpr unsigned lane_shift = 1;

    static V set1(std::uint16_t x) { return _mm_set1_epi16(static_cast<short>(x)); }
    static std::uint32_t first_lanes(std::uint32_t n) { return (1u << (2 * n)) - 1; }
    static std::uint32_t hits(const std::uint16_t* key, const std::uint16_t* c_neg, V b2, V cl) {
        const V d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(key)), b2);
        const V c = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(c_neg)), cl);
        const V v = _mm_add_epi16(_mm_mullo_epi16(d, d), c);
        const V t = _mm_and_si128(_mm_add_epi16(v, _mm_srli_epi16(v, 7)), _mm_set1_epi16(127));
        const V hit = _mm_cmpeq_epi16(t, _mm_set1_epi16(127));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(hit)) & 0x5555u;
    }
};

}  // namespace

std::uint64_t match_pairs_even_sse41(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                                     std::uint64_t right_count, std::uint64_t stride, MatchPair* out,
                                     std::uint64_t capacity) {
    return match_pairs_vector<Sse41Ops, 0>(left, left_count, right, right_count, stride, out, capacity);
}

std::uint64_t match_pairs_odd_sse41(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                                    std::uint64_t right_count, std::uint64_t stride, MatchPair* out,
                                    std::uint64_t capacity) {
    return match_pairs_vector<Sse41Ops, 1>(left, left_count, right, right_count, stride, out, capacity);
}

}  // namespace pos
