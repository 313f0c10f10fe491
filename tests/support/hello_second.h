#pragma once

// The second at which the client's pool thread stands in the whole-program
// tests, and the real proof that answers a hello made at that second: the
// hello's challenge, BLAKE3 of the second's four little-endian bytes, begins
// with the same 32 bits as that proof's challenge, so a plot holding the
// proof finds it for the hello. The second was found by hashing every second
// from 1600000000 to 2140000000 against the challenges of tests/data/pos.txt.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "crypto/blake3_hasher.h"
#include "tests/pos/real_proofs.h"

namespace test_support {

inline constexpr int64_t hello_second = 1747207802;
inline constexpr const char* hello_second_challenge =
    "11cd211b28e1188c9f3ae6ba83b642477ce2a0814affeda9e02478858d59b321";

// The proof of the proof file whose challenge the hello second answers; fails
// the calling test when the file does not hold it.
inline pos::test::RealProof hello_second_proof()
{
    for (const pos::test::RealProof& proof : pos::test::load_real_proofs()) {
        if (proof.challenge_hex != hello_second_challenge)
            continue;
        const uint8_t second[4] = {uint8_t(hello_second), uint8_t(hello_second >> 8), uint8_t(hello_second >> 16),
                                   uint8_t(hello_second >> 24)};
        uint8_t challenge[32];
        crypto::Blake3Hasher hasher;
        hasher.update(second, sizeof(second));
        hasher.finalize(challenge, sizeof(challenge));
        EXPECT_TRUE(std::equal(challenge, challenge + 4, proof.challenge)) << "the hello second answers another proof";
        return proof;
    }
    ADD_FAILURE() << "the proof file holds no proof for challenge " << hello_second_challenge;
    return {};
}

}  // namespace test_support
