#include <gtest/gtest.h>

#include "crypto/bls12_381_hash_to_curve.h"
#include "tests/crypto/bls_vectors.h"

namespace bls {
namespace {

using bls_test::unhex;

Fp2 fp2_hex(const std::string& c0, const std::string& c1) {
    std::vector<uint8_t> a = unhex(c0), b = unhex(c1);
    Fp2 r;
    EXPECT_TRUE(Fp::from_bytes(a.data(), r.c0));
    EXPECT_TRUE(Fp::from_bytes(b.data(), r.c1));
    return r;
}

// Published vectors of RFC 9380 for expand_message_xmd with SHA-256.
TEST(BlsHashToCurve, ExpandMessageXmdMatchesPublishedVectors) {
    for (const auto& row : bls_test::vectors("xmd")) {
        std::vector<uint8_t> dst = unhex(row[0]), msg = unhex(row[1]);
        size_t length = std::stoul(row[2], nullptr, 16);
        EXPECT_EQ(expand_message_xmd(msg, dst, length), unhex(row[3]));
    }
    std::vector<uint8_t> long_dst(256, 'x');
    EXPECT_THROW(expand_message_xmd({}, long_dst, 32), std::invalid_argument);
}

// Published vectors of RFC 9380 for BLS12381G2_XMD:SHA-256_SSWU_RO_.
TEST(BlsHashToCurve, HashToG2MatchesPublishedVectors) {
    std::vector<uint8_t> dst = unhex(bls_test::vectors("h2c_dst")[0][0]);

    // The first element of the empty message and its image before cofactor clearing.
    auto map = bls_test::vectors("h2c_map")[0];
    auto [u0, u1] = hash_to_field_fp2({}, dst);
    EXPECT_EQ(u0, fp2_hex(map[0], map[1]));
    Affine<Fp2> q0 = map_to_curve_g2(u0).to_affine();
    EXPECT_EQ(q0.x, fp2_hex(map[2], map[3]));
    EXPECT_EQ(q0.y, fp2_hex(map[4], map[5]));
    // Before cofactor clearing the point is outside G2; both membership tests agree.
    G2Point raw = map_to_curve_g2(u0);
    EXPECT_FALSE(g2_is_in_subgroup(raw));
    EXPECT_FALSE(raw.is_in_subgroup());
    G2Point cleared = clear_cofactor_g2(raw);
    EXPECT_TRUE(g2_is_in_subgroup(cleared));
    EXPECT_TRUE(cleared.is_in_subgroup());

    for (const auto& row : bls_test::vectors("h2c")) {
        Affine<Fp2> p = hash_to_g2(unhex(row[0]), dst).to_affine();
        EXPECT_EQ(p.x, fp2_hex(row[1], row[2])) << row[0];
        EXPECT_EQ(p.y, fp2_hex(row[3], row[4])) << row[0];
    }
}

}  // namespace
}  // namespace bls
