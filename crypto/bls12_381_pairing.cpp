#include "crypto/bls12_381_pairing.h"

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

// g^x for the negative parameter x; g must be unitary (g^-1 = conjugate), which
// holds for every value after the first step of the final exponentiation.
Fp12 pow_x(const Fp12& g) {
    Fp12 r = g;
    for (int bit = 62; bit >= 0; --bit) {
        r = r.square();
        if ((kAbsX >> bit) & 1) r = r * g;
    }
    return r.conjugate();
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

// The exponent (p^12 - 1) / r splits into (p^6 - 1) (p^2 + 1), done with the
// conjugate and the Frobenius map, and the hard part (p^4 - p^2 + 1) / r. The
// hard part is raised to three times its value through
//   3 (p^4 - p^2 + 1) / r = (x - 1)^2 (x + p) (x^2 + p^2 - 1) + 3,
// which keeps the map to GT a bijection of the same pairing (3 is prime to r).
Fp12 final_exponentiation(const Fp12& f) {
    Fp12 g = f.conjugate() * f.inverse();  // ^(p^6 - 1)
    g = g.frobenius().frobenius() * g;     // ^(p^2 + 1)
    Fp12 y = pow_x(g) * g.conjugate();     // ^(x - 1)
    y = pow_x(y) * y.conjugate();          // ^(x - 1)
    y = pow_x(y) * y.frobenius();          // ^(x + p)
    y = pow_x(pow_x(y)) * y.frobenius().frobenius() * y.conjugate();  // ^(x^2 + p^2 - 1)
    return y * g.square() * g;
}

Fp12 pairing(const G1Point& p, const G2Point& q) { return final_exponentiation(miller_loop(p, q)); }

bool pairing_product_is_one(std::span<const std::pair<G1Point, G2Point>> pairs) {
    Fp12 f = Fp12::one();
    for (const auto& [p, q] : pairs) f = f * miller_loop(p, q);
    return final_exponentiation(f).is_one();
}

}  // namespace bls
