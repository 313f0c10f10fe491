/*
 * Checks the augmented BLS signature scheme against rows from the shared vector file. It covers
 * seed-based key generation, hardened child derivation with its intermediate Lamport public key,
 * public keys, sums of keys and of points, and signatures. One scheme object serves every test.
 * Verification runs only a few times because each check needs pairings; it covers one valid case,
 * a wrong message, a wrong key and the point at infinity.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto/bls12_381_scheme.h"
#include "tests/crypto/bls_vectors.h"

namespace bls {
namespace {

using bls_test::tohex;
using bls_test::unhex;

const AugSchemeMPL scheme;

// FromBytes throws std::invalid_argument on bad input, so a malformed row aborts the test instead
// of failing one expectation.
PrivateKey key(const std::string& hex) { return PrivateKey::FromBytes(unhex(hex)); }

TEST(BlsScheme, KeyGenMatchesReference) {
    for (const auto& row : bls_test::vectors("keygen")) {
        EXPECT_EQ(tohex(scheme.KeyGen(unhex(row[0])).Serialize()), row[1]) << row[0];
    }
    for (const auto& row : bls_test::vectors("master")) {
        EXPECT_EQ(tohex(scheme.KeyGen(unhex(row[0])).Serialize()), row[1]) << row[0];
    }
    // A seed that is too short must throw instead of yielding a key.
    EXPECT_THROW(scheme.KeyGen(unhex(bls_test::vectors("keygen_short")[0][0])), std::invalid_argument);
}

TEST(BlsScheme, HardenedChildKeysMatchReference) {
    for (const auto& row : bls_test::vectors("child")) {
        PrivateKey parent = key(row[0]);
        // The index is stored in hex in the vector file and truncated to 32 bits.
        uint32_t index = static_cast<uint32_t>(std::stoul(row[1], nullptr, 16));
        uint8_t lamport[32];
        // The 32-byte intermediate Lamport public key is compared on its own. A mismatch then
        // points at that stage rather than at the final child key.
        lamport_public_key(parent, index, lamport);
        EXPECT_EQ(tohex(std::vector<uint8_t>(lamport, lamport + 32)), row[2]);
        EXPECT_EQ(tohex(scheme.DeriveChildSk(parent, index).Serialize()), row[3]);
    }
}

TEST(BlsScheme, SecretKeysPublicKeysAndSums) {
    for (const auto& row : bls_test::vectors("pubkey")) {
        PrivateKey sk = key(row[0]);
        EXPECT_EQ(tohex(sk.Serialize()), row[0]);
        EXPECT_EQ(tohex(sk.GetG1Element().Serialize()), row[1]);
    }
    for (const auto& row : bls_test::vectors("sksum")) {
        // Aggregate receives both keys as one span; the expected sum comes from the vector row.
        const PrivateKey keys[] = {key(row[0]), key(row[1])};
        EXPECT_EQ(tohex(PrivateKey::Aggregate(keys).Serialize()), row[2]);
    }
    for (const auto& row : bls_test::vectors("g1add")) {
        G1Element sum = G1Element::FromBytes(unhex(row[0])) + G1Element::FromBytes(unhex(row[1]));
        EXPECT_EQ(tohex(sum.Serialize()), row[2]);
    }
    for (const auto& row : bls_test::vectors("sk_bad")) {
        EXPECT_THROW(PrivateKey::FromBytes(unhex(row[0])), std::invalid_argument) << row[0];
    }
    // 31 and 33 bytes bracket the 32-byte secret key length.
    EXPECT_THROW(PrivateKey::FromBytes(std::vector<uint8_t>(31)), std::invalid_argument);
    EXPECT_THROW(PrivateKey::FromBytes(std::vector<uint8_t>(33)), std::invalid_argument);
}

TEST(BlsScheme, SignaturesMatchReferenceAndVerify) {
    auto rows = bls_test::vectors("sign");
    ASSERT_GE(rows.size(), 2u);
    for (const auto& row : rows) {
        PrivateKey sk = key(row[0]);
        EXPECT_EQ(tohex(scheme.Sign(sk, unhex(row[1])).Serialize()), row[3]);
    }
    // A handful of pairings only: valid, wrong message, wrong key.
    const auto& a = rows[0];
    const auto& b = rows[1];
    G1Element pk_a = G1Element::FromBytes(unhex(a[2]));
    G2Element sig_a = G2Element::FromBytes(unhex(a[3]));
    EXPECT_TRUE(scheme.Verify(pk_a, unhex(a[1]), sig_a));
    std::vector<uint8_t> other_message = unhex(a[1]);
    // Appending one zero byte makes a different message, which the same signature must not verify.
    other_message.push_back(0);
    EXPECT_FALSE(scheme.Verify(pk_a, other_message, sig_a));
    EXPECT_FALSE(scheme.Verify(G1Element::FromBytes(unhex(b[2])), unhex(a[1]), sig_a));
    // The public key at infinity never verifies, not even the signature at infinity.
    EXPECT_FALSE(scheme.Verify(G1Element(), unhex(a[1]), G2Element()));
}

TEST(BlsScheme, SignatureThatIsNotAPointThrows) {
    for (const auto& row : bls_test::vectors("g2_bad")) {
        // Only the rows labelled off_curve and off_subgroup are retried here, each through
        // G2Element::FromBytes.
        if (row[0] == "off_curve" || row[0] == "off_subgroup") {
            EXPECT_THROW(G2Element::FromBytes(unhex(row[1])), std::invalid_argument) << row[0];
        }
    }
}

}  // namespace
}  // namespace bls
