// The optimal ate pairing e: G1 x G2 -> GT (a subgroup of Fp12*), computed as
// a Miller loop over the curve parameter x = -0xd201000000010000 followed by the
// final exponentiation to the power (p^12 - 1) / r.
#pragma once

#include <span>
#include <utility>

#include "crypto/bls12_381_curve.h"
#include "crypto/bls12_381_tower.h"

namespace bls {

Fp12 miller_loop(const G1Point& p, const G2Point& q);
Fp12 final_exponentiation(const Fp12& f);
Fp12 pairing(const G1Point& p, const G2Point& q);

// Whether the product of e(p_i, q_i) over all pairs is one; one final
// exponentiation serves the whole product.
bool pairing_product_is_one(std::span<const std::pair<G1Point, G2Point>> pairs);

}  // namespace bls
