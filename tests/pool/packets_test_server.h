/*
 * Builds server datagrams for the packet tests to feed to the client code. FakePoolServer holds a
 * BLS master key that signs certificates and Ed25519 keys for session, signage-point and update
 * signing. Its builders zero a PoolPacket, write little-endian fields at fixed offsets and return
 * the byte length. Session replies encrypt a key block to the hello's RSA key with oaep_encrypt
 * and can seal a tail with AES-128-GCM under the granted session key. failure_of turns a
 * std::exception into its text so tests can compare refusals as strings.
 */
#pragma once

// A pool server for the packet tests: its own signing keys and the builders
// of the datagrams a server sends, written from the wire layouts.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/param_build.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/bls12_381_scheme.h"
#include "pool/hello_key.h"
#include "pool/packets.h"

namespace packets_test {

using pool::PoolPacket;

// Runs `action` and returns the text it threw, or "" when it did not throw.
template <typename Action>
std::string failure_of(Action action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Little-endian stores go through the pool's own helpers, so test packets use the client's byte
// order.
inline void put_u16(uint8_t* p, uint16_t v) { pool::store_u16_le(p, v); }
inline void put_u32(uint8_t* p, uint32_t v) { pool::store_u32_le(p, v); }
inline void put_u64(uint8_t* p, uint64_t v) { pool::store_u64_le(p, v); }

// One Ed25519 key pair, made fresh or from a known secret key.
class Ed25519Signer {
public:
    // Generates a fresh key; failures show up as test failures through EXPECT rather than as
    // thrown errors.
    Ed25519Signer()
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
        EXPECT_EQ(EVP_PKEY_keygen(context.get(), &key_), 1);
        size_t length = public_key_.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &length), 1);
    }
    // Derives the pair from a 32-byte Ed25519 secret, so the same secret always gives the same
    // public key.
    explicit Ed25519Signer(std::span<const uint8_t, 32> secret_key)
        : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_key.data(), secret_key.size()))
    {
        size_t length = public_key_.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &length), 1);
    }
    // The signer alone owns key_; copying is deleted so the key is freed once.
    ~Ed25519Signer() { EVP_PKEY_free(key_); }
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;

    std::span<const uint8_t, 32> public_key() const { return public_key_; }

    void sign(const uint8_t* message, size_t length, uint8_t* signature) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Ed25519 signs in one shot with no separate digest, hence the null digest and the single
        // EVP_DigestSign call.
        EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_), 1);
        size_t signature_length = 64;
        EXPECT_EQ(EVP_DigestSign(context.get(), signature, &signature_length, message, length), 1);
        EXPECT_EQ(signature_length, 64u);
    }

private:
    EVP_PKEY* key_ = nullptr;
    std::array<uint8_t, 32> public_key_{};
};

// RSA-OAEP (SHA-1, MGF1-SHA-1) encryption to the public half of a hello key.
inline std::array<uint8_t, 128> oaep_encrypt(const pool::HelloKeyPair& pair, const uint8_t* plain, size_t length)
{
    // The ciphertext is as long as the RSA modulus, so the 128-byte array fits a 1024-bit hello
    // key; the length is checked after encrypting.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(pair.key, nullptr),
                                                                       &EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_encrypt_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()), 1);
    std::array<uint8_t, 128> cipher{};
    size_t cipher_length = cipher.size();
    EXPECT_EQ(EVP_PKEY_encrypt(context.get(), cipher.data(), &cipher_length, plain, length), 1);
    EXPECT_EQ(cipher_length, 128u);
    return cipher;
}

// What one session reply says.
struct ReplyContent {
    int32_t expiry = 0;  // Unix seconds
    int32_t lifetime = 600;
    int32_t echoed_timestamp = 0;
    std::array<uint8_t, 16> session_key{};
    std::array<uint8_t, 16> token{};
    uint8_t cache_update_delay = 0;
    uint8_t resend_multiplier = 7;
    int64_t session_id = 0;
    // A 16-byte session key plus the 64-byte modulus signature make 80; other values exercise the
    // client's length check.
    size_t key_block_plain_length = 80;
    // Flips a bit inside the modulus signature before the block is encrypted.
    bool corrupt_modulus_signature = false;
    bool has_tail = false;
    // Nonce for the tail's AES-GCM seal, written at byte 295.
    uint64_t tail_nonce = 0;
    std::vector<uint8_t> tail;  // plaintext
};

inline std::vector<uint8_t> random_seed()
{
    // Fills 32 bytes from std::random_device as the seed that KeyGen turns into a fresh master
    // key.
    std::random_device device;
    std::vector<uint8_t> seed(32);
    for (uint8_t& byte : seed) {
        byte = static_cast<uint8_t>(device());
    }
    return seed;
}

// The pool: its master key for certificates, the session key that signs the
// client's modulus, and the signage-point and update keys; fresh ones, or
// those of a pool identity whose secrets the caller holds.
struct FakePoolServer {
    FakePoolServer() = default;
    FakePoolServer(std::span<const uint8_t> master_seed, std::span<const uint8_t, 32> signage_point_secret,
                   std::span<const uint8_t, 32> update_secret)
        : master_secret(scheme.KeyGen(master_seed)),
          master_public(master_secret.GetG1Element()),
          signage_point_signer(signage_point_secret),
          update_signer(update_secret)
    {
    }

    // Declared before master_secret so it is constructed first; both constructors' initialisers
    // call scheme.KeyGen on it.
    bls::AugSchemeMPL scheme;
    bls::PrivateKey master_secret = scheme.KeyGen(random_seed());
    bls::G1Element master_public = master_secret.GetG1Element();
    // Made fresh by both constructors; only the other keys can come from given secrets.
    Ed25519Signer session_signer;
    Ed25519Signer signage_point_signer;
    Ed25519Signer update_signer;

    // A 154-byte signage point with the body's fields, signed.
    size_t signage_point(PoolPacket& packet, const uint8_t* body) const
    {
        // Layout: type 2 at byte 0, the 89-byte body at 1..89, and its Ed25519 signature at
        // 90..153.
        packet.fill(0);
        packet[0] = 2;
        std::memcpy(packet.data() + 1, body, 89);
        signage_point_signer.sign(packet.data() + 1, 89, packet.data() + 90);
        return 154;
    }

    // A 153-byte server message with up to 128 text bytes.
    static size_t server_message(PoolPacket& packet, const std::array<uint8_t, 16>& key, uint64_t nonce,
                                 const std::string& text)
    {
        // Layout: type 5, the nonce at 1..8, the 16-byte tag at 9..24, then 128 bytes at 25..152
        // encrypted in place. fill(0) pads short text, and longer text is cut at 128 bytes.
        packet.fill(0);
        packet[0] = 5;
        put_u64(packet.data() + 1, nonce);
        std::memcpy(packet.data() + 25, text.data(), std::min<size_t>(text.size(), 128));
        crypto::aes128_gcm_encrypt(packet.data() + 25, 128, key.data(), nonce, packet.data() + 25, packet.data() + 9);
        return 153;
    }

    // A session reply to the hello made with `pair`; returns its length.
    size_t session_reply(PoolPacket& packet, const pool::HelloKeyPair& pair, const ReplyContent& reply) const
    {
        // Layout: type 1; the certificate at 1..136 (expiry, lifetime, the session signer's public
        // key, then the 96-byte BLS signature over those 40 bytes); the echoed timestamp at
        // 137..140; the RSA block at 141..268; token, cache delay, multiplier and session id at
        // 269..294; then an optional tail.
        packet.fill(0);
        packet[0] = 1;
        uint8_t* certificate = packet.data() + 1;
        put_u32(certificate, static_cast<uint32_t>(reply.expiry));
        put_u32(certificate + 4, static_cast<uint32_t>(reply.lifetime));
        std::memcpy(certificate + 8, session_signer.public_key().data(), 32);
        const std::vector<uint8_t> signature =
            scheme.Sign(master_secret, std::span<const uint8_t>(certificate, 40)).Serialize();
        std::memcpy(certificate + 40, signature.data(), 96);
        put_u32(packet.data() + 137, static_cast<uint32_t>(reply.echoed_timestamp));

        std::array<uint8_t, 86> key_block{};  // room for the longer blocks of the tests
        std::memcpy(key_block.data(), reply.session_key.data(), 16);
        uint8_t modulus[128];
        // The signed modulus comes from the hello pair, so a block built for one pair fails for
        // another.
        pool::rsa_modulus_bytes(pair, modulus);
        session_signer.sign(modulus, sizeof(modulus), key_block.data() + 16);
        if (reply.corrupt_modulus_signature) {
            key_block[40] ^= 1;
        }
        // Encrypts key_block_plain_length bytes, so a length of 81 takes one zero byte past the 80
        // the block normally uses.
        const auto cipher = oaep_encrypt(pair, key_block.data(), reply.key_block_plain_length);
        std::memcpy(packet.data() + 141, cipher.data(), cipher.size());

        std::memcpy(packet.data() + 269, reply.token.data(), 16);
        packet[285] = reply.cache_update_delay;
        packet[286] = reply.resend_multiplier;
        put_u64(packet.data() + 287, static_cast<uint64_t>(reply.session_id));
        // The trailing unsigned fields end at byte 294, so a reply without a tail is 295 bytes.
        if (!reply.has_tail) {
            return 295;
        }
        // Tail layout: the nonce at 295..302, the tag at 303..318, and the ciphertext from 319.
        put_u64(packet.data() + 295, reply.tail_nonce);
        // The tail must fit between byte 319 and byte 548, so it can be at most 229 bytes.
        EXPECT_LE(reply.tail.size(), 548u - 319u);
        std::copy(reply.tail.begin(), reply.tail.end(), packet.begin() + 319);
        // An empty tail passes null buffers, so only the tag is produced and the reply is 319
        // bytes.
        crypto::aes128_gcm_encrypt(reply.tail.empty() ? nullptr : packet.data() + 319,
                                 static_cast<int32_t>(reply.tail.size()), reply.session_key.data(),
                                 reply.tail_nonce, reply.tail.empty() ? nullptr : packet.data() + 319,
                                 packet.data() + 303);
        return 319 + reply.tail.size();
    }

    // Tail bytes 1-88 of an announcement of `version`, signed by the update key.
    std::vector<uint8_t> announcement(uint16_t version, uint8_t ratio, uint8_t minutes) const
    {
        std::array<uint8_t, 20> info_hash;
        for (int i = 0; i < 20; ++i) {
            info_hash[i] = static_cast<uint8_t>(0xa0 + i);
        }
        return announcement(version, info_hash, ratio, minutes);
    }

    std::vector<uint8_t> announcement(uint16_t version, const std::array<uint8_t, 20>& info_hash, uint8_t ratio,
                                      uint8_t minutes) const
    {
        // Layout: the version at 0..1, the info hash at 2..21, the Ed25519 signature over bytes
        // 0..21 at 22..85, then the seed ratio and minutes at 86 and 87, outside the signature.
        std::vector<uint8_t> bytes(88, 0);
        put_u16(bytes.data(), version);
        std::copy(info_hash.begin(), info_hash.end(), bytes.begin() + 2);
        update_signer.sign(bytes.data(), 22, bytes.data() + 22);
        bytes[86] = ratio;
        bytes[87] = minutes;
        return bytes;
    }
};

// The public half of a hello's key, rebuilt from the modulus it carries, as
// the server sees it.
inline pool::HelloKeyPairPtr public_key_from_modulus(const uint8_t* modulus)
{
    // Reads the 128 bytes as a big-endian modulus and pairs it with public exponent 3.
    BIGNUM* n = BN_bin2bn(modulus, 128, nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 3);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(context), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    // The holder gets only a public key; there is no private half to decrypt with.
    return pool::HelloKeyPairPtr(new pool::HelloKeyPair{key});
}

}  // namespace packets_test
