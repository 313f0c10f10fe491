/*
 * Checks an Ed25519 signature with OpenSSL's one-shot EVP_DigestVerify. The unique_ptr deleters
 * free the context and key on every path, including when throw_openssl_error throws.
 */
#include "crypto/ed25519.h"

#include "runtime/openssl_error.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace crypto {

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

bool ed25519_verify(const uint8_t* public_key, const uint8_t* signature,
                    const uint8_t* message, size_t message_length)
{
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context) {
        runtime::throw_openssl_error();
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32));
    if (!key) {
        runtime::throw_openssl_error();
    }
    // Ed25519 takes no separate digest, so the digest argument is null.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        runtime::throw_openssl_error();
    }
    // A result of 1 means the signature is valid. A result of 0 means it is not: the error OpenSSL
    // queued for it is cleared before returning false. Any other value throws.
    const int result = EVP_DigestVerify(context.get(), signature, 64, message, message_length);
    if (result == 1) {
        return true;
    }
    if (result == 0) {
        ERR_clear_error();
        return false;
    }
    runtime::throw_openssl_error();
}

}  // namespace crypto
