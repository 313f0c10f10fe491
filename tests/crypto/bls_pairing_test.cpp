#include <gtest/gtest.h>

#include <utility>

#include "crypto/bls12_381_pairing.h"

namespace bls {
namespace {

// Few pairings on purpose: each one is slow in sanitizer builds.
TEST(BlsPairing, IsBilinearAndNonDegenerate) {
    const uint64_t a[] = {0x1234567890abcdefULL, 0x42};
    const uint64_t b[] = {0xfedcba0987654321ULL};
    G1Point p = g1_generator();
    G2Point q = g2_generator();

    Fp12 e = pairing(p, q);
    EXPECT_FALSE(e.is_one());
    // The value lies in the subgroup of order r.
    EXPECT_TRUE(e.pow(kGroupOrder).is_one());

    // e(aP, bQ) = e(bP, aQ)
    G1Point ap = p.mul(a), bp = p.mul(b);
    G2Point aq = q.mul(a), bq = q.mul(b);
    EXPECT_EQ(pairing(ap, bq), pairing(bp, aq));
    // e(aP, Q) = e(P, Q)^a
    EXPECT_EQ(pairing(ap, q), e.pow(a));

    // e(P, Q) e(-P, Q) = 1 and e(2P, Q) e(-P, 2Q) = 1, but e(2P, Q) e(-P, Q) != 1
    const std::pair<G1Point, G2Point> cancel[] = {{p, q}, {-p, q}};
    EXPECT_TRUE(pairing_product_is_one(cancel));
    const std::pair<G1Point, G2Point> moved[] = {{p.dbl(), q}, {-p, q.dbl()}};
    EXPECT_TRUE(pairing_product_is_one(moved));
    const std::pair<G1Point, G2Point> unbalanced[] = {{p.dbl(), q}, {-p, q}};
    EXPECT_FALSE(pairing_product_is_one(unbalanced));

    EXPECT_TRUE(pairing(G1Point::infinity(), q).is_one());
}

}  // namespace
}  // namespace bls
