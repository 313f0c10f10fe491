/*
 * Checks a server certificate against a given signer. A signed 32-bit little-endian expiry in the
 * first four bytes must lie after `now`, and the signature that follows the 40 signed bytes must
 * verify under the augmented BLS scheme.
 */
#include "pool/packets_keys_standin.h"

#include <ctime>
#include <span>

#include "pool/bls12_381_scheme.h"

namespace pool {

bool verify_server_certificate(const uint8_t* certificate, int64_t now, const bls::G1Element& signer)
{
    if (now == 0) {
        now = static_cast<int64_t>(std::time(nullptr));
    }
    // For example, bytes 00 00 00 80 read as -2147483648, which is never after `now`, so the check
    // returns false.
    const int32_t expiry = static_cast<int32_t>(
        static_cast<uint32_t>(certificate[0]) | static_cast<uint32_t>(certificate[1]) << 8 |
        static_cast<uint32_t>(certificate[2]) << 16 | static_cast<uint32_t>(certificate[3]) << 24);
    if (expiry <= now) {
        return false;
    }
    const bls::G2Element signature = bls::G2Element::FromBytes(
        std::span<const uint8_t>(certificate + server_certificate_message_bytes, bls::G2Element::SIZE));
    // The scheme object is built once, on the first call, and reused afterwards.
    static const bls::AugSchemeMPL scheme;
    return scheme.Verify(signer, std::span<const uint8_t>(certificate, server_certificate_message_bytes),
                         signature);
}

}  // namespace pool
