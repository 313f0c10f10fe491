/*
 * Makes the per-hello RSA key pairs through OpenSSL's EVP interface: a 1024-bit key with the
 * process-wide exponent, its modulus as 128 fixed bytes, and OAEP decryption with SHA-1. Every
 * OpenSSL result passes through check or a null test that throws the runtime's OpenSSL error,
 * while unique_ptr wrappers free contexts, keys and numbers on that path. The self test ties the
 * pieces together. It rebuilds a public-only key from the exported modulus, encrypts under it and
 * decrypts with the private key, so an export that does not match the key shows up.
 */
#include "pool/hello_key.h"

#include "runtime/openssl_error.h"
#include "runtime/runtime_assertion.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>

namespace pool {

namespace {

constexpr int modulus_bits = 1024;
// 1024 bits / 8 = 128 bytes; every modulus, ciphertext and scratch buffer here is sized by it.
constexpr size_t modulus_bytes = 128;
// 86 = 128 - 2 * 20 - 2, the largest message OAEP with the 20-byte SHA-1 digest admits under a
// 128-byte modulus.
constexpr size_t self_test_length = 86;

struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct NumberFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using NumberPtr = std::unique_ptr<BIGNUM, NumberFree>;

void check(int result)
{
    // EVP calls report failure as 0 or a negative value, so both throw.
    if (result <= 0) {
        runtime::throw_openssl_error();
    }
}

// OAEP with SHA-1 for both the label hash and MGF1, as the server uses it.
void set_oaep_padding(EVP_PKEY_CTX* context)
{
    check(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING));
    check(EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()));
    check(EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()));
}

// A key object holding only the public half: the given modulus and a copy of
// the shared exponent.
KeyPtr public_key_from_modulus(const uint8_t* modulus)
{
    // BN_bin2bn reads the 128 bytes big-endian, the layout rsa_modulus_bytes writes.
    NumberPtr n(BN_bin2bn(modulus, static_cast<int>(modulus_bytes), nullptr));
    NumberPtr e(BN_dup(rsa_public_exponent()));
    if (!n || !e) {
        runtime::throw_openssl_error();
    }
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                           &OSSL_PARAM_BLD_free);
    if (!builder) {
        runtime::throw_openssl_error();
    }
    check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()));
    check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()));
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(builder.get()), &OSSL_PARAM_free);
    if (!params) {
        runtime::throw_openssl_error();
    }
    KeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context) {
        runtime::throw_openssl_error();
    }
    check(EVP_PKEY_fromdata_init(context.get()));
    EVP_PKEY* key = nullptr;
    // Only the public half is selected, so this key can encrypt but holds nothing to decrypt with.
    check(EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()));
    return KeyPtr(key);
}

size_t rsa_oaep_encrypt(EVP_PKEY* key, const uint8_t* input, size_t input_length, uint8_t* output)
{
    KeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context) {
        runtime::throw_openssl_error();
    }
    check(EVP_PKEY_encrypt_init(context.get()));
    set_oaep_padding(context.get());
    // output_length enters as the buffer's capacity and comes back as the bytes written.
    size_t output_length = modulus_bytes;
    check(EVP_PKEY_encrypt(context.get(), output, &output_length, input, input_length));
    return output_length;
}

void run_rsa_self_test(bool corrupt_result)
{
    HelloKeyPairPtr pair = generate_hello_key_pair();
    std::array<uint8_t, modulus_bytes> modulus{};
    rsa_modulus_bytes(*pair, modulus.data());
    KeyPtr public_only = public_key_from_modulus(modulus.data());

    std::array<uint8_t, self_test_length> plain{};
    check(RAND_bytes(plain.data(), static_cast<int>(plain.size())));
    std::array<uint8_t, modulus_bytes> cipher{};
    const size_t cipher_length =
        rsa_oaep_encrypt(public_only.get(), plain.data(), plain.size(), cipher.data());
    // An OAEP ciphertext fills the modulus exactly, so anything but 128 bytes fails the assertion.
    runtime::check_runtime_assertion(cipher_length == modulus_bytes);

    std::array<uint8_t, modulus_bytes> decrypted{};
    const size_t decrypted_length =
        rsa_oaep_decrypt(*pair, cipher.data(), cipher_length, decrypted.data());
    if (corrupt_result) {
        // Flipping one bit makes the comparison below fail although the decryption itself
        // succeeded.
        decrypted[0] ^= 1;
    }
    runtime::check_runtime_assertion(decrypted_length == plain.size() &&
                                     std::equal(plain.begin(), plain.end(), decrypted.begin()));
}

}  // namespace

void free_hello_key_pair(HelloKeyPair* holder)
{
    // Accepts null and a holder without a key, so a partly built pair can still be released.
    if (holder == nullptr) {
        return;
    }
    if (holder->key != nullptr) {
        EVP_PKEY_free(holder->key);
    }
    delete holder;
}

const BIGNUM* rsa_public_exponent()
{
    // Built once under the guard of the static initialisation; read only after.
    static const NumberPtr exponent = [] {
        NumberPtr number(BN_new());
        if (!number) {
            runtime::throw_openssl_error();
        }
        // A fresh BIGNUM is zero, so this sets it to 3 once, inside the one-time initialiser.
        if (BN_is_zero(number.get())) {
            check(BN_set_word(number.get(), 3));
        }
        return number;
    }();
    return exponent.get();
}

HelloKeyPairPtr generate_hello_key_pair()
{
    KeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context) {
        runtime::throw_openssl_error();
    }
    check(EVP_PKEY_keygen_init(context.get()));
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), modulus_bits));
    // The call copies the exponent.
    NumberPtr exponent(BN_dup(rsa_public_exponent()));
    if (!exponent) {
        runtime::throw_openssl_error();
    }
    check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()));
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_generate(context.get(), &key));
    HelloKeyPairPtr pair(new HelloKeyPair);
    pair->key = key;
    return pair;
}

void rsa_modulus_bytes(const HelloKeyPair& pair, uint8_t* out)
{
    BIGNUM* modulus = nullptr;
    if (pair.key == nullptr ||
        EVP_PKEY_get_bn_param(pair.key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
        runtime::throw_openssl_error();
    }
    // EVP_PKEY_get_bn_param hands back a new BIGNUM, owned here so it is freed on every return,
    // including the throw below.
    NumberPtr owned(modulus);
    // BN_bn2binpad pads a shorter modulus with leading zeros and returns -1 when it needs more
    // than 128 bytes.
    if (BN_bn2binpad(modulus, out, static_cast<int>(modulus_bytes)) !=
        static_cast<int>(modulus_bytes)) {
        runtime::throw_openssl_error();
    }
}

size_t rsa_oaep_decrypt(const HelloKeyPair& pair, const uint8_t* input, size_t input_length,
                        uint8_t* output)
{
    KeyContextPtr context(EVP_PKEY_CTX_new(pair.key, nullptr));
    if (!context) {
        runtime::throw_openssl_error();
    }
    check(EVP_PKEY_decrypt_init(context.get()));
    set_oaep_padding(context.get());
    // Decrypt through a scratch buffer so the output may alias the input.
    std::array<uint8_t, modulus_bytes> plain{};
    size_t plain_length = plain.size();
    check(EVP_PKEY_decrypt(context.get(), plain.data(), &plain_length, input, input_length));
    // Only plain_length bytes reach output, at most 86 for OAEP under this key; the whole scratch
    // buffer is then cleansed.
    std::copy_n(plain.begin(), plain_length, output);
    OPENSSL_cleanse(plain.data(), plain.size());
    return plain_length;
}

void rsa_self_test()
{
    run_rsa_self_test(false);
}

namespace detail {
void rsa_self_test_with_corrupted_result()
{
    run_rsa_self_test(true);
}
}  // namespace detail

}  // namespace pool
