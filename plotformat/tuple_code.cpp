/*
 * Converts between packed tuple codes and their parts: four-element subsets in the combinatorial
 * number system, four-element multisets and pairs, combined per level by mixed-radix arithmetic.
 * Decoding finds each digit by binary search in binomial tables built at startup and subtracts
 * that table value, highest term first; encoding adds the same table values back. Out-of-range
 * codes and unknown levels throw the same runtime error.
 */
#include "plotformat/tuple_code.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "runtime/startup_tables.h"

namespace plotformat {

namespace {

// Rows of the binomial tables: C(n + 1, 2), C(n + 2, 3), C(n + 3, 4).
constexpr int pairs_row = 0;
constexpr int triples_row = 1;
constexpr int quads_row = 2;

constexpr uint32_t subset4_code_limit = 2829877120u;  // C(512, 4)

[[noreturn]] void throw_out_of_range() { throw std::runtime_error("33AE9E90"); }

// Number of the first `count` table entries that are <= n (at least 1, since
// every table starts with 0).
template <class T>
uint32_t upper_bound_count(const T* table, uint32_t count, uint64_t n) {
    // upper_bound finds the first entry greater than n, so this count minus one indexes the
    // largest entry not above n.
    return static_cast<uint32_t>(std::upper_bound(table, table + count, n) - table);
}

void split_subset4(uint64_t code, uint32_t& y0, uint32_t& y1, uint32_t& y2, uint32_t& y3) {
    uint32_t v[4];
    // The code is bounded by C(512, 4) before it is narrowed to the 32 bits decode_subset4 takes.
    if (code >= subset4_code_limit) throw_out_of_range();
    decode_subset4(static_cast<uint32_t>(code), v);
    y0 = v[0];
    y1 = v[1];
    y2 = v[2];
    y3 = v[3];
}

}  // namespace

uint32_t subset4_radix(int level_byte) {
    switch (level_byte) {
        case 11: return 2829877120u;  // C(512, 4)
        case 12: return 174792640u;   // C(256, 4)
        case 13: return 10668000u;    // C(128, 4)
        case 14: return 635376u;      // C(64, 4)
        default: return 0;
    }
}

uint32_t tuple_code_bits(int level_byte) {
    switch (level_byte) {
        case 9: return 52;
        case 10: return 38;
        case 11: return 63;
        case 12: return 55;
        case 13: return 47;
        case 14: return 39;
        default: return 0;
    }
}

// Greedy decoding: the largest quads-row entry not above n sets the top element to i + 2 and is
// subtracted, then the triples and pairs rows give the next two and the remainder is the lowest.
// The offsets i + 2, i + 1 and i mirror the indices y0 - 3, y1 - 2 and y2 - 1 in subset4_code.
void decode_subset4(uint32_t code, uint32_t out[4]) {
    const auto& t = binomial_tables_u32;
    uint64_t n = code;
    uint32_t i = upper_bound_count(t[quads_row].data(), 512, n);
    // An i above 509 would put the top element past 511.
    if (i > 509) throw_out_of_range();
    out[0] = i + 2;
    n -= t[quads_row][i - 1];
    i = upper_bound_count(t[triples_row].data(), 512, n);
    out[1] = i + 1;
    n -= t[triples_row][i - 1];
    i = upper_bound_count(t[pairs_row].data(), 512, n);
    out[2] = i;
    out[3] = static_cast<uint32_t>(n - t[pairs_row][i - 1]);
}

// The same greedy steps over the 65536-column 64-bit tables, but every digit is i - 1 with no
// per-row offset.
void decode_multiset4(uint64_t code, uint32_t out[4]) {
    if (code >= multiset4_code_limit) throw_out_of_range();
    const auto& u = binomial_tables_u64;
    uint64_t n = code;
    uint32_t i = upper_bound_count(u[quads_row].data(), 65536, n);
    out[0] = i - 1;
    n -= u[quads_row][i - 1];
    i = upper_bound_count(u[triples_row].data(), 65536, n);
    out[1] = i - 1;
    n -= u[triples_row][i - 1];
    i = upper_bound_count(u[pairs_row].data(), 65536, n);
    out[2] = i - 1;
    out[3] = static_cast<uint32_t>(n - u[pairs_row][i - 1]);
}

// Inverts pair_code, C(y0, 2) + y1. E.g. code 10: the root of 20 gives s = 4, t = C(4, 2) = 6, r =
// 4 is not below 4, so y0 = 5, y1 = 0. Code 7: s = 3, t = 3, r = 4, so y0 = 4, y1 = 1.
void decode_pair(uint32_t code, uint32_t& y0, uint32_t& y1) {
    // The single-precision root is y0 or y0 - 1 for every code below
    // C(1024, 2); the remainder decides which.
    float doubled = static_cast<float>(code);
    doubled += doubled;
    const uint32_t s = static_cast<uint32_t>(std::sqrt(doubled));
    // s(s - 1)/2 without an odd division: halving whichever of s and s - 1 is even yields the
    // larger product, and the max picks it.
    const uint32_t t = s == 0 ? 0 : std::max((s >> 1) * (s - 1), ((s - 1) >> 1) * s);
    const uint32_t r = code - t;
    if (r < s) {
        y0 = s;
        y1 = r;
    } else {
        y0 = s + 1;
        y1 = r - s;
    }
}

void decode_tuple_code(uint64_t code, int level_byte, uint8_t subset_bytes[8], uint16_t words[8]) {
    uint32_t a, b;
    switch (level_byte) {
        case 9: {
            // Digits from lowest to highest: s1, p1, s2, then p2.
            const uint64_t s1 = code % subset4_radix_level9;
            const uint64_t p1 = (code / subset4_radix_level9) % pair_radix_level9;
            const uint64_t s2 = (code / (uint64_t{subset4_radix_level9} * pair_radix_level9)) % subset4_radix_level9;
            const uint64_t p2 = code / (uint64_t{subset4_radix_level9} * pair_radix_level9 * subset4_radix_level9);
            // The top digit has no modulus, so a code beyond the full range shows up as p2
            // reaching its radix.
            if (p2 >= pair_radix_level9) throw_out_of_range();
            uint32_t v[4];
            decode_subset4(static_cast<uint32_t>(s1), v);
            for (int i = 0; i < 4; ++i) subset_bytes[i] = static_cast<uint8_t>(v[i]);
            decode_subset4(static_cast<uint32_t>(s2), v);
            for (int i = 0; i < 4; ++i) subset_bytes[4 + i] = static_cast<uint8_t>(v[i]);
            decode_pair(static_cast<uint32_t>(p1), a, b);
            words[0] = static_cast<uint16_t>(a);
            words[1] = static_cast<uint16_t>(b);
            decode_pair(static_cast<uint32_t>(p2), a, b);
            words[2] = static_cast<uint16_t>(a);
            words[3] = static_cast<uint16_t>(b);
            return;
        }
        case 10: {
            const uint64_t p2 = code / pair_radix_level10;
            if (p2 >= pair_radix_level10) throw_out_of_range();
            decode_pair(static_cast<uint32_t>(code % pair_radix_level10), a, b);
            words[0] = static_cast<uint16_t>(a);
            words[1] = static_cast<uint16_t>(b);
            decode_pair(static_cast<uint32_t>(p2), a, b);
            words[2] = static_cast<uint16_t>(a);
            words[3] = static_cast<uint16_t>(b);
            return;
        }
        case 11:
        case 12:
        case 13:
        case 14: {
            const uint64_t radix = subset4_radix(level_byte);
            const uint64_t s2 = code / radix;
            if (s2 >= radix) throw_out_of_range();
            uint32_t y[4];
            split_subset4(code % radix, y[0], y[1], y[2], y[3]);
            for (int i = 0; i < 4; ++i) words[i] = static_cast<uint16_t>(y[i]);
            split_subset4(s2, y[0], y[1], y[2], y[3]);
            for (int i = 0; i < 4; ++i) words[4 + i] = static_cast<uint16_t>(y[i]);
            return;
        }
        default:
            throw_out_of_range();
    }
}

uint64_t subset4_code(uint32_t y0, uint32_t y1, uint32_t y2, uint32_t y3) {
    const auto& u = binomial_tables_u64;
    // The table indices require y0 >= 3, y1 >= 2 and y2 >= 1.
    return u[quads_row][y0 - 3] + u[triples_row][y1 - 2] + u[pairs_row][y2 - 1] + y3;
}

uint64_t pair_code(uint32_t y0, uint32_t y1) {
    // E.g. (5, 0) gives 10, and (4, 1) gives 7.
    return uint64_t{y0} * (y0 - 1) / 2 + y1;
}

uint64_t encode_tuple_code(int level_byte, const uint8_t subset_bytes[8], const uint16_t words[8]) {
    const uint8_t* s = subset_bytes;
    const uint16_t* w = words;
    switch (level_byte) {
        case 9: {
            const uint64_t s1 = subset4_code(s[0], s[1], s[2], s[3]);
            const uint64_t s2 = subset4_code(s[4], s[5], s[6], s[7]);
            const uint64_t p1 = pair_code(w[0], w[1]);
            const uint64_t p2 = pair_code(w[2], w[3]);
            // The same mixed radix decode_tuple_code unpacks, with s1 lowest and p2 highest.
            return ((p2 * subset4_radix_level9 + s2) * pair_radix_level9 + p1) * subset4_radix_level9 + s1;
        }
        case 10:
            return pair_code(w[2], w[3]) * pair_radix_level10 + pair_code(w[0], w[1]);
        case 11:
        case 12:
        case 13:
        case 14:
            return subset4_code(w[4], w[5], w[6], w[7]) * subset4_radix(level_byte) +
                   subset4_code(w[0], w[1], w[2], w[3]);
        default:
            throw_out_of_range();
    }
}

// Sorts, pushes each value above its lower neighbour, clamps the top to 15, then pulls each lower
// value below its upper neighbour, writing them in descending order. E.g. {3, 3, 3, 3} gives 6, 5,
// 4, 3, and {15, 15, 15, 15} gives 15, 14, 13, 12.
void make_subset4_of16(uint32_t values[4]) {
    uint32_t z[4] = {values[0], values[1], values[2], values[3]};
    std::sort(z, z + 4);
    uint32_t w0 = z[0];
    uint32_t w1 = std::max(z[1], w0 + 1);
    uint32_t w2 = std::max(z[2], w1 + 1);
    uint32_t w3 = std::max(z[3], w2 + 1);
    if (w3 > 15) {
        w3 = 15;
        w2 = std::min(w2, 14u);
    }
    w1 = std::min(w1, w2 - 1);
    w0 = std::min(w0, w1 - 1);
    values[0] = w3;
    values[1] = w2;
    values[2] = w1;
    values[3] = w0;
}

}  // namespace plotformat
