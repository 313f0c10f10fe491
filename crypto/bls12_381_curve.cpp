/*
 * Builds the BLS12-381 generators, the G2 endomorphism psi and its subgroup test, and converts
 * points to and from the 48- and 96-byte compressed forms. Compression writes x big-endian with
 * flags in the top three bits of byte 0; decompression runs read_flags, read_coordinate and
 * finish_point in that order, each throwing std::invalid_argument naming the group on malformed
 * input.
 */
#include "crypto/bls12_381_curve.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace bls {

namespace {

constexpr uint8_t kFlagCompressed = 0x80;
constexpr uint8_t kFlagInfinity = 0x40;
constexpr uint8_t kFlagSign = 0x20;
constexpr uint8_t kFlagMask = 0xe0;

// ORs into byte 0, so callers write the coordinate or zeros first.
void put_flags(uint8_t* out, bool infinity, bool sign) {
    out[0] |= kFlagCompressed | (infinity ? kFlagInfinity : 0) | (sign ? kFlagSign : 0);
}

// Checks the flag bits and the all-zero form of infinity. Returns true for the
// point at infinity; otherwise the sign bit is left in *sign.
bool read_flags(const uint8_t* in, size_t size, bool* sign, const char* group) {
    // A set infinity bit is accepted only when the sign bit and every other bit of the encoding
    // are zero.
    uint8_t flags = in[0] & kFlagMask;
    if (!(flags & kFlagCompressed))
        throw std::invalid_argument(std::string(group) + " point is not in compressed form");
    if (flags & kFlagInfinity) {
        bool rest_zero = (in[0] & ~kFlagMask) == 0 && !(flags & kFlagSign);
        for (size_t i = 1; i < size && rest_zero; ++i) rest_zero = in[i] == 0;
        if (!rest_zero) throw std::invalid_argument(std::string(group) + " point at infinity is not canonical");
        return true;
    }
    *sign = (flags & kFlagSign) != 0;
    return false;
}

Fp read_coordinate(const uint8_t* in, bool strip_flags, const char* group) {
    uint8_t buf[Fp::kBytes];
    std::copy(in, in + Fp::kBytes, buf);
    // Only the first coordinate of an encoding carries flags: strip_flags is true for the G1 x and
    // the G2 c1 part, false for the c0 part at byte 48.
    if (strip_flags) buf[0] &= static_cast<uint8_t>(~kFlagMask);
    Fp r;
    if (!Fp::from_bytes(buf, r)) throw std::invalid_argument(std::string(group) + " coordinate is not below the field prime");
    return r;
}

bool in_subgroup(const G1Point& p) { return p.is_in_subgroup(); }
bool in_subgroup(const G2Point& p) { return g2_is_in_subgroup(p); }

// Takes y as a square root of x^3 + b, throwing if none exists; for nonzero y exactly one of y and
// -y is lexicographically largest, and the sign bit picks which.
template <class F>
Jacobian<F> finish_point(const F& x, bool sign, const char* group) {
    F y;
    if (!(x.square() * x + curve_b<F>()).sqrt(y))
        throw std::invalid_argument(std::string(group) + " point is not on the curve");
    if (y.is_lexicographically_largest() != sign) y = -y;
    Jacobian<F> p = Jacobian<F>::from_affine(Affine<F>{x, y, false});
    // The subgroup test runs last, once the point is on the curve: [r]P for G1, psi for G2.
    if (!in_subgroup(p)) throw std::invalid_argument(std::string(group) + " point is not in the prime-order subgroup");
    return p;
}

}  // namespace

G1Point g1_generator() {
    return G1Point{
        Fp::from_hex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"),
        Fp::from_hex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1"),
        Fp::one()};
}

G2Point g2_generator() {
    return G2Point{
        Fp2::from_hex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8",
                      "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"),
        Fp2::from_hex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801",
                      "0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be"),
        Fp2::one()};
}

G2Point g2_mul_by_x(const G2Point& p) {
    // x is negative, so the product uses |x| and then negates the point.
    constexpr uint64_t abs_x[] = {0xd201000000010000ULL};
    return -p.mul(abs_x);
}

// The endomorphism psi(x, y) = (conj(x) / (1 + u)^((p - 1) / 3), conj(y) / (1 + u)^((p - 1) / 2)),
// applied to Jacobian coordinates (the conjugate commutes with z^2 and z^3).
G2Point g2_psi(const G2Point& p) {
    // The two constants are computed once, at the first call; static local initialisation is
    // thread-safe in C++.
    static const std::pair<Fp2, Fp2> c = [] {
        // (p - 1) / 3 and (p - 1) / 2
        constexpr auto third = hex_limbs<Fp::kLimbs>(
            "8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38e");
        constexpr auto half = hex_limbs<Fp::kLimbs>(
            "d0088f51cbff34d258dd3db21a5d66bb23ba5c279c2895fb39869507b587b120f55ffff58a9ffffdcff7fffffffd555");
        Fp2 xi{Fp::one(), Fp::one()};
        return std::pair<Fp2, Fp2>{xi.pow(third).inverse(), xi.pow(half).inverse()};
    }();
    // Conjugating z too keeps the ratios x/z^2 and y/z^3 equal to the conjugated affine
    // coordinates.
    return {p.x.conjugate() * c.first, p.y.conjugate() * c.second, p.z.conjugate()};
}

bool g2_is_in_subgroup(const G2Point& p) { return g2_psi(p) == g2_mul_by_x(p); }

void g1_compress(const G1Point& p, uint8_t out[48]) {
    // Zeroing first makes the infinity encoding a flag byte followed by zeros, the only form
    // read_flags accepts.
    std::fill(out, out + 48, 0);
    Affine<Fp> a = p.to_affine();
    if (a.infinity) {
        put_flags(out, true, false);
        return;
    }
    a.x.to_bytes(out);
    put_flags(out, false, a.y.is_lexicographically_largest());
}

void g2_compress(const G2Point& p, uint8_t out[96]) {
    std::fill(out, out + 96, 0);
    Affine<Fp2> a = p.to_affine();
    if (a.infinity) {
        put_flags(out, true, false);
        return;
    }
    // c1 goes first and takes the flags; c0 follows at byte 48; the sign bit comes from y as an
    // Fp2 value.
    a.x.c1.to_bytes(out);
    a.x.c0.to_bytes(out + 48);
    put_flags(out, false, a.y.is_lexicographically_largest());
}

G1Point g1_decompress(const uint8_t in[48]) {
    bool sign = false;
    if (read_flags(in, 48, &sign, "G1")) return G1Point::infinity();
    return finish_point(read_coordinate(in, true, "G1"), sign, "G1");
}

G2Point g2_decompress(const uint8_t in[96]) {
    bool sign = false;
    if (read_flags(in, 96, &sign, "G2")) return G2Point::infinity();
    // Fp2 is {c0, c1}, so the second half of the encoding becomes c0.
    Fp2 x{read_coordinate(in + 48, false, "G2"), read_coordinate(in, true, "G2")};
    return finish_point(x, sign, "G2");
}

}  // namespace bls
