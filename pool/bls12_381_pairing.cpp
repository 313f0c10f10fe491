#include "pool/bls12_381_pairing.h"

#include <gmp.h>

#include <vector>

namespace bls {

namespace {

// |x| for the BLS parameter x = -0xd201000000010000.
constexpr uint64_t kAbsX = 0xd201000000010000ULL;

// The line through T with slope lambda, evaluated at P and scaled by w^3 (a
// factor that the final exponentiation removes). With the twist map
// (x, y) -> (x / w^2, y / w^3) the line is
//   (lambda * T.x - T.y) - lambda * P.x * w^2 + P.y * w^3,  w^2 = v, w^3 = v w.
Fp12 line(const Fp2& lambda, const Affine<Fp2>& t, const Affine<Fp>& p) {
    Fp12 l;
    l.c0.c0 = lambda * t.x - t.y;
    l.c0.c1 = -(lambda * p.x);
    l.c1.c1 = Fp2{p.y, Fp::zero()};
    return l;
}

// (p^2 + 1) (p^4 - p^2 + 1) / r: what is left of the final exponent once the
// factor p^6 - 1 is applied.
const std::vector<uint64_t>& remaining_exponent() {
    static const std::vector<uint64_t> e = [] {
        mpz_t p, r, p2, t, q;
        mpz_inits(p, r, p2, t, q, nullptr);
        mpz_import(p, kP.l.size(), -1, sizeof(uint64_t), 0, 0, kP.l.data());
        mpz_import(r, kGroupOrder.size(), -1, sizeof(uint64_t), 0, 0, kGroupOrder.data());
        mpz_mul(p2, p, p);
        mpz_mul(t, p2, p2);
        mpz_sub(t, t, p2);
        mpz_add_ui(t, t, 1);
        mpz_divexact(q, t, r);
        mpz_add_ui(p2, p2, 1);
        mpz_mul(q, q, p2);
        std::vector<uint64_t> limbs((mpz_sizeinbase(q, 2) + 63) / 64);
        size_t count = 0;
        mpz_export(limbs.data(), &count, -1, sizeof(uint64_t), 0, 0, q);
        limbs.resize(count);
        mpz_clears(p, r, p2, t, q, nullptr);
        return limbs;
    }();
    return e;
}

}  // namespace

Fp12 miller_loop(const G1Point& p_point, const G2Point& q_point) {
    Affine<Fp> p = p_point.to_affine();
    Affine<Fp2> q = q_point.to_affine();
    Fp12 f = Fp12::one();
    if (p.infinity || q.infinity) return f;
    Affine<Fp2> t = q;
    for (int bit = 62; bit >= 0; --bit) {
        Fp2 xx = t.x.square();
        Fp2 lambda = (xx.dbl() + xx) * t.y.dbl().inverse();
        f = f.square() * line(lambda, t, p);
        Fp2 x3 = lambda.square() - t.x.dbl();
        t = Affine<Fp2>{x3, lambda * (t.x - x3) - t.y, false};
        if ((kAbsX >> bit) & 1) {
            lambda = (q.y - t.y) * (q.x - t.x).inverse();
            f = f * line(lambda, t, p);
            x3 = lambda.square() - t.x - q.x;
            t = Affine<Fp2>{x3, lambda * (t.x - x3) - t.y, false};
        }
    }
    // x is negative: f_{x} and f_{|x|} differ by an inversion, which for the
    // unitary values after the first exponentiation step is the conjugate.
    return f.conjugate();
}

Fp12 final_exponentiation(const Fp12& f) {
    Fp12 g = f.conjugate() * f.inverse();  // f^(p^6 - 1)
    return g.pow(remaining_exponent());
}

Fp12 pairing(const G1Point& p, const G2Point& q) { return final_exponentiation(miller_loop(p, q)); }

bool pairing_product_is_one(std::span<const std::pair<G1Point, G2Point>> pairs) {
    Fp12 f = Fp12::one();
    for (const auto& [p, q] : pairs) f = f * miller_loop(p, q);
    return final_exponentiation(f).is_one();
}

}  // namespace bls
