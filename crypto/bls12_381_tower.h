// The extension tower above Fp2 used by the pairing:
//   Fp6  = Fp2[v] / (v^3 - (1 + u))
//   Fp12 = Fp6[w] / (w^2 - v)
#pragma once

#include "crypto/bls12_381_field.h"

namespace bls {

struct Fp6 {
    Fp2 c0, c1, c2;  // c0 + c1 v + c2 v^2

    static Fp6 zero() { return Fp6{}; }
    static Fp6 one() { return Fp6{Fp2::one(), Fp2::zero(), Fp2::zero()}; }
    bool is_zero() const { return c0.is_zero() && c1.is_zero() && c2.is_zero(); }

    Fp6 operator+(const Fp6& b) const { return {c0 + b.c0, c1 + b.c1, c2 + b.c2}; }
    Fp6 operator-(const Fp6& b) const { return {c0 - b.c0, c1 - b.c1, c2 - b.c2}; }
    Fp6 operator-() const { return {-c0, -c1, -c2}; }
    Fp6 operator*(const Fp6& b) const;
    Fp6 square() const { return *this * *this; }
    Fp6 mul_by_v() const { return {c2.mul_by_nonresidue(), c0, c1}; }
    Fp6 inverse() const;

    bool operator==(const Fp6& b) const = default;
};

struct Fp12 {
    Fp6 c0, c1;  // c0 + c1 w

    static Fp12 one() { return Fp12{Fp6::one(), Fp6::zero()}; }
    bool is_one() const { return c0 == Fp6::one() && c1.is_zero(); }

    Fp12 operator*(const Fp12& b) const;
    Fp12 square() const;
    Fp12 conjugate() const { return {c0, -c1}; }  // the p^6-th power
    Fp12 frobenius() const;                          // the p-th power
    Fp12 inverse() const;
    Fp12 pow(std::span<const uint64_t> exponent) const;

    bool operator==(const Fp12& b) const = default;
};

}  // namespace bls
