/*
 * Provides multiplication, squaring, inversion and powering for the degree-6 and degree-12 levels
 * of a tower over Fp2, where v^3 is the Fp2 non-residue and w^2 is v. Each product uses three
 * sub-products instead of the schoolbook count, and each inverse reduces to one inverse a level
 * down through the conjugate and norm.
 */
#include "pool/bls12_381_tower.h"

namespace bls {

Fp6 Fp6::operator*(const Fp6& b) const {
    Fp2 t0 = c0 * b.c0;
    Fp2 t1 = c1 * b.c1;
    Fp2 t2 = c2 * b.c2;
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
    Fp6 r0 = (c0 + c1) * (c0 + c1.mul_by_v()) - t - t.mul_by_v();
    return {r0, t + t};
}

Fp12 Fp12::inverse() const {
    Fp6 inv = (c0.square() - c1.square().mul_by_v()).inverse();
    return {c0 * inv, -(c1 * inv)};
}

// Left-to-right square-and-multiply starting from the most significant limb of a little-endian
// limb span; leading zero bits only square one. An empty span gives one.
Fp12 Fp12::pow(std::span<const uint64_t> e) const {
    Fp12 r = one();
    for (size_t i = e.size(); i-- > 0;) {
        for (int bit = 63; bit >= 0; --bit) {
            r = r.square();
            if ((e[i] >> bit) & 1) r = r * *this;
        }
    }
    return r;
}

}  // namespace bls
