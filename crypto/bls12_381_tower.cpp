/*
 * Implements the tower's multiplication, squaring, inversion and exponentiation by reducing each
 * Fp12 or Fp6 operation to a few operations one level down, folding v^3 and w^2 back with
 * mul_by_nonresidue and mul_by_v. Fp12's p-th power uses six Fp2 constants built once, on the
 * first frobenius call, with GMP.
 */
#include "crypto/bls12_381_tower.h"

#include <gmp.h>

namespace bls {

namespace {

// gamma[k] = (1 + u)^(k (p - 1) / 6): writing an element as the sum of g_k w^k
// with g_k in Fp2 and w^6 = 1 + u, its p-th power is the sum of
// conj(g_k) gamma[k] w^k.
struct FrobeniusCoefficients {
    Fp2 gamma[6];
    FrobeniusCoefficients() {
        mpz_t e;
        mpz_init(e);
        // The limbs of kP are read least significant first, and the result is exported with only
        // its significant limbs, so count may be below kLimbs. mpz_divexact_ui is exact only
        // because 6 divides kP - 1.
        mpz_import(e, kP.l.size(), -1, sizeof(uint64_t), 0, 0, kP.l.data());
        mpz_sub_ui(e, e, 1);
        mpz_divexact_ui(e, e, 6);
        uint64_t limbs[Fp::kLimbs] = {};
        size_t count = 0;
        mpz_export(limbs, &count, -1, sizeof(uint64_t), 0, 0, e);
        mpz_clear(e);
        Fp2 step = Fp2{Fp::one(), Fp::one()}.pow(std::span<const uint64_t>(limbs, count));
        gamma[0] = Fp2::one();
        // Each gamma[k] is gamma[k-1] times (1 + u)^e, so gamma[k] = (1 + u)^(k e) with a single
        // pow.
        for (int k = 1; k < 6; ++k) gamma[k] = gamma[k - 1] * step;
    }
};

}  // namespace

Fp12 Fp12::frobenius() const {
    static const FrobeniusCoefficients coefficients;
    const Fp2* g = coefficients.gamma;
    // c0 holds the w^0, w^2, w^4 parts, c1 the w^1, w^3, w^5 parts.
    return {{c0.c0.conjugate(), c0.c1.conjugate() * g[2], c0.c2.conjugate() * g[4]},
            {c1.c0.conjugate() * g[1], c1.c1.conjugate() * g[3], c1.c2.conjugate() * g[5]}};
}

Fp6 Fp6::operator*(const Fp6& b) const {
    Fp2 t0 = c0 * b.c0;
    Fp2 t1 = c1 * b.c1;
    Fp2 t2 = c2 * b.c2;
    // Karatsuba: each cross sum is one product minus the two diagonal terms. The v^3 and v^4 parts
    // fold down to v^0 and v^1 through the factor 1 + u.
    Fp2 r0 = ((c1 + c2) * (b.c1 + b.c2) - t1 - t2).mul_by_nonresidue() + t0;
    Fp2 r1 = (c0 + c1) * (b.c0 + b.c1) - t0 - t1 + t2.mul_by_nonresidue();
    Fp2 r2 = (c0 + c2) * (b.c0 + b.c2) - t0 - t2 + t1;
    return {r0, r1, r2};
}

Fp6 Fp6::inverse() const {
    Fp2 a = c0.square() - (c1 * c2).mul_by_nonresidue();
    Fp2 b = c2.square().mul_by_nonresidue() - c0 * c1;
    Fp2 c = c1.square() - c0 * c2;
    Fp2 norm = c0 * a + (c2 * b + c1 * c).mul_by_nonresidue();
    Fp2 inv = norm.inverse();
    return {a * inv, b * inv, c * inv};
}

Fp12 Fp12::operator*(const Fp12& b) const {
    Fp6 t0 = c0 * b.c0;
    Fp6 t1 = c1 * b.c1;
    return {t0 + t1.mul_by_v(), (c0 + c1) * (b.c0 + b.c1) - t0 - t1};
}

Fp12 Fp12::square() const {
    Fp6 t = c0 * c1;
    // (c0 + c1)(c0 + c1 v) - t - t v leaves c0^2 + c1^2 v, the w^0 part of the square, using two
    // Fp6 products instead of three.
    Fp6 r0 = (c0 + c1) * (c0 + c1.mul_by_v()) - t - t.mul_by_v();
    return {r0, t + t};
}

Fp12 Fp12::inverse() const {
    Fp6 inv = (c0.square() - c1.square().mul_by_v()).inverse();
    return {c0 * inv, -(c1 * inv)};
}

Fp12 Fp12::pow(std::span<const uint64_t> e) const {
    Fp12 r = one();
    // Left-to-right square-and-multiply runs from the last, most significant limb down. Leading
    // zero bits only square one.
    for (size_t i = e.size(); i-- > 0;) {
        for (int bit = 63; bit >= 0; --bit) {
            r = r.square();
            if ((e[i] >> bit) & 1) r = r * *this;
        }
    }
    return r;
}

}  // namespace bls
