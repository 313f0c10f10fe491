/*
 * Runs known-answer checks of the client's hashing, pool arithmetic, ciphers and address codec,
 * each test computing a value from fixed input and handing the comparison to
 * check_runtime_assertion. Stored answers are held as hex text and turned into bytes only when a
 * test runs, by hex32 or, for the 16-byte BLAKE3 output, hex16. run_self_tests calls the tests one
 * after another in a fixed order, and the first exception, such as an OpenSSL failure, stops the
 * rest and yields 1.
 */
#include "app/self_tests.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/blake3_hasher.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "crypto/text_encoding.h"
#include "pool/hello_key.h"
#include "pool/plot_keys.h"
#include "pool/share_difficulty.h"
#include "runtime/hex_text.h"
#include "runtime/openssl_error.h"
#include "runtime/runtime_assertion.h"

namespace {

using runtime::check_runtime_assertion;
using Bytes32 = std::array<uint8_t, 32>;

// Known answers, as text, converted when the tests run.
constexpr const char* sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* sha256_abc_xyz0 = "54552ef9aba9c1cc1cc850e462da5c40bfa20fd06cd0f3e8899db0894d484c93";
constexpr const char* blake3_farm_client0 = "d7640b2c9a688ec08de6c3beff04483b";
constexpr const char* difficulty_a1 = "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19";
constexpr const char* difficulty_b1 = "428a2f9871374491b5c0fbcfe9b5dba53956c25b59f111f1923f82a4ab1c5ed5";
constexpr uint64_t difficulty_1 = 1000;
constexpr uint64_t iterations_1 = 10486819812ull;
constexpr const char* difficulty_a2 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* difficulty_b2 = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr uint64_t difficulty_2 = 5000000000ull;
constexpr uint64_t iterations_2 = 5243099821478083932ull;
constexpr const char* sample_address = "xch14s505pzl8wu9l334rjhn53jaaxq6ee28r2dgy8masnzx0qd828aq4zdd5j";
constexpr const char* sample_puzzle_hash = "ac28fa045f3bb85fc6351caf3a465de981ace5471a9a821f7d84c46781a751fa";

Bytes32 hex32(const char* text)
{
    Bytes32 out{};
    // Parsing and its failures are left to crypto::hex_to_bytes32.
    crypto::hex_to_bytes32(text, out.data());
    return out;
}

// The 32 hex digits of the BLAKE3 answer.
std::array<uint8_t, 16> hex16(const char* text)
{
    // Two digits make a byte, high nibble first: "3f" gives 3, then 3 << 4 | 15 = 63; any non-hex
    // character throws invalid_argument, which run_self_tests turns into 1.
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16; ++i) {
        uint8_t byte = 0;
        for (size_t half = 0; half < 2; ++half) {
            const int v = runtime::hex_digit_value(text[2 * i + half]);
            if (v < 0)
                throw std::invalid_argument("Invalid hex character");
            byte = uint8_t(byte << 4 | v);
        }
        out[i] = byte;
    }
    return out;
}

std::span<const uint8_t> bytes_of(const char* text, size_t length)
{
    // The view borrows the text without copying it, and its length is the caller's, so it may take
    // in the terminating NUL.
    return {reinterpret_cast<const uint8_t*>(text), length};
}

void test_sha256(bool break_answer)
{
    // A separate thread-local context serves each of the three digests below.
    static thread_local crypto::ThreadDigestContext first, second, third;
    Bytes32 expected = hex32(sha256_abc);
    // Flipping the lowest bit of the first expected byte makes the first check fail; the answer of
    // the third check stays untouched.
    if (break_answer)
        expected[0] ^= 1;
    const char message[3] = {'a', 'b', 'c'};

    Bytes32 digest{};
    crypto::sha256_pieces(first.get(), digest.data(), {bytes_of(message, 3)});
    check_runtime_assertion(digest == expected);

    // The same three bytes, copied into a heap block, must give the same digest as the stack
    // array.
    const std::unique_ptr<char[]> heap(new char[3]);
    std::memcpy(heap.get(), message, 3);
    crypto::sha256_pieces(second.get(), digest.data(), {bytes_of(heap.get(), 3)});
    check_runtime_assertion(digest == expected);

    // Length 4 takes the NUL after "xyz", so the two pieces hash seven bytes, "abc", "xyz" and a
    // zero, checked against their own answer.
    crypto::sha256_pieces(third.get(), digest.data(), {bytes_of(message, 3), bytes_of("xyz", 4)});
    check_runtime_assertion(digest == hex32(sha256_abc_xyz0));
}

void test_blake3()
{
    crypto::Blake3Hasher& hasher = crypto::thread_blake3_hasher();
    // The hasher is shared within the thread, so reset clears whatever an earlier use left in it.
    hasher.reset();
    hasher.update("farm", 4);
    // Length 7 includes the NUL after "client", so 11 bytes are hashed before 16 bytes of output
    // are read.
    hasher.update("client", 7);
    std::array<uint8_t, 16> out{};
    hasher.finalize(out.data(), out.size());
    check_runtime_assertion(out == hex16(blake3_farm_client0));
}

void test_share_difficulty()
{
    const struct {
        const char* a;
        const char* b;
        uint64_t difficulty;
        uint64_t iterations;
    } cases[] = {{difficulty_a1, difficulty_b1, difficulty_1, iterations_1},
                 {difficulty_a2, difficulty_b2, difficulty_2, iterations_2}};
    for (const auto& c : cases) {
        const Bytes32 a = hex32(c.a), b = hex32(c.b);
        Bytes32 digest{};
        // Each case hashes the two 32-byte values a and b into one digest; required_iterations of
        // that digest at the case's difficulty must equal the stored count.
        crypto::sha256_2x32(digest.data(), a.data(), b.data());
        check_runtime_assertion(pool::required_iterations(digest.data(), c.difficulty) == c.iterations);
    }
}

void test_aes_gcm()
{
    std::array<uint8_t, 256> plaintext{}, ciphertext{}, decrypted{};
    for (size_t i = 0; i < plaintext.size(); ++i)
        plaintext[i] = uint8_t(i * 7 + 3);
    const std::array<uint8_t, 16> key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::array<uint8_t, 16> tag{};
    crypto::aes128_gcm_encrypt(plaintext.data(), int32_t(plaintext.size()), key.data(), 0, ciphertext.data(),
                             tag.data());
    // Both calls pass 0 as the fourth argument; decryption must accept the tag encryption produced
    // and must return the original 256 bytes.
    const bool ok = crypto::aes128_gcm_decrypt(ciphertext.data(), int32_t(ciphertext.size()), key.data(), 0,
                                             decrypted.data(), tag.data());
    check_runtime_assertion(ok && decrypted == plaintext);
}

void test_ed25519()
{
    struct PkeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct PctxFree {
        void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    };
    struct MdFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    // The deleters free each OpenSSL object on every path out, the throws below included.
    std::unique_ptr<EVP_PKEY_CTX, PctxFree> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw_key = nullptr;
    // A fresh Ed25519 key is made on each run; only its raw 32-byte halves are used afterwards.
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &raw_key) <= 0)
        runtime::throw_openssl_error();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw_key);
    std::array<uint8_t, 32> public_key{}, private_key{};
    size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) <= 0 || length != 32)
        runtime::throw_openssl_error();
    length = 32;
    if (EVP_PKEY_get_raw_private_key(key.get(), private_key.data(), &length) <= 0 || length != 32)
        runtime::throw_openssl_error();

    // The private half is imported again as a new key, so signing starts from the raw bytes alone.
    std::unique_ptr<EVP_PKEY, PkeyFree> signer(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    if (!signer || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, signer.get()) <= 0)
        runtime::throw_openssl_error();
    std::vector<uint8_t> message(1024);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = uint8_t(i * 13 + 1);
    size_t signature_length = 0;
    // A first call with a null buffer reports the signature size, which must be 64 before the
    // second call writes into the array.
    if (EVP_DigestSign(md.get(), nullptr, &signature_length, message.data(), message.size()) <= 0 ||
        signature_length != 64)
        runtime::throw_openssl_error();
    std::array<uint8_t, 64> signature{};
    if (EVP_DigestSign(md.get(), signature.data(), &signature_length, message.data(), message.size()) <= 0)
        runtime::throw_openssl_error();
    // The signature OpenSSL made must pass crypto::ed25519_verify over the same 1024-byte message.
    check_runtime_assertion(
        crypto::ed25519_verify(public_key.data(), signature.data(), message.data(), message.size()));
}

void test_payout_address()
{
    Bytes32 puzzle_hash{};
    // The address decodes to the stored puzzle hash, and regrouping that hash from 8-bit into
    // 5-bit values and encoding it under the "xch" prefix must give back the exact address text.
    check_runtime_assertion(crypto::decode_address(sample_address, puzzle_hash.data()));
    check_runtime_assertion(puzzle_hash == hex32(sample_puzzle_hash));
    std::vector<uint8_t> values;
    crypto::convert_bits_8_to_5(puzzle_hash, values);
    check_runtime_assertion(crypto::bech32_encode("xch", values) == sample_address);
}

}  // namespace

int run_self_tests(bool break_first_answer)
{
    // The order is fixed, and an exception from any test, parsers and OpenSSL included, ends the
    // run with 1 and skips every test after it.
    try {
        test_sha256(break_first_answer);
        test_blake3();
        pool::key_derivation_self_test();
        test_share_difficulty();
        test_aes_gcm();
        pool::rsa_self_test();
        test_ed25519();
        test_payout_address();
        return 0;
    } catch (...) {
        return 1;
    }
}
