/*
 * Tests the client's lower-level crypto wrappers. These are fixed-shape SHA-256 helpers that hash
 * 40, 64 or 96 bytes passed as separate pointers, AES-128-GCM keyed by a 64-bit nonce, Ed25519
 * verification, the RSA hello key pair, and the turning of OpenSSL errors into exceptions. Known
 * answers come from inline hex, a data file of GCM cases and RFC 8032. Several tests check that
 * failures leave nothing on the OpenSSL error queue, so where a test clears that queue matters.
 */
#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "crypto/text_encoding.h"
#include "pool/hello_key.h"
#include "runtime/openssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text)
{
    // "-" stands for an empty byte string, as in the vector files. Anything else goes through
    // hex_to_bytes and its validation.
    return text == "-" ? Bytes{} : crypto::hex_to_bytes(text);
}

Bytes counting_bytes(size_t count, uint8_t first = 0)
{
    Bytes bytes(count);
    // Values count up from first and wrap modulo 256, so counting_bytes(16, 9) gives 9 through 24.
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// NIST SHAVS short-message vectors of exactly 40 and 64 bytes, and a 96-byte
// answer computed with coreutils' sha256sum over the bytes 0..95.
TEST(Sha256, FixedShapesMatchKnownDigests)
{
    uint8_t out[32];
    const Bytes m40 = hex(
        "0b274b6a9dc0d023d33762c8161fd627046fd890c385dcf1956b5740ad582e19427a6ea9e1f23fca");
    // The helper takes the first 32 bytes and a pointer to the last 8. It returns its output
    // pointer, which is checked as well.
    EXPECT_EQ(crypto::sha256_32_8(out, m40.data(), m40.data() + 32), out);
    EXPECT_EQ(Bytes(out, out + 32),
              hex("3f0d507bbd9837ebd761fb57ba85bf05d078e15f42bbdd8870e331525c65d55d"));

    const Bytes m64 = hex(
        "3d007ab1483de3511ce9a7edc7a9610bcacac0ec6f3d7cb45de08fcc6a00a185b01bc4fee3ea6147e29e72c6"
        "8b6bf2dad44392bf17e4aeb2ae147f55c02b9254");
    crypto::sha256_2x32(out, m64.data(), m64.data() + 32);
    EXPECT_EQ(Bytes(out, out + 32),
              hex("b9e850d487a74e6b8e07330b7648b6c1aa84cdcc16b238c96d47613de313e2f9"));

    const Bytes m96 = counting_bytes(96);
    // Three pointers into one 96-byte buffer must give the same digest as hashing the bytes 0..95
    // in one piece.
    crypto::sha256_3x32(out, m96.data(), m96.data() + 32, m96.data() + 64);
    EXPECT_EQ(Bytes(out, out + 32),
              hex("08359b108fa567f5dcf319fa3434da6abbc1d595f426372666447f09cc5a87dc"));
}

TEST(Sha256, ThreadsKeepTheirOwnContexts)
{
    const Bytes input = counting_bytes(96);
    uint8_t expected[32];
    // The expected digest is computed once on the main thread. Each worker repeats the hash 200
    // times so that concurrent calls overlap.
    crypto::sha256_3x32(expected, input.data(), input.data() + 32, input.data() + 64);
    std::vector<std::thread> threads;
    std::array<bool, 4> same{};
    for (size_t t = 0; t < same.size(); ++t) {
        threads.emplace_back([&, t] {
            bool all_same = true;
            for (int i = 0; i < 200; ++i) {
                uint8_t out[32];
                crypto::sha256_3x32(out, input.data(), input.data() + 32, input.data() + 64);
                all_same = all_same && std::equal(out, out + 32, expected);
            }
            // Each thread writes only its own slot, and the slots are read after every join, so no
            // lock is needed.
            same[t] = all_same;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (bool s : same) {
        EXPECT_TRUE(s);
    }
}

struct GcmCase {
    Bytes key;
    uint64_t nonce;
    Bytes plain;
    Bytes cipher;
    Bytes tag;
};

std::vector<GcmCase> load_gcm_cases()
{
    // CLIENT_TEST_DATA is a string literal joined at compile time. A missing file yields no cases,
    // which the size assertion in the test catches.
    std::ifstream file(CLIENT_TEST_DATA "/aes128_gcm_known_answers.txt");
    std::vector<GcmCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        // Blank lines and lines starting with # are skipped. Every other line holds five
        // whitespace-separated fields, with the nonce in hex.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string key, nonce, plain, cipher, tag;
        fields >> key >> nonce >> plain >> cipher >> tag;
        cases.push_back({hex(key), std::stoull(nonce, nullptr, 16), hex(plain), hex(cipher),
                         hex(tag)});
    }
    return cases;
}

// The published GCM test case 5 is the one with a 64-bit IV. It carries
// additional data, which changes only the tag, so its ciphertext checks the IV
// handling; the tags come from the independent implementation's answers.
TEST(Aes128Gcm, PublishedCiphertextWithEightByteIv)
{
    const Bytes key = hex("feffe9928665731c6d6a8f9467308308");
    const Bytes plain = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b39");
    Bytes out(plain.size());
    uint8_t tag[16];
    // IV bytes ca fe ba be fa ce db ad, as a little-endian counter.
    crypto::aes128_gcm_encrypt(plain.data(), static_cast<int32_t>(plain.size()), key.data(),
                             0xaddbcefabebafecaULL, out.data(), tag);
    EXPECT_EQ(out, hex("61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e4"
                       "9f24b22b097544d4896b424989b5e1ebac0f07c23f4598"));
}

TEST(Aes128Gcm, KnownAnswersBothWays)
{
    const auto cases = load_gcm_cases();
    ASSERT_EQ(cases.size(), 5u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain.size());
        const auto length = static_cast<int32_t>(c.plain.size());
        // One spare byte keeps the buffer non-empty, so data() has storage even for a zero-length
        // case; only the first length bytes are compared.
        Bytes out(c.plain.size() + 1);
        uint8_t tag[16];
        crypto::aes128_gcm_encrypt(c.plain.data(), length, c.key.data(), c.nonce, out.data(), tag);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.cipher);
        EXPECT_EQ(Bytes(tag, tag + 16), c.tag);

        Bytes back(c.plain.size() + 1);
        ASSERT_TRUE(crypto::aes128_gcm_decrypt(c.cipher.data(), length, c.key.data(), c.nonce,
                                             back.data(), c.tag.data()));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + length), c.plain);
    }
}

TEST(Aes128Gcm, InPlaceAndRejectedTags)
{
    const Bytes key = counting_bytes(16, 9);
    const Bytes plain = counting_bytes(100, 1);
    Bytes buffer = plain;
    uint8_t tag[16];
    // Input and output are the same buffer, so encryption must work in place.
    crypto::aes128_gcm_encrypt(buffer.data(), 100, key.data(), 5, buffer.data(), tag);
    EXPECT_NE(buffer, plain);

    // One flipped bit of the tag, of the text, another nonce or key: false, no throw.
    Bytes out(100);
    uint8_t bad_tag[16];
    std::copy(tag, tag + 16, bad_tag);
    // Flips the top bit of the last tag byte.
    bad_tag[15] ^= 0x80;
    EXPECT_FALSE(crypto::aes128_gcm_decrypt(buffer.data(), 100, key.data(), 5, out.data(), bad_tag));
    Bytes bad_text = buffer;
    bad_text[50] ^= 1;
    EXPECT_FALSE(crypto::aes128_gcm_decrypt(bad_text.data(), 100, key.data(), 5, out.data(), tag));
    EXPECT_FALSE(crypto::aes128_gcm_decrypt(buffer.data(), 100, key.data(), 6, out.data(), tag));
    // Rejected decryptions return false and must leave nothing on the OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Decryption in place restores the plaintext.
    ASSERT_TRUE(crypto::aes128_gcm_decrypt(buffer.data(), 100, key.data(), 5, buffer.data(), tag));
    EXPECT_EQ(buffer, plain);
}

TEST(Aes128Gcm, DifferentNoncesGiveDifferentOutputs)
{
    const Bytes key = counting_bytes(16);
    const Bytes plain(32, 0x5a);
    Bytes a(32), b(32);
    uint8_t tag_a[16], tag_b[16];
    crypto::aes128_gcm_encrypt(plain.data(), 32, key.data(), 1, a.data(), tag_a);
    crypto::aes128_gcm_encrypt(plain.data(), 32, key.data(), 2, b.data(), tag_b);
    EXPECT_NE(a, b);
    // The tags must differ too, not only the ciphertexts.
    EXPECT_FALSE(std::equal(tag_a, tag_a + 16, tag_b));
}

TEST(Aes128Gcm, NegativeLengthIsAnError)
{
    const Bytes key(16);
    uint8_t byte = 0, tag[16];
    // The length is a signed 32-bit value; -1 must raise std::runtime_error.
    EXPECT_THROW(crypto::aes128_gcm_encrypt(&byte, -1, key.data(), 0, &byte, tag),
                 std::runtime_error);
}

struct Ed25519Case {
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Ed25519Case rfc8032_cases[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "-",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors)
{
    for (const auto& c : rfc8032_cases) {
        const Bytes key = hex(c.public_key);
        const Bytes message = hex(c.message);
        const Bytes signature = hex(c.signature);
        EXPECT_TRUE(crypto::ed25519_verify(key.data(), signature.data(), message.data(),
                                         message.size()));
        Bytes other = message;
        other.push_back(0);
        EXPECT_FALSE(
            crypto::ed25519_verify(key.data(), signature.data(), other.data(), other.size()));
        Bytes bad = signature;
        // Flipping one bit in the first half of the signature must make verification fail.
        bad[10] ^= 4;
        EXPECT_FALSE(
            crypto::ed25519_verify(key.data(), bad.data(), message.data(), message.size()));
    }
    // Test 2's signature is not test 3's message signature.
    const Bytes key = hex(rfc8032_cases[2].public_key);
    const Bytes message = hex(rfc8032_cases[2].message);
    const Bytes signature = hex(rfc8032_cases[1].signature);
    EXPECT_FALSE(
        crypto::ed25519_verify(key.data(), signature.data(), message.data(), message.size()));
}

TEST(HelloKey, ModulusIs128BytesWithTopBitSet)
{
    const pool::HelloKeyPairPtr pair = pool::generate_hello_key_pair();
    uint8_t modulus[128] = {};
    pool::rsa_modulus_bytes(*pair, modulus);
    EXPECT_GE(modulus[0], 0x80);  // a 1024-bit modulus fills all 128 bytes
    // An RSA modulus is a product of odd primes, so its last byte must be odd.
    EXPECT_EQ(modulus[127] & 1, 1);
}

TEST(HelloKey, SelfTestPassesAndCatchesAMismatch)
{
    pool::rsa_self_test();
    // The pattern is anchored at both ends, so the death message must be exactly "runtime
    // assertion".
    EXPECT_DEATH(pool::detail::rsa_self_test_with_corrupted_result(), "^runtime assertion$");
}

TEST(HelloKey, WrongCiphertextIsAnOpenSslError)
{
    const pool::HelloKeyPairPtr pair = pool::generate_hello_key_pair();
    uint8_t block[128] = {1, 2, 3};
    // An arbitrary block is not a valid OAEP ciphertext for a fresh key, so decryption throws. The
    // same buffer serves as input and output.
    EXPECT_THROW(pool::rsa_oaep_decrypt(*pair, block, sizeof(block), block), std::runtime_error);
    // Clears what OpenSSL queued so that later tests expecting an empty queue do not inherit it.
    ERR_clear_error();
}

TEST(OpenSslError, NothingPendingStillThrowsText)
{
    ERR_clear_error();
    try {
        runtime::throw_openssl_error();
        FAIL();
    } catch (const std::runtime_error& error) {
        // rfind at position 0 checks only for a prefix. With an empty queue the message must still
        // start with the zero error code.
        EXPECT_EQ(std::string(error.what()).rfind("error:00000000", 0), 0u) << error.what();
    }
}

}  // namespace
