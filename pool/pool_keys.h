#pragma once

#include <cstdint>
#include <string>

#include "crypto/bls12_381_keys.h"
#include "pool/identity/pool_identity.h"

namespace pool {

// The 96 characters of the key text hidden in the blob.
std::string unscramble_key_text(const ScrambledKey& blob);

// The pool's master public key, built on first use and kept for the life of
// the process. Server certificates are signed with its secret key.
const bls::G1Element& master_public_key();

// The farmer key mixed into every plot of that level byte: the master key for
// the levels of old plots (0 to 4), the master key plus the level's own key
// for 9 to 14. Any other level throws std::runtime_error "3f79d234".
const bls::G1Element& farmer_public_key(uint32_t level_byte);

inline constexpr size_t server_certificate_bytes = 136;
inline constexpr size_t server_certificate_message_bytes = 40;

// Checks the 136-byte server certificate of a session reply: the signed
// 40-byte message begins with its expiry time (signed 32-bit, little-endian),
// followed by an augmented-scheme signature under the master key. An expiry
// time not later than `now` (Unix seconds; 0 means the current time) gives
// false without looking at the signature; a signature that is not a valid
// compressed G2 point throws std::invalid_argument.
bool verify_server_certificate(const uint8_t* certificate, int64_t now);

// The same check under another key.
bool verify_server_certificate(const uint8_t* certificate, int64_t now, const bls::G1Element& signer);

}  // namespace pool
