/*
 * Checks BLS12-381 point arithmetic and point encodings. One template applies the same group
 * identities to the G1 and G2 generators. The encoding tests compare G1Element and G2Element bytes
 * with rows read by kind from the shared vector file, decoding hex with unhex and comparing
 * through tohex. Decoding failures must surface as std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto/bls12_381_keys.h"
#include "tests/crypto/bls_vectors.h"

namespace bls {
namespace {

using bls_test::tohex;
using bls_test::unhex;

// Works for any point type that offers mul over arrays of 64-bit limbs, +, -, dbl, negation,
// infinity and affine conversion. The small scalars 3, 5 and 8 keep each identity checkable by
// hand, as in 3G + 5G = 8G.
template <class P>
void check_group_law(const P& g) {
    const uint64_t three[] = {3}, five[] = {5}, eight[] = {8};
    P g3 = g.mul(three), g5 = g.mul(five);
    EXPECT_EQ(g3 + g5, g.mul(eight));
    EXPECT_EQ(g5 - g3, g + g);
    EXPECT_EQ(g.dbl(), g + g);
    EXPECT_EQ(g3 + g3, g3.dbl());
    EXPECT_TRUE((g3 - g3).is_infinity());
    EXPECT_EQ(g + P::infinity(), g);
    EXPECT_TRUE(g.to_affine().is_on_curve());
    EXPECT_TRUE(g5.to_affine().is_on_curve());
    EXPECT_TRUE(g.is_in_subgroup());
    // r - 1 times the generator is its negative.
    auto order_minus_one = kGroupOrder;
    // Only limb 0 is decremented, so this relies on that limb being the least significant one and
    // non-zero; then no borrow reaches the next limb.
    order_minus_one[0] -= 1;
    EXPECT_EQ(g.mul(order_minus_one), -g);
}

TEST(BlsCurve, GroupLaw) {
    check_group_law(g1_generator());
    check_group_law(g2_generator());
}

TEST(BlsCurve, GeneratorsAndInfinityEncodeAsTheReferenceDoes) {
    auto g1 = bls_test::vectors("g1_good");
    ASSERT_EQ(g1.size(), 2u);
    EXPECT_EQ(tohex(G1Element::Generator().Serialize()), g1[0][0]);
    EXPECT_EQ(tohex(G1Element().Serialize()), g1[1][0]);
    auto g2 = bls_test::vectors("g2_good");
    ASSERT_EQ(g2.size(), 2u);
    EXPECT_EQ(tohex(G2Element::Generator().Serialize()), g2[0][0]);
    EXPECT_EQ(tohex(G2Element().Serialize()), g2[1][0]);
    // Each good encoding, the infinity row included, must survive a decode and re-encode
    // unchanged.
    for (const auto& row : g1) EXPECT_EQ(tohex(G1Element::FromBytes(unhex(row[0])).Serialize()), row[0]);
    for (const auto& row : g2) EXPECT_EQ(tohex(G2Element::FromBytes(unhex(row[0])).Serialize()), row[0]);
}

TEST(BlsCurve, CompressedRoundTripKeepsTheSignOfY) {
    for (uint64_t k : {1ull, 2ull, 7ull, 123456789ull}) {
        const uint64_t scalar[] = {k};
        // Both P and -P are tried because they share x, so a compressed round trip only holds if
        // the sign of y is kept.
        for (G1Point p : {g1_generator().mul(scalar), -g1_generator().mul(scalar)}) {
            G1Element e(p);
            EXPECT_EQ(G1Element::FromBytes(e.Serialize()), e);
        }
        for (G2Point p : {g2_generator().mul(scalar), -g2_generator().mul(scalar)}) {
            G2Element e(p);
            EXPECT_EQ(G2Element::FromBytes(e.Serialize()), e);
        }
    }
}

TEST(BlsCurve, MalformedEncodingsAreRejected) {
    for (const auto& row : bls_test::vectors("g1_bad")) {
        EXPECT_THROW(G1Element::FromBytes(unhex(row[1])), std::invalid_argument) << row[0];
    }
    for (const auto& row : bls_test::vectors("g2_bad")) {
        EXPECT_THROW(G2Element::FromBytes(unhex(row[1])), std::invalid_argument) << row[0];
    }
    std::vector<uint8_t> g1 = G1Element::Generator().Serialize();
    std::vector<uint8_t> g2 = G2Element::Generator().Serialize();
    // One byte short of a G1 encoding must be refused. The two swaps check that each group rejects
    // the other's encoding.
    EXPECT_THROW(G1Element::FromBytes(std::span(g1).first(47)), std::invalid_argument);
    EXPECT_THROW(G2Element::FromBytes(g1), std::invalid_argument);
    EXPECT_THROW(G1Element::FromBytes(g2), std::invalid_argument);
}

}  // namespace
}  // namespace bls
