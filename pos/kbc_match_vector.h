#pragma once
// The vector pair matcher, written once over a small set of vector operations
// and instantiated by each instruction-set file with its own. Everything here
// has internal linkage, so no copy built with wider instructions can stand in
// for another; it uses no library templates for the same reason.
//
// The right group is sorted by b with a counting sort (119 bins); for a left
// entry the candidates are the right entries of the 64 bins b_L .. b_L + 63
// (wrapping through copies of the low bins), in that order of distance m and
// by ascending right index within a bin. Each vector of candidates is tested
// with 16-bit arithmetic: d = 2m + p, V = d^2 + c_L + (127 - c_R) matches when
// V is a multiple of 127.

#include <cstdint>
#include <cstring>

#include "pos/kbc_match.h"

namespace pos {
namespace {

struct VectorMatchLimits {
    static constexpr std::uint32_t group = static_cast<std::uint32_t>(match_group_limit);
    // Candidates tested at once; the last chunk of a range may read past it.
    static constexpr std::uint32_t chunk = 32;
    // Sorted right entries plus the wrapped copies of bins 0..62, plus one chunk.
    static constexpr std::uint32_t sorted = 2 * group + chunk;
};

inline std::uint32_t read_offset(const std::uint8_t* record) {
    std::uint16_t word;
    std::memcpy(&word, record, sizeof word);
    return word & PackedY::offset_mask;
}

// b = o / 127 for o below 16383, as the vector code would compute it.
inline std::uint32_t div_kc(std::uint32_t o) { return (o + (o >> 7) + 1) >> 7; }

// Candidates are tested 32 at a time. Ops provides `V`, `set1(uint16_t)` and
// `hits(key, c_neg, two_b_left, c_left)` -> bit l set when candidate l of the 32
// from `key` and `c_neg` matches.
template <class Ops, unsigned Parity>
std::uint64_t match_pairs_vector(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                                 std::uint64_t right_count, std::uint64_t stride, MatchPair* out,
                                 std::uint64_t capacity) {
    constexpr std::uint32_t limit = VectorMatchLimits::group;
    constexpr std::uint32_t chunk = VectorMatchLimits::chunk;
    const std::uint32_t hl = left_count < limit ? static_cast<std::uint32_t>(left_count) : limit;
    const std::uint32_t hr = right_count < limit ? static_cast<std::uint32_t>(right_count) : limit;

    alignas(64) std::uint16_t left_b2[limit];   // 2 * b_L
    alignas(64) std::uint16_t left_c[limit];    // c_L
    alignas(64) std::uint16_t right_b[limit];   // b_R, by right index
    alignas(64) std::uint16_t right_cn[limit];  // 127 - c_R, by right index

    std::uint32_t worst = 0;
    for (std::uint32_t i = 0; i < hl; ++i) {
        const std::uint32_t o = read_offset(left + i * stride);
        worst = o > worst ? o : worst;
        const std::uint32_t b = div_kc(o);
        left_b2[i] = static_cast<std::uint16_t>(2 * b);
        left_c[i] = static_cast<std::uint16_t>(o - kc * b);
    }
    for (std::uint32_t j = 0; j < hr; ++j) {
        const std::uint32_t o = read_offset(right + j * stride);
        worst = o > worst ? o : worst;
        const std::uint32_t b = div_kc(o);
        right_b[j] = static_cast<std::uint16_t>(b);
        right_cn[j] = static_cast<std::uint16_t>(kc - (o - kc * b));
    }
    if (worst >= kbc) throw_corrupt_match_input("CA57D318");
    if (hl == 0 || hr == 0 || capacity == 0) return 0;

    // Counting sort of the right group by b, stable in right index.
    std::uint16_t start[kb + 1];
    std::uint16_t fill[kb];
    for (std::uint32_t b = 0; b < kb; ++b) fill[b] = 0;
    for (std::uint32_t j = 0; j < hr; ++j) ++fill[right_b[j]];
    std::uint32_t sum = 0;
    for (std::uint32_t b = 0; b < kb; ++b) {
        start[b] = static_cast<std::uint16_t>(sum);
        sum += fill[b];
        fill[b] = start[b];
    }
    start[kb] = static_cast<std::uint16_t>(sum);

    alignas(64) std::uint16_t key[VectorMatchLimits::sorted];    // 2 * b_R + parity
    alignas(64) std::uint16_t c_neg[VectorMatchLimits::sorted];  // 127 - c_R
    alignas(64) std::uint16_t index[VectorMatchLimits::sorted];  // right index
    for (std::uint32_t j = 0; j < hr; ++j) {
        const std::uint32_t at = fill[right_b[j]]++;
        key[at] = static_cast<std::uint16_t>(2 * right_b[j] + Parity);
        c_neg[at] = right_cn[j];
        index[at] = static_cast<std::uint16_t>(j);
    }
    // Bins 0..62 again after the end, standing for b_R + 119.
    const std::uint32_t wrapped = start[63];
    for (std::uint32_t s = 0; s < wrapped; ++s) {
        key[hr + s] = static_cast<std::uint16_t>(key[s] + 2 * kb);
        c_neg[hr + s] = c_neg[s];
        index[hr + s] = index[s];
    }
    // Lanes read past a range are masked off; keep them defined all the same.
    for (std::uint32_t s = hr + wrapped; s < hr + wrapped + chunk; ++s) key[s] = c_neg[s] = index[s] = 0;

    std::uint64_t n = 0;
    for (std::uint32_t i = 0; i < hl; ++i) {
        const std::uint32_t b = left_b2[i] >> 1;
        const std::uint32_t first = start[b];
        const std::uint32_t end = b + 64 < kb ? start[b + 64] : hr + start[b + 64 - kb];
        const typename Ops::V b2 = Ops::set1(left_b2[i]);
        const typename Ops::V cl = Ops::set1(left_c[i]);
        const auto left_index = static_cast<std::uint16_t>(i);
        if (n + (end - first) < capacity) {
            // Every pair of this entry fits, with a slot to spare: the first hit
            // of a chunk is written without a branch (with no hit, a stray pair
            // lands in the spare slot and is overwritten or left past the count).
            for (std::uint32_t at = first; at < end; at += chunk) {
                const std::uint32_t rest = end - at < chunk ? end - at : chunk;
                std::uint32_t mask = Ops::hits(key + at, c_neg + at, b2, cl) &
                                     static_cast<std::uint32_t>((std::uint64_t{1} << rest) - 1);
                out[n] = MatchPair{left_index, index[at + __builtin_ctz(mask | 0x80000000u)]};
                n += mask != 0;
                mask &= mask - 1;
                while (mask != 0) {
                    out[n++] = MatchPair{left_index, index[at + __builtin_ctz(mask)]};
                    mask &= mask - 1;
                }
            }
        } else {
            for (std::uint32_t at = first; at < end; at += chunk) {
                const std::uint32_t rest = end - at < chunk ? end - at : chunk;
                std::uint32_t mask = Ops::hits(key + at, c_neg + at, b2, cl) &
                                     static_cast<std::uint32_t>((std::uint64_t{1} << rest) - 1);
                for (; mask != 0; mask &= mask - 1) {
                    if (n == capacity) return n;
                    out[n++] = MatchPair{left_index, index[at + __builtin_ctz(mask)]};
                }
            }
        }
    }
    return n;
}

}  // namespace
}  // namespace pos

// Defines match_pairs_even_<suffix> and match_pairs_odd_<suffix> over Ops.
#define POS_DEFINE_VECTOR_MATCHERS(suffix, Ops)                                                                \
    std::uint64_t match_pairs_even_##suffix(const std::uint8_t* left, std::uint64_t left_count,                \
                                            const std::uint8_t* right, std::uint64_t right_count,              \
                                            std::uint64_t stride, MatchPair* out, std::uint64_t capacity) {    \
        return match_pairs_vector<Ops, 0>(left, left_count, right, right_count, stride, out, capacity);       \
    }                                                                                                          \
    std::uint64_t match_pairs_odd_##suffix(const std::uint8_t* left, std::uint64_t left_count,                 \
                                           const std::uint8_t* right, std::uint64_t right_count,               \
                                           std::uint64_t stride, MatchPair* out, std::uint64_t capacity) {     \
        return match_pairs_vector<Ops, 1>(left, left_count, right, right_count, stride, out, capacity);       \
    }
