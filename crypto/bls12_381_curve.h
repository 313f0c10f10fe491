// The two curves of BLS12-381 and their points:
//   E  : y^2 = x^3 + 4           over Fp  (G1)
//   E' : y^2 = x^3 + 4 (1 + u)   over Fp2 (G2, the sextic twist)
// Points are kept in Jacobian coordinates (x / z^2, y / z^3); z = 0 is the
// point at infinity. Nothing here is constant-time.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/bls12_381_field.h"

namespace bls {

// The order r of G1 and G2 (255 bits), little-endian limbs.
inline constexpr auto kGroupOrder =
    hex_limbs<4>("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");

template <class F>
F curve_b();
template <>
inline Fp curve_b<Fp>() { return Fp::from_u64(4); }
template <>
inline Fp2 curve_b<Fp2>() { return Fp2{Fp::from_u64(4), Fp::from_u64(4)}; }

template <class F>
struct Affine {
    F x, y;
    bool infinity = true;

    bool is_on_curve() const { return infinity || y.square() == x.square() * x + curve_b<F>(); }
};

template <class F>
struct Jacobian {
    F x = F::one(), y = F::one(), z = F::zero();

    static Jacobian infinity() { return Jacobian{}; }
    static Jacobian from_affine(const Affine<F>& a) {
        return a.infinity ? infinity() : Jacobian{a.x, a.y, F::one()};
    }
    bool is_infinity() const { return z.is_zero(); }

    Jacobian operator-() const { return {x, -y, z}; }

    Jacobian dbl() const {
        if (is_infinity() || y.is_zero()) return infinity();
        F a = x.square();
        F b = y.square();
        F c = b.square();
        F d = ((x + b).square() - a - c).dbl();
        F e = a.dbl() + a;
        F x3 = e.square() - d.dbl();
        F c8 = c.dbl().dbl().dbl();
        return {x3, e * (d - x3) - c8, (y * z).dbl()};
    }

    Jacobian operator+(const Jacobian& q) const {
        if (is_infinity()) return q;
        if (q.is_infinity()) return *this;
        F z1z1 = z.square();
        F z2z2 = q.z.square();
        F u1 = x * z2z2;
        F u2 = q.x * z1z1;
        F s1 = y * q.z * z2z2;
        F s2 = q.y * z * z1z1;
        if (u1 == u2) return s1 == s2 ? dbl() : infinity();
        F h = u2 - u1;
        F i = h.dbl().square();
        F j = h * i;
        F r = (s2 - s1).dbl();
        F v = u1 * i;
        F x3 = r.square() - j - v.dbl();
        F y3 = r * (v - x3) - (s1 * j).dbl();
        F z3 = ((z + q.z).square() - z1z1 - z2z2) * h;
        return {x3, y3, z3};
    }
    Jacobian operator-(const Jacobian& q) const { return *this + (-q); }

    // Scalar given as little-endian 64-bit limbs.
    Jacobian mul(std::span<const uint64_t> scalar) const {
        Jacobian r = infinity();
        for (size_t i = scalar.size(); i-- > 0;) {
            for (int bit = 63; bit >= 0; --bit) {
                r = r.dbl();
                if ((scalar[i] >> bit) & 1) r = r + *this;
            }
        }
        return r;
    }

    Affine<F> to_affine() const {
        if (is_infinity()) return Affine<F>{};
        F zi = z.inverse();
        F zi2 = zi.square();
        return Affine<F>{x * zi2, y * zi2 * zi, false};
    }

    bool operator==(const Jacobian& q) const {
        if (is_infinity() || q.is_infinity()) return is_infinity() && q.is_infinity();
        F z1z1 = z.square();
        F z2z2 = q.z.square();
        return x * z2z2 == q.x * z1z1 && y * q.z * z2z2 == q.y * z * z1z1;
    }

    bool is_in_subgroup() const { return mul(kGroupOrder).is_infinity(); }
};

using G1Point = Jacobian<Fp>;
using G2Point = Jacobian<Fp2>;

G1Point g1_generator();
G2Point g2_generator();

// Multiplication by the (negative) curve parameter x = -0xd201000000010000.
G2Point g2_mul_by_x(const G2Point& p);
// The endomorphism psi = untwist o Frobenius o twist on E'.
G2Point g2_psi(const G2Point& p);
// Membership in G2 by psi(P) == [x] P (Scott), far cheaper than [r] P == 0.
bool g2_is_in_subgroup(const G2Point& p);

// Compressed encodings: 48 bytes for G1, 96 bytes (x.c1 then x.c0) for G2, with
// the three top bits of the first byte as flags (compressed, infinity, sign of y).
void g1_compress(const G1Point& p, uint8_t out[48]);
void g2_compress(const G2Point& p, uint8_t out[96]);
// Parsing checks the flags, that the coordinates are below p, that the point
// lies on the curve and that it is in the prime-order subgroup; any failure
// throws std::invalid_argument.
G1Point g1_decompress(const uint8_t in[48]);
G2Point g2_decompress(const uint8_t in[96]);

}  // namespace bls
