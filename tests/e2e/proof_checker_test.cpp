/*
 * Checks the test pool's proof checker against every loaded real proof: it must accept each, give
 * a quality whose hex matches the reference read from a file of challenge and quality pairs, and
 * refuse the proof once one bit of its x values or of its challenge is flipped.
 */
#include "tests/support/proof_checker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/pos/real_proofs.h"

namespace {

std::string hex(const uint8_t* bytes, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // High nibble first, so byte 0xa7 becomes "a7".
        out += "0123456789abcdef"[bytes[i] >> 4];
        out += "0123456789abcdef"[bytes[i] & 15];
    }
    return out;
}

// The test pool's checker against the real proofs and their reference
// qualities; one flipped bit anywhere in a proof breaks it.
TEST(ProofChecker, AcceptsTheRealProofsWithTheirQualitiesAndRefusesDamagedOnes)
{
    const char* qualities_path = std::getenv("POS_QUALITIES_FILE");
    std::ifstream in(qualities_path != nullptr ? qualities_path : CLIENT_TEST_DATA "/pos_qualities.txt");
    std::map<std::string, std::string> reference;
    std::string challenge, quality;
    // A missing or unreadable file leaves the map empty, so the lookup assertion below fails for
    // every proof.
    while (in >> challenge >> quality)
        reference[challenge] = quality;

    size_t index = 0;
    for (const pos::test::RealProof& proof : pos::test::load_real_proofs()) {
        const auto checked = test_support::check_proof(proof.plot_id, proof.challenge, proof.x);
        ASSERT_TRUE(checked) << proof.challenge_hex;
        const auto known = reference.find(proof.challenge_hex);
        ASSERT_NE(known, reference.end()) << "no reference quality for " << proof.challenge_hex;
        EXPECT_EQ(hex(checked->data(), 32), known->second);

        pos::test::RealProof damaged = proof;
        // The flipped position moves with each proof: index 33 flips bit 1 of x[33].
        damaged.x[index % 64] ^= 1u << (index % 32);
        ++index;
        EXPECT_FALSE(test_support::check_proof(damaged.plot_id, damaged.challenge, damaged.x));
        damaged = proof;
        damaged.challenge[3] ^= 0x10;
        EXPECT_FALSE(test_support::check_proof(damaged.plot_id, damaged.challenge, damaged.x));
    }
}

}  // namespace
