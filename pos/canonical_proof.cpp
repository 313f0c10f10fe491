#include "pos/canonical_proof.h"

#include <cstring>

namespace pos {

namespace {

inline std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Sorts `pairs` pairs of x values into words; pair i is read before word i is
// written, so the output may overlay the input.
template <unsigned pairs>
inline void sort_pairs(const std::uint8_t* in, std::uint64_t* out) {
    for (unsigned i = 0; i < pairs; ++i) {
        const std::uint64_t a = read_be32(in + 8 * i);
        const std::uint64_t b = read_be32(in + 8 * i + 4);
        const std::uint64_t word = a > b ? (a << 32) | b : (b << 32) | a;
        std::memcpy(reinterpret_cast<std::uint8_t*>(out) + 8 * i, &word, sizeof word);
    }
}

// True when block b (length words) is lower than block a, comparing from the
// last word back.
template <unsigned length>
inline bool lower(const std::uint64_t* b, const std::uint64_t* a) {
    for (unsigned w = length; w-- > 0;) {
        if (b[w] != a[w]) return b[w] < a[w];
    }
    return false;
}

template <unsigned length>
inline void order_blocks(std::uint64_t* a) {
    std::uint64_t* const b = a + length;
    if (!lower<length>(b, a)) return;
    for (unsigned w = 0; w < length; ++w) {
        const std::uint64_t t = a[w];
        a[w] = b[w];
        b[w] = t;
    }
}

// Orders every pair of sibling blocks of `length` words among `words` words.
template <unsigned words, unsigned length>
inline void order_level(std::uint64_t* out) {
    for (unsigned j = 0; j < words; j += 2 * length) order_blocks<length>(out + j);
}

}  // namespace

void order_subtree_pair(std::uint64_t* a, std::uint64_t* b) {
    if (a[1] > b[1] || (a[1] == b[1] && a[0] > b[0])) {
        const std::uint64_t a0 = a[0], a1 = a[1];
        a[0] = b[0];
        a[1] = b[1];
        b[0] = a0;
        b[1] = a1;
    }
}

void canonicalize_proof64(const std::uint8_t* proof, std::uint64_t* out) {
    sort_pairs<32>(proof, out);
    order_level<32, 1>(out);
    for (unsigned j = 0; j < 32; j += 4) order_subtree_pair(out + j, out + j + 2);
    order_level<32, 4>(out);
    order_level<32, 8>(out);
    order_level<32, 16>(out);
}

void canonicalize_proof8(const std::uint8_t* part, std::uint64_t* out) {
    sort_pairs<4>(part, out);
    order_level<4, 1>(out);
    order_subtree_pair(out, out + 2);
}

}  // namespace pos
