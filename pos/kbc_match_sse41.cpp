// The SSE4.1 pair matchers: 8 lanes of 16 bits.
#include <immintrin.h>

#include "pos/kbc_match_vector.h"

namespace pos {
namespace {

struct Sse41Ops {
    using V = __m128i;

    static V set1(std::uint16_t x) { return _mm_set1_epi16(static_cast<short>(x)); }
    // 0xffff in the lanes that match.
    static V test(const std::uint16_t* key, const std::uint16_t* c_neg, V b2, V cl) {
        const V d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(key)), b2);
        const V c = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(c_neg)), cl);
        const V v = _mm_add_epi16(_mm_mullo_epi16(d, d), c);
        // A lane matches when the low 7 bits of v + (v >> 7) are all ones, as in the wider
        // variants.
        const V t = _mm_and_si128(_mm_add_epi16(v, _mm_srli_epi16(v, 7)), _mm_set1_epi16(127));
        return _mm_cmpeq_epi16(t, _mm_set1_epi16(127));
    }
    // Four 8-lane tests cover the 32 candidates; the saturating pack turns each 0xffff or 0 word
    // into a 0xff or 0 byte in order, so the low mask holds candidates 0..15 and the high one
    // 16..31.
    static std::uint32_t hits(const std::uint16_t* key, const std::uint16_t* c_neg, V b2, V cl) {
        const V low = _mm_packs_epi16(test(key, c_neg, b2, cl), test(key + 8, c_neg + 8, b2, cl));
        const V high = _mm_packs_epi16(test(key + 16, c_neg + 16, b2, cl), test(key + 24, c_neg + 24, b2, cl));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
               (static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16);
    }
};

}  // namespace

// Defines the SSE4.1 even and odd matchers.
POS_DEFINE_VECTOR_MATCHERS(sse41, Sse41Ops)

}  // namespace pos
