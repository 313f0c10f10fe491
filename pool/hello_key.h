#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pool {

// The RSA key pair of one hello: a fresh 1024-bit key with public exponent 3.
// Its modulus travels in the hello; its private key opens the session reply's
// key block.
struct HelloKeyPair {
    EVP_PKEY* key = nullptr;
};

// Frees the RSA key when there is one, then the holder.
void free_hello_key_pair(HelloKeyPair* holder);

struct HelloKeyPairFree {
    void operator()(HelloKeyPair* holder) const { free_hello_key_pair(holder); }
};
using HelloKeyPairPtr = std::unique_ptr<HelloKeyPair, HelloKeyPairFree>;

// The process-wide RSA public exponent (3), made once on first use and freed
// at process exit.
const BIGNUM* rsa_public_exponent();

// A new 1024-bit RSA key pair with the shared public exponent.
HelloKeyPairPtr generate_hello_key_pair();

// Writes the key's modulus big-endian, left-padded with zeros, to exactly 128
// bytes; a missing modulus or any other length is an OpenSSL error.
void rsa_modulus_bytes(const HelloKeyPair& pair, uint8_t* out);

// RSA-OAEP (SHA-1, MGF1-SHA-1, empty label) private decryption of input_length
// bytes into output, which has room for 128 bytes and may be the input.
// Returns the length of the plaintext; a failure is an OpenSSL error.
size_t rsa_oaep_decrypt(const HelloKeyPair& pair, const uint8_t* input, size_t input_length,
                        uint8_t* output);

// Known-answer check of the RSA path: encrypts 86 random bytes under a public
// key rebuilt from a fresh key's modulus and decrypts them with the private
// key. A mismatch ends the process with "runtime assertion"; other OpenSSL
// failures throw.
void rsa_self_test();

namespace detail {
// rsa_self_test with one bit of the decrypted text flipped, so tests can see
// the mismatch path.
void rsa_self_test_with_corrupted_result();
}  // namespace detail

}  // namespace pool
