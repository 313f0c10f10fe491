#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace crypto {

// Frees a thread's cipher context; an empty slot is skipped.
void free_thread_cipher_context(EVP_CIPHER_CTX*& slot);

// A cipher context owned by one thread (declared thread_local where used);
// created at the first get() and freed when the thread ends.
class ThreadCipherContext {
public:
    ThreadCipherContext() = default;
    ThreadCipherContext(const ThreadCipherContext&) = delete;
    ThreadCipherContext& operator=(const ThreadCipherContext&) = delete;
    ~ThreadCipherContext() { free_thread_cipher_context(slot_); }

    EVP_CIPHER_CTX* get();

private:
    EVP_CIPHER_CTX* slot_ = nullptr;
};

// AES-128-GCM without additional data. The IV is the 8 bytes of the nonce in
// little-endian order. Encrypts length bytes of input into output (which may be
// the input) and writes the 16-byte tag. Throws "AEAD encryption failed" when
// the cipher does not return exactly length bytes.
void aes128_gcm_encrypt(const uint8_t* input, int32_t length, const uint8_t* key,
                        uint64_t nonce, uint8_t* output, uint8_t* tag);

// The reverse: true when the tag verifies (output then holds the plaintext),
// false when it does not (output is then not to be used). Throws "AEAD
// decryption failed" when the cipher does not return exactly length bytes.
bool aes128_gcm_decrypt(const uint8_t* input, int32_t length, const uint8_t* key,
                        uint64_t nonce, uint8_t* output, const uint8_t* tag);

}  // namespace crypto
