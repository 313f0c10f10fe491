// Hashing byte strings to G2 by the hash-to-curve suite
// BLS12381G2_XMD:SHA-256_SSWU_RO_: expand_message_xmd with SHA-256, two field
// elements mapped by the simplified SWU map onto a 3-isogenous curve, the
// isogeny onto E', and cofactor clearing by h_eff.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bls12_381_curve.h"

namespace bls {

// The uniform bytes of expand_message_xmd (SHA-256); dst is at most 255 bytes.
std::vector<uint8_t> expand_message_xmd(std::span<const uint8_t> msg, std::span<const uint8_t> dst, size_t length);

// Two elements of Fp2 derived from the message (hash_to_field with count 2).
std::pair<Fp2, Fp2> hash_to_field_fp2(std::span<const uint8_t> msg, std::span<const uint8_t> dst);

// One field element to a point of E' (simplified SWU, then the 3-isogeny),
// without cofactor clearing.
G2Point map_to_curve_g2(const Fp2& u);

// The multiple h_eff * P that lands in G2.
G2Point clear_cofactor_g2(const G2Point& p);

G2Point hash_to_g2(std::span<const uint8_t> msg, std::span<const uint8_t> dst);

}  // namespace bls
