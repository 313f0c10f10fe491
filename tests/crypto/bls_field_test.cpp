/*
 * Exercises the BLS12-381 field tower: Fp, its quadratic extension Fp2, and the Fp6 and Fp12 built
 * on top. Sample elements come from deterministic byte patterns reduced modulo p. Each test checks
 * algebraic identities rather than fixed answers: inverses, commutativity, square roots, and the
 * defining relations u² = -1 and v³ = 1 + u.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/bls12_381_tower.h"

namespace bls {
namespace {

// Deterministic field elements spread over the whole range.
Fp sample_fp(uint8_t seed) {
    std::vector<uint8_t> bytes(64);
    // Each byte is computed in int and truncated, so seed 1 starts 131, then 131 + 29 + 1 = 161.
    // The 64 bytes exceed the 48-byte encoding, so from_bytes_reduced must reduce them modulo p.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 131 + i * 29 + (i * i) % 251);
    return Fp::from_bytes_reduced(bytes);
}
// The offset seeds are converted back to uint8_t and would wrap past 255. The seeds used here stay
// small enough that they never do.
Fp2 sample_fp2(uint8_t seed) { return {sample_fp(seed), sample_fp(seed + 100)}; }
Fp6 sample_fp6(uint8_t seed) { return {sample_fp2(seed), sample_fp2(seed + 1), sample_fp2(seed + 2)}; }

TEST(BlsField, FpBytesRoundTripAndRange) {
    Fp a = sample_fp(1);
    uint8_t bytes[48];
    a.to_bytes(bytes);
    Fp b;
    ASSERT_TRUE(Fp::from_bytes(bytes, b));
    EXPECT_EQ(a, b);

    // p itself fits in 48 bytes but must be rejected. p - 1 is the largest accepted value, and
    // adding one to it wraps to zero.
    kP.to_bytes(bytes);
    EXPECT_FALSE(Fp::from_bytes(bytes, b));  // p itself is out of range
    (kP - Fp::one()).to_bytes(bytes);
    EXPECT_TRUE(Fp::from_bytes(bytes, b));
    EXPECT_EQ(b + Fp::one(), Fp::zero());
}

TEST(BlsField, FpArithmetic) {
    for (uint8_t s = 0; s < 8; ++s) {
        Fp a = sample_fp(s), b = sample_fp(s + 50);
        EXPECT_EQ((a + b) - b, a);
        EXPECT_EQ(a - a, Fp::zero());
        EXPECT_EQ(a + (-a), Fp::zero());
        EXPECT_EQ(a * (b + Fp::one()), a * b + a);
        EXPECT_EQ(a * a.inverse(), Fp::one());
        Fp r;
        ASSERT_TRUE(a.square().sqrt(r));
        EXPECT_TRUE(r == a || r == -a);
        EXPECT_TRUE(a.square().is_square());
    }
    // -1 is not a square modulo p (p = 3 mod 4).
    Fp r;
    EXPECT_FALSE((-Fp::one()).sqrt(r));
    EXPECT_FALSE((-Fp::one()).is_square());
    // Zero has no inverse; this pins the convention that inverse() returns zero for it instead of
    // failing.
    EXPECT_EQ(Fp::zero().inverse(), Fp::zero());
}

TEST(BlsField, Fp2Arithmetic) {
    Fp2 u{Fp::zero(), Fp::one()};
    EXPECT_EQ(u * u, -Fp2::one());
    for (uint8_t s = 0; s < 6; ++s) {
        Fp2 a = sample_fp2(s), b = sample_fp2(s + 7);
        EXPECT_EQ(a * b, b * a);
        EXPECT_EQ(a.square(), a * a);
        EXPECT_EQ(a * a.inverse(), Fp2::one());
        // Multiplying by the non-residue must equal an explicit multiplication by 1 + u.
        EXPECT_EQ(a.mul_by_nonresidue(), (a * Fp2{Fp::one(), Fp::one()}));
        Fp2 r;
        ASSERT_TRUE(a.square().sqrt(r));
        EXPECT_TRUE(r == a || r == -a);
        // A non-square times a square is a non-square: (1 + u) is not a square in Fp2.
        Fp2 non_square = a.square() * Fp2{Fp::one(), Fp::one()};
        EXPECT_FALSE(non_square.is_square());
        EXPECT_FALSE(non_square.sqrt(r));
    }
    // Roots of elements of Fp that are non-squares there (c1 of the root is non-zero).
    Fp2 r;
    // Since -1 is not a square in Fp, its Fp2 root can only be ±u, with a zero real part. Squaring
    // the root checks it.
    ASSERT_TRUE((Fp2{-Fp::one(), Fp::zero()}.sqrt(r)));
    EXPECT_EQ(r.square(), -Fp2::one());
}

TEST(BlsField, TowerInverseAndProducts) {
    Fp6 a = sample_fp6(3), b = sample_fp6(9);
    EXPECT_EQ(a * a.inverse(), Fp6::one());
    EXPECT_EQ(a * b, b * a);
    // v^3 = 1 + u
    Fp6 v{Fp2::zero(), Fp2::one(), Fp2::zero()};
    EXPECT_EQ(v * v * v, (Fp6{Fp2{Fp::one(), Fp::one()}, Fp2::zero(), Fp2::zero()}));
    EXPECT_EQ(a.mul_by_v(), a * v);

    Fp12 x{a, b}, y{b, sample_fp6(20)};
    EXPECT_EQ(x * x.inverse(), Fp12::one());
    EXPECT_EQ(x.square(), x * x);
    EXPECT_EQ(x * y, y * x);
    const uint64_t five[] = {5};
    EXPECT_EQ(x.pow(five), x * x * x * x * x);
    // The Frobenius map on Fp12 is raising to the p-th power, so it must agree with pow over the
    // limbs of p.
    EXPECT_EQ(x.frobenius(), x.pow(kP.l));
}

}  // namespace
}  // namespace bls
