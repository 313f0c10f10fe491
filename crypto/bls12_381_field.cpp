/*
 * Implements arithmetic in the BLS12-381 base field Fp on fixed little-endian 64-bit limbs by
 * calling GMP's low-level mpn routines on them directly, and builds Fp2 with u^2 = -1 on top. Fp
 * operations expect operands below p and return values below p. Square roots, squareness and sign
 * tests rest on exponents derived from p.
 */
#include "crypto/bls12_381_field.h"

#include <gmp.h>

#include <vector>

namespace bls {

// Limbs reach mpn calls through reinterpret_cast, which only works when a GMP limb is exactly one
// uint64_t.
static_assert(sizeof(mp_limb_t) == sizeof(uint64_t), "64-bit GMP limbs expected");

namespace {

constexpr size_t N = Fp::kLimbs;

// (p - 1) / 2, (p + 1) / 4 and p - 2.
constexpr auto kPMinus1Half = hex_limbs<N>(
    "d0088f51cbff34d258dd3db21a5d66bb23ba5c279c2895fb39869507b587b120f55ffff58a9ffffdcff7fffffffd555");
constexpr auto kPPlus1Quarter = hex_limbs<N>(
    "680447a8e5ff9a692c6e9ed90d2eb35d91dd2e13ce144afd9cc34a83dac3d8907aaffffac54ffffee7fbfffffffeaab");

const mp_limb_t* P() { return reinterpret_cast<const mp_limb_t*>(kP.l.data()); }
mp_limb_t* L(Fp& a) { return reinterpret_cast<mp_limb_t*>(a.l.data()); }
const mp_limb_t* L(const Fp& a) { return reinterpret_cast<const mp_limb_t*>(a.l.data()); }

bool below_p(const Fp& a) { return mpn_cmp(L(a), P(), N) < 0; }

}  // namespace

bool Fp::from_bytes(const uint8_t* in, Fp& out) {
    Fp r;
    // Big-endian bytes: byte 0 lands in the highest bits, and for i = kBytes - 1 the offset is 0,
    // so the last byte becomes the low byte of l[0]. A value not below p is rejected and out is
    // left unchanged.
    for (size_t i = 0; i < kBytes; ++i) {
        size_t bit = 8 * (kBytes - 1 - i);
        r.l[bit / 64] |= uint64_t(in[i]) << (bit % 64);
    }
    if (!below_p(r)) return false;
    out = r;
    return true;
}

Fp Fp::from_bytes_reduced(std::span<const uint8_t> in) {
    // At least N limbs because mpn_tdiv_qr needs a dividend no shorter than p; a k-limb dividend
    // needs a k - N + 1 limb quotient, which is discarded.
    size_t limbs = (in.size() + 7) / 8;
    if (limbs < N) limbs = N;
    std::vector<mp_limb_t> buf(limbs, 0);
    for (size_t i = 0; i < in.size(); ++i) {
        size_t bit = 8 * (in.size() - 1 - i);
        buf[bit / 64] |= mp_limb_t(in[i]) << (bit % 64);
    }
    Fp r;
    std::vector<mp_limb_t> q(limbs - N + 1);
    mpn_tdiv_qr(q.data(), L(r), 0, buf.data(), limbs, P(), N);
    return r;
}

void Fp::to_bytes(uint8_t* out) const {
    for (size_t i = 0; i < kBytes; ++i) {
        size_t bit = 8 * (kBytes - 1 - i);
        out[i] = uint8_t(l[bit / 64] >> (bit % 64));
    }
}

bool Fp::is_zero() const { return mpn_zero_p(L(*this), N) != 0; }

// True when the value exceeds (p-1)/2, that is, it is the larger of a and -a; zero never is.
bool Fp::is_lexicographically_largest() const {
    return mpn_cmp(L(*this), reinterpret_cast<const mp_limb_t*>(kPMinus1Half.data()), N) > 0;
}

Fp Fp::operator+(const Fp& b) const {
    Fp r;
    mp_limb_t carry = mpn_add_n(L(r), L(*this), L(b), N);
    // With inputs below p the sum is below 2p, so one subtraction suffices; the carry catches sums
    // that overflowed the limbs.
    if (carry || !below_p(r)) mpn_sub_n(L(r), L(r), P(), N);
    return r;
}

Fp Fp::operator-(const Fp& b) const {
    Fp r;
    // A borrow means a < b; adding p brings the result back into range, its carry out cancelling
    // the borrow.
    if (mpn_sub_n(L(r), L(*this), L(b), N)) mpn_add_n(L(r), L(r), P(), N);
    return r;
}

// Zero maps to itself so the result stays below p instead of becoming p.
Fp Fp::operator-() const { return is_zero() ? *this : kP - *this; }

Fp Fp::operator*(const Fp& b) const {
    mp_limb_t wide[2 * N];
    // Squaring uses mpn_sqr when both operands are the same object; the double-width product is
    // then reduced by division.
    if (this == &b) {
        mpn_sqr(wide, L(*this), N);
    } else {
        mpn_mul_n(wide, L(*this), L(b), N);
    }
    mp_limb_t q[N + 1];
    Fp r;
    mpn_tdiv_qr(q, L(r), 0, wide, 2 * N, P(), N);
    return r;
}

Fp Fp::inverse() const {
    // Zero has no inverse and returns zero, which Fp2::inverse inherits.
    if (is_zero()) return Fp{};
    mpz_t a, p, inv;
    // mpz_roinit_n views existing limbs without allocating, so only inv needs clearing; mpz_export
    // writes least significant limb first and leaves unwritten high limbs of r zero.
    mpz_roinit_n(a, L(*this), N);
    mpz_roinit_n(p, P(), N);
    mpz_init(inv);
    mpz_invert(inv, a, p);
    Fp r;
    size_t count = 0;
    mpz_export(r.l.data(), &count, -1, sizeof(uint64_t), 0, 0, inv);
    mpz_clear(inv);
    return r;
}

Fp Fp::pow(std::span<const uint64_t> e) const {
    Fp r = one();
    for (size_t i = e.size(); i-- > 0;) {
        for (int bit = 63; bit >= 0; --bit) {
            r = r.square();
            if ((e[i] >> bit) & 1) r = r * *this;
        }
    }
    return r;
}

bool Fp::sqrt(Fp& out) const {
    // Because p is 3 mod 4, a^((p+1)/4) is a root whenever one exists; squaring back rejects
    // non-squares.
    Fp r = pow(kPPlus1Quarter);
    if (!(r.square() == *this)) return false;
    out = r;
    return true;
}

// Euler's criterion: nonzero a is a square exactly when a^((p-1)/2) is one.
bool Fp::is_square() const { return is_zero() || pow(kPMinus1Half) == one(); }

bool Fp2::is_lexicographically_largest() const {
    return c1.is_zero() ? c0.is_lexicographically_largest() : c1.is_lexicographically_largest();
}

bool Fp2::sgn0() const { return c0.is_odd() || (c0.is_zero() && c1.is_odd()); }

Fp2 Fp2::operator*(const Fp2& b) const {
    Fp t0 = c0 * b.c0;
    Fp t1 = c1 * b.c1;
    // Three products instead of four: the cross term is (c0+c1)(b0+b1) - t0 - t1, and u^2 = -1
    // makes the real part t0 - t1.
    return {t0 - t1, (c0 + c1) * (b.c0 + b.c1) - t0 - t1};
}

Fp2 Fp2::square() const { return {(c0 + c1) * (c0 - c1), (c0 * c1).dbl()}; }

Fp2 Fp2::inverse() const {
    // Conjugate over the norm c0^2 + c1^2; a zero element gives a zero norm and so a zero result.
    Fp norm_inv = (c0.square() + c1.square()).inverse();
    return {c0 * norm_inv, -(c1 * norm_inv)};
}

Fp2 Fp2::pow(std::span<const uint64_t> e) const {
    Fp2 r = one();
    for (size_t i = e.size(); i-- > 0;) {
        for (int bit = 63; bit >= 0; --bit) {
            r = r.square();
            if ((e[i] >> bit) & 1) r = r * *this;
        }
    }
    return r;
}

// An element of Fp2 is a square exactly when its norm is a square in Fp.
bool Fp2::is_square() const { return (c0.square() + c1.square()).is_square(); }

// Square root for p = 3 mod 4 (Adj and Rodriguez-Henriquez, algorithm 9).
bool Fp2::sqrt(Fp2& out) const {
    if (is_zero()) {
        out = *this;
        return true;
    }
    // (p - 3) / 4 = (p + 1) / 4 - 1.
    static const std::array<uint64_t, N> kPMinus3Quarter = [] {
        std::array<uint64_t, N> e = kPPlus1Quarter;
        mpn_sub_1(reinterpret_cast<mp_limb_t*>(e.data()), reinterpret_cast<const mp_limb_t*>(e.data()), N, 1);
        return e;
    }();
    // With a1 = a^((p-3)/4), alpha = a^((p-1)/2) and x0 = a^((p+1)/4); when alpha is -1 the root
    // is u*x0, otherwise (1 + alpha)^((p-1)/2) corrects x0, and the final squaring turns a
    // non-square into false.
    Fp2 a1 = pow(kPMinus3Quarter);
    Fp2 alpha = a1 * (a1 * *this);
    Fp2 x0 = a1 * *this;
    Fp2 minus_one{-Fp::one(), Fp::zero()};
    Fp2 r;
    if (alpha == minus_one) {
        r = Fp2{-x0.c1, x0.c0};  // u * x0
    } else {
        r = (alpha + one()).pow(kPMinus1Half) * x0;
    }
    if (!(r.square() == *this)) return false;
    out = r;
    return true;
}

}  // namespace bls
