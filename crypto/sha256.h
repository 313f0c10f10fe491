#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace crypto {

// Frees a thread's digest context; an empty slot is skipped.
void free_thread_digest_context(EVP_MD_CTX*& slot);

// A digest context owned by one thread: declare it thread_local at the place
// that uses it. It is created at the first get() on that thread and freed when
// the thread ends, so the hot paths never allocate.
class ThreadDigestContext {
public:
    ThreadDigestContext() = default;
    ThreadDigestContext(const ThreadDigestContext&) = delete;
    ThreadDigestContext& operator=(const ThreadDigestContext&) = delete;
    ~ThreadDigestContext() { free_thread_digest_context(slot_); }

    // The context; an OpenSSL error when it cannot be created.
    EVP_MD_CTX* get();

private:
    EVP_MD_CTX* slot_ = nullptr;
};

// SHA-256 of the pieces in order, written to out (32 bytes), using the given
// context. Any failing OpenSSL call throws through throw_openssl_error.
void sha256_pieces(EVP_MD_CTX* context, uint8_t* out,
                   std::initializer_list<std::span<const uint8_t>> pieces);

// SHA-256(a || b || c) of three 32-byte values into out; returns out.
uint8_t* sha256_3x32(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c);

// SHA-256(a || b) of two 32-byte values into out; returns out.
uint8_t* sha256_2x32(uint8_t* out, const uint8_t* a, const uint8_t* b);

// SHA-256(a || b) of a 32-byte and an 8-byte value into out; returns out.
uint8_t* sha256_32_8(uint8_t* out, const uint8_t* a, const uint8_t* b);

}  // namespace crypto
