/*
 * Hashes concatenations of fixed-size inputs with SHA-256, reusing one OpenSSL digest context per
 * thread and per calling function. Each helper's thread_local ThreadDigestContext creates its
 * context on first use and frees it when the thread ends.
 */
#include "crypto/sha256.h"

#include "runtime/openssl_error.h"

#include <openssl/evp.h>

namespace crypto {

void free_thread_digest_context(EVP_MD_CTX*& slot)
{
    if (slot != nullptr) {
        EVP_MD_CTX_free(slot);
        slot = nullptr;
    }
}

EVP_MD_CTX* ThreadDigestContext::get()
{
    // The context is created lazily. A failed allocation throws and leaves slot_ null, so the next
    // call tries again.
    if (slot_ == nullptr) {
        slot_ = EVP_MD_CTX_new();
        if (slot_ == nullptr) {
            runtime::throw_openssl_error();
        }
    }
    return slot_;
}

void sha256_pieces(EVP_MD_CTX* context, uint8_t* out,
                   std::initializer_list<std::span<const uint8_t>> pieces)
{
    // Initialising again on each call resets the reused context, so nothing from an earlier hash,
    // finished or interrupted by a throw, carries into this one.
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        runtime::throw_openssl_error();
    }
    for (const auto& piece : pieces) {
        if (EVP_DigestUpdate(context, piece.data(), piece.size()) != 1) {
            runtime::throw_openssl_error();
        }
    }
    if (EVP_DigestFinal_ex(context, out, nullptr) != 1) {
        runtime::throw_openssl_error();
    }
}

uint8_t* sha256_3x32(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c)
{
    thread_local ThreadDigestContext context;
    sha256_pieces(context.get(), out, {{a, 32}, {b, 32}, {c, 32}});
    return out;
}

uint8_t* sha256_2x32(uint8_t* out, const uint8_t* a, const uint8_t* b)
{
    thread_local ThreadDigestContext context;
    sha256_pieces(context.get(), out, {{a, 32}, {b, 32}});
    return out;
}

uint8_t* sha256_32_8(uint8_t* out, const uint8_t* a, const uint8_t* b)
{
    thread_local ThreadDigestContext context;
    sha256_pieces(context.get(), out, {{a, 32}, {b, 8}});
    return out;
}

}  // namespace crypto
