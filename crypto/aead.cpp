/*
 * Wraps OpenSSL's AES-128-GCM for encryption and decryption, each reusing a cipher context kept
 * per thread. Every call fully re-initialises that context (cipher, then IV length, then key and
 * IV), so nothing carries over from an earlier call. OpenSSL failures become exceptions through
 * runtime::throw_openssl_error, while a failed tag check on decryption is a false return.
 */
#include "crypto/aead.h"

#include "runtime/openssl_error.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace crypto {

void free_thread_cipher_context(EVP_CIPHER_CTX*& slot)
{
    if (slot != nullptr) {
        EVP_CIPHER_CTX_free(slot);
        slot = nullptr;
    }
}

// Creates the context on first use only; if creation fails it throws with slot_ still null, so the
// next call tries again.
EVP_CIPHER_CTX* ThreadCipherContext::get()
{
    if (slot_ == nullptr) {
        slot_ = EVP_CIPHER_CTX_new();
        if (slot_ == nullptr) {
            runtime::throw_openssl_error();
        }
    }
    return slot_;
}

namespace {

constexpr int iv_length = 8;
constexpr int tag_length = 16;

// Little-endian: nonce 0x0102 gives the iv bytes 02 01 00 00 00 00 00 00.
void nonce_to_iv(uint64_t nonce, uint8_t* iv)
{
    for (int i = 0; i < iv_length; ++i) {
        iv[i] = static_cast<uint8_t>(nonce >> (8 * i));
    }
}

void check(int result)
{
    if (result != 1) {
        runtime::throw_openssl_error();
    }
}

}  // namespace

void aes128_gcm_encrypt(const uint8_t* input, int32_t length, const uint8_t* key,
                        uint64_t nonce, uint8_t* output, uint8_t* tag)
{
    // Each function keeps its own thread_local context, freed by its destructor when the thread
    // exits, so no context is shared between threads.
    thread_local ThreadCipherContext thread_context;
    EVP_CIPHER_CTX* context = thread_context.get();
    uint8_t iv[iv_length];
    nonce_to_iv(nonce, iv);

    check(EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr));
    // The IV length is set after the cipher is chosen and before the key and IV are given, which
    // is why initialisation is split over two init calls.
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, iv_length, nullptr));
    check(EVP_EncryptInit_ex(context, nullptr, nullptr, key, iv));

    int update_length = 0;
    // With length 0 the update is skipped, but the final step and the tag still run.
    if (length > 0) {
        check(EVP_EncryptUpdate(context, output, &update_length, input, length));
    }
    int final_length = 0;
    check(EVP_EncryptFinal_ex(context, output + update_length, &final_length));
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, tag_length, tag));
    if (update_length + final_length != length) {
        throw std::runtime_error("AEAD encryption failed");
    }
}

bool aes128_gcm_decrypt(const uint8_t* input, int32_t length, const uint8_t* key,
                        uint64_t nonce, uint8_t* output, const uint8_t* tag)
{
    thread_local ThreadCipherContext thread_context;
    EVP_CIPHER_CTX* context = thread_context.get();
    uint8_t iv[iv_length];
    nonce_to_iv(nonce, iv);

    check(EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr));
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, iv_length, nullptr));
    check(EVP_DecryptInit_ex(context, nullptr, nullptr, key, iv));

    int update_length = 0;
    if (length > 0) {
        check(EVP_DecryptUpdate(context, output, &update_length, input, length));
    }
    // The control call only reads the tag; OpenSSL's signature is not const.
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, tag_length,
                              const_cast<uint8_t*>(tag)));
    int final_length = 0;
    // The tag set above is checked here; on failure output already holds the bytes written by the
    // update.
    if (EVP_DecryptFinal_ex(context, output + update_length, &final_length) <= 0) {
        // A wrong tag is an answer, not an error: leave nothing queued that a
        // later failure report would pick up first.
        ERR_clear_error();
        return false;
    }
    if (update_length + final_length != length) {
        throw std::runtime_error("AEAD decryption failed");
    }
    return true;
}

}  // namespace crypto
