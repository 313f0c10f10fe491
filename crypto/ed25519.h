#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// Verifies an Ed25519 signature (64 bytes) of the message under the public key
// (32 bytes): true when it verifies, false when it does not. Other OpenSSL
// failures throw through throw_openssl_error.
bool ed25519_verify(const uint8_t* public_key, const uint8_t* signature,
                    const uint8_t* message, size_t message_length);

}  // namespace crypto
