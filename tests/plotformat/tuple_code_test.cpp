/*
 * Checks the plotformat number codes against an independent enumeration. Pair and four-subset
 * codes rank tuples in colexicographic order, and multiset codes shift a non-increasing tuple into
 * a strict subset. Level tuple codes pack value groups, and at level 9 two four-subsets of 16,
 * into one integer of tuple_code_bits(level) bits. Each test either walks every tuple in order
 * while counting codes, or round-trips random tuples, and expects the fixed error text for codes
 * past the valid range. The choose helper rebuilds binomials so expected codes do not rest on the
 * tables under test.
 */
#include "plotformat/tuple_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

using namespace plotformat;

namespace {

// Returns the message of a std::runtime_error thrown by f, or "no error" when f returns normally,
// so a missing throw shows up as a string mismatch; other exception types propagate to the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// C(n, r) by the product formula, independent of the start-up tables.
uint64_t choose(uint64_t n, uint64_t r) {
    if (n < r) return 0;
    // The 128-bit accumulator keeps c * (n - i) from overflowing before the division; each
    // division is exact because c holds C(n, i) at that point, so choose(5, 2) runs 1 * 5 / 1 = 5,
    // then 5 * 4 / 2 = 10.
    unsigned __int128 c = 1;
    for (uint64_t i = 0; i < r; ++i) c = c * (n - i) / (i + 1);
    return static_cast<uint64_t>(c);
}

TEST(TupleCode, EveryPairCodeSplitsIntoItsPair) {
    // Pairs in colexicographic order have the codes 0, 1, 2, ...
    uint32_t code = 0;
    // The order runs (1,0)=0, (2,0)=1, (2,1)=2, (3,0)=3, so a pair's code is C(y0, 2) + y1;
    // stopping at y0 = 1023 leaves code = C(1024, 2) = 523776, the radix checked below.
    for (uint32_t y0 = 1; y0 < 1024; ++y0) {
        for (uint32_t y1 = 0; y1 < y0; ++y1, ++code) {
            uint32_t a, b;
            decode_pair(code, a, b);
            ASSERT_EQ(a, y0) << code;
            ASSERT_EQ(b, y1) << code;
            ASSERT_EQ(pair_code(y0, y1), code);
        }
    }
    EXPECT_EQ(code, pair_radix_level10);
}

TEST(TupleCode, EveryFourSubsetOf64MatchesTheEnumeration) {
    uint32_t code = 0;
    uint32_t out[4];
    // Strictly decreasing four-tuples below 64 in colexicographic order have code C(y0,4) +
    // C(y1,3) + C(y2,2) + y3; the final count C(64, 4) = 635376 must equal the level 14 radix.
    for (uint32_t y0 = 3; y0 < 64; ++y0)
        for (uint32_t y1 = 2; y1 < y0; ++y1)
            for (uint32_t y2 = 1; y2 < y1; ++y2)
                for (uint32_t y3 = 0; y3 < y2; ++y3, ++code) {
                    decode_subset4(code, out);
                    ASSERT_TRUE(out[0] == y0 && out[1] == y1 && out[2] == y2 && out[3] == y3) << code;
                    ASSERT_EQ(subset4_code(y0, y1, y2, y3), code);
                }
    EXPECT_EQ(code, subset4_radix(14));
}

TEST(TupleCode, SubsetAndMultisetBoundaries) {
    uint32_t out[4];
    const struct {
        uint32_t code;
        uint32_t y[4];
    } subsets[] = {
        {0, {3, 2, 1, 0}},
        {1819, {15, 14, 13, 12}},
        {static_cast<uint32_t>(choose(512, 4) - 1), {511, 510, 509, 508}},
        {static_cast<uint32_t>(choose(300, 4) + choose(200, 3) + choose(100, 2) + 7), {300, 200, 100, 7}},
    };
    // Worked boundary: {15, 14, 13, 12} is 1365 + 364 + 78 + 12 = 1819, and {511, 510, 509, 508}
    // is the last code below C(512, 4), which is why C(512, 4) itself must throw.
    for (const auto& s : subsets) {
        decode_subset4(s.code, out);
        EXPECT_TRUE(out[0] == s.y[0] && out[1] == s.y[1] && out[2] == s.y[2] && out[3] == s.y[3]) << s.code;
    }
    EXPECT_EQ(error_of([&] { decode_subset4(static_cast<uint32_t>(choose(512, 4)), out); }), "33AE9E90");

    decode_multiset4(0, out);
    EXPECT_TRUE(out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 0);
    // Code 1 is the subset {4, 2, 1, 0}, since C(4,4) = 1, which shifts back to the multiset {1,
    // 0, 0, 0}.
    decode_multiset4(1, out);
    EXPECT_TRUE(out[0] == 1 && out[1] == 0 && out[2] == 0 && out[3] == 0);
    // Parts up to 65535 make the largest shifted element 65538, so there are C(65539, 4) codes and
    // the last one is four times 65535.
    EXPECT_EQ(multiset4_code_limit, choose(65539, 4));
    decode_multiset4(multiset4_code_limit - 1, out);
    EXPECT_TRUE(out[0] == 65535 && out[1] == 65535 && out[2] == 65535 && out[3] == 65535);
    // A multiset x0 >= x1 >= x2 >= x3 is the subset x0 + 3, x1 + 2, x2 + 1, x3.
    const uint64_t code = choose(40003, 4) + choose(40002, 3) + choose(12, 2) + 10;
    decode_multiset4(code, out);
    EXPECT_TRUE(out[0] == 40000 && out[1] == 40000 && out[2] == 11 && out[3] == 10);
    EXPECT_EQ(error_of([&] { decode_multiset4(multiset4_code_limit, out); }), "33AE9E90");
}

TEST(TupleCode, LevelCodesRoundTripAndRejectPartsOutOfRange) {
    std::mt19937_64 rng(9);
    for (int level = 9; level <= 14; ++level) {
        SCOPED_TRACE(level);
        const uint32_t bits = tuple_code_bits(level);
        for (int i = 0; i < 2000; ++i) {
            uint8_t sb[8] = {};
            uint16_t w[8] = {};
            if (level == 9) {
                for (int h = 0; h < 2; ++h) {
                    uint32_t v[4];
                    for (uint32_t& x : v) x = static_cast<uint32_t>(rng() % 16);
                    make_subset4_of16(v);
                    for (int j = 0; j < 4; ++j) sb[4 * h + j] = static_cast<uint8_t>(v[j]);
                }
            }
            // Range per group entry: 256 at level 9, 1024 at level 10, then 2^(20 - level), so 512
            // at level 11 down to 64 at level 14.
            const uint32_t range = level == 9 ? 256 : level == 10 ? 1024 : 1u << (20 - level);
            const int groups = level <= 10 ? 2 : 4;
            for (int g = 0; g < 8 / groups; ++g) {
                // Distinct values, largest first.
                std::vector<uint32_t> v;
                // Rejection sampling draws until the group holds distinct values; the descending
                // sort matches the largest-first order decoding yields.
                while (v.size() < static_cast<size_t>(groups)) {
                    const uint32_t x = static_cast<uint32_t>(rng() % range);
                    if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
                }
                std::sort(v.rbegin(), v.rend());
                for (int j = 0; j < groups; ++j) w[g * groups + j] = static_cast<uint16_t>(v[j]);
            }
            // Levels 9 and 10 code only the first two pairs, and memcmp compares all eight words
            // against w2, which starts zeroed.
            if (level <= 10) std::fill(w + 4, w + 8, 0);
            const uint64_t code = encode_tuple_code(level, sb, w);
            ASSERT_LT(code, uint64_t{1} << bits);
            uint8_t sb2[8] = {};
            uint16_t w2[8] = {};
            decode_tuple_code(code, level, sb2, w2);
            ASSERT_EQ(0, std::memcmp(sb, sb2, 8));
            ASSERT_EQ(0, std::memcmp(w, w2, 16));
        }
        // The largest code of the width: only a damaged file holds it when
        // its top part exceeds the range.
        uint8_t sb[8];
        uint16_t w[8];
        const uint64_t top = (uint64_t{1} << bits) - 1;
        EXPECT_EQ(error_of([&] { decode_tuple_code(top, level, sb, w); }), "33AE9E90");
    }
    uint8_t sb[8];
    uint16_t w[8] = {};
    // Code 0 is the smallest tuple: each group of four decodes to {3, 2, 1, 0} at level 11 and
    // each pair to {1, 0} at level 10; level 8 is rejected.
    decode_tuple_code(0, 11, sb, w);
    EXPECT_TRUE(w[0] == 3 && w[1] == 2 && w[2] == 1 && w[3] == 0 && w[4] == 3 && w[7] == 0);
    decode_tuple_code(0, 10, sb, w);
    EXPECT_TRUE(w[0] == 1 && w[1] == 0 && w[2] == 1 && w[3] == 0);
    EXPECT_EQ(error_of([&] { decode_tuple_code(0, 8, sb, w); }), "33AE9E90");
}

TEST(TupleCode, MakeSubset4Of16GivesAStrictSubsetForEveryInput) {
    for (uint32_t n = 0; n < 65536; ++n) {
        uint32_t v[4] = {n & 15, (n >> 4) & 15, (n >> 8) & 15, n >> 12};
        uint32_t sorted[4] = {v[0], v[1], v[2], v[3]};
        std::sort(sorted, sorted + 4, std::greater<>());
        make_subset4_of16(v);
        ASSERT_TRUE(v[0] <= 15 && v[0] > v[1] && v[1] > v[2] && v[2] > v[3]) << n;
        // Distinct inputs come back unchanged, largest first.
        if (sorted[0] > sorted[1] && sorted[1] > sorted[2] && sorted[2] > sorted[3]) {
            ASSERT_TRUE(std::equal(v, v + 4, sorted)) << n;
        }
        // The order of the inputs does not matter.
        uint32_t swapped[4] = {n >> 12, (n >> 8) & 15, n & 15, (n >> 4) & 15};
        make_subset4_of16(swapped);
        ASSERT_TRUE(std::equal(v, v + 4, swapped)) << n;
    }
    const struct {
        uint32_t in[4];
        uint32_t out[4];
    } cases[] = {{{15, 15, 15, 15}, {15, 14, 13, 12}}, {{0, 0, 0, 0}, {3, 2, 1, 0}}, {{5, 3, 5, 9}, {9, 6, 5, 3}}};
    // Duplicates are moved to other values: {5, 3, 5, 9} becomes {9, 6, 5, 3}, and four equal
    // values become four consecutive ones, {15, 14, 13, 12} or {3, 2, 1, 0}.
    for (const auto& c : cases) {
        uint32_t v[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        make_subset4_of16(v);
        EXPECT_TRUE(std::equal(v, v + 4, c.out));
    }
}

}  // namespace
