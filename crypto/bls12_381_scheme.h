// The augmented BLS signature scheme over BLS12-381 (public keys in G1,
// signatures in G2): a signature covers the signer's 48-byte public key
// followed by the message. Also the key derivations used with it: key
// generation from a seed (HKDF-SHA256 with the salt "BLS-SIG-KEYGEN-SALT-",
// reduced modulo r) and hardened child keys through a Lamport public key.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/bls12_381_keys.h"

namespace bls {

class AugSchemeMPL {
public:
    static constexpr const char* CIPHERSUITE_ID = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG_";

    // The seed must hold at least 32 bytes (std::invalid_argument otherwise).
    PrivateKey KeyGen(std::span<const uint8_t> seed) const;
    PrivateKey DeriveChildSk(const PrivateKey& parent, uint32_t index) const;

    G2Element Sign(const PrivateKey& key, std::span<const uint8_t> message) const;
    // False for the public key at infinity.
    bool Verify(const G1Element& public_key, std::span<const uint8_t> message, const G2Element& signature) const;
};

// The 32-byte compressed Lamport public key from which the hardened child of
// `parent` with `index` is generated (exposed for known-answer tests).
void lamport_public_key(const PrivateKey& parent, uint32_t index, uint8_t out[32]);

}  // namespace bls
