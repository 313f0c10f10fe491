#pragma once

// Stand-in for the plot keys and the pool keys until they land: the key
// record layout that a share carries, and the server-certificate check under
// a given signer. Deleted when the real key files arrive.

#include <cstddef>
#include <cstdint>

#include "pool/bls12_381_keys.h"

namespace pool {

enum class PlotKeyKind : uint8_t {
    own = 0,
    delegated = 1,
    resolved = 2,
};

// The key record kept in the first 161 bytes of a plot header's key block.
struct PlotKeyRecord {
    uint8_t kind;
    uint8_t secret_key0[32];
    uint8_t secret_key1[32];
    uint8_t public_key1[48];
    uint8_t delegated_public_key[48];
};
static_assert(sizeof(PlotKeyRecord) == 161);

inline constexpr size_t server_certificate_bytes = 136;
inline constexpr size_t server_certificate_message_bytes = 40;

// The 136-byte certificate: 40 signed bytes (expiry time first, signed 32-bit
// little-endian) and an augmented-scheme signature under the signer. An
// expiry not later than `now` (0: the current time) gives false without
// looking at the signature; a malformed signature throws.
bool verify_server_certificate(const uint8_t* certificate, int64_t now, const bls::G1Element& signer);

}  // namespace pool
