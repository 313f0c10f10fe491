/*
 * Builds key generation, hardened child derivation, signing and verification on OpenSSL's HKDF and
 * SHA-256 and on the hash-to-curve and pairing routines. Child derivation feeds the 32-byte
 * Lamport public key back into KeyGen as its seed. Sign and Verify both hash the serialised public
 * key followed by the message under the ciphersuite tag, so a given key and message reach the same
 * G2 point in both.
 */
#include "crypto/bls12_381_scheme.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bls12_381_hash_to_curve.h"
#include "crypto/bls12_381_pairing.h"

namespace bls {

namespace {

constexpr size_t kHashBytes = 32;
constexpr size_t kLamportChunks = 255;

void hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                 uint8_t* out, size_t length) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    // Each setup step is chained with &&, and an empty info is never passed to OpenSSL.
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
              (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1);
    size_t out_len = length;
    // A derived length different from the request also counts as failure.
    ok = ok && EVP_PKEY_derive(ctx, out, &out_len) == 1 && out_len == length;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("HKDF-SHA256 failed in OpenSSL");
}

void sha256(const uint8_t* data, size_t size, uint8_t out[kHashBytes]) {
    if (EVP_Digest(data, size, out, nullptr, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed in OpenSSL");
}

// Expands one 32-byte secret into 255 chunks and hashes every chunk.
void lamport_chunk_hashes(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, uint8_t* out) {
    // Holds 255 chunks of 32 bytes, 8160 bytes of HKDF output made with empty info.
    std::vector<uint8_t> chunks(kLamportChunks * kHashBytes);
    hkdf_sha256(ikm, salt, {}, chunks.data(), chunks.size());
    for (size_t i = 0; i < kLamportChunks; ++i) sha256(&chunks[i * kHashBytes], kHashBytes, out + i * kHashBytes);
    OPENSSL_cleanse(chunks.data(), chunks.size());
}

}  // namespace

void lamport_public_key(const PrivateKey& parent, uint32_t index, uint8_t out[32]) {
    // Writes the index as four big-endian bytes, so index 1 gives {0, 0, 0, 1}.
    const uint8_t salt[4] = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
    std::vector<uint8_t> ikm = parent.Serialize();
    std::vector<uint8_t> not_ikm(ikm.size());
    // The second half of the Lamport chunks comes from the bitwise complement of the parent's
    // bytes.
    for (size_t i = 0; i < ikm.size(); ++i) not_ikm[i] = static_cast<uint8_t>(~ikm[i]);
    // Holds 2 x 255 x 32 = 16320 bytes of chunk hashes, compressed to the 32-byte output by one
    // SHA-256.
    std::vector<uint8_t> hashes(2 * kLamportChunks * kHashBytes);
    lamport_chunk_hashes(ikm, salt, hashes.data());
    lamport_chunk_hashes(not_ikm, salt, hashes.data() + kLamportChunks * kHashBytes);
    sha256(hashes.data(), hashes.size(), out);
    OPENSSL_cleanse(ikm.data(), ikm.size());
    OPENSSL_cleanse(not_ikm.data(), not_ikm.size());
}

PrivateKey AugSchemeMPL::KeyGen(std::span<const uint8_t> seed) const {
    if (seed.size() < 32) throw std::invalid_argument("Seed size must be at least 32 bytes");
    static constexpr std::string_view kSalt = "BLS-SIG-KEYGEN-SALT-";
    constexpr size_t kOkmBytes = 48;  // ceil(3 * ceil(log2(r)) / 16)
    std::vector<uint8_t> ikm(seed.begin(), seed.end());
    // A single zero byte is appended to the seed before HKDF.
    ikm.push_back(0);
    // Info is an empty key info followed by the output length as two bytes, {0, 48}.
    const uint8_t info[2] = {0, kOkmBytes};
    uint8_t okm[kOkmBytes];
    hkdf_sha256(ikm, {reinterpret_cast<const uint8_t*>(kSalt.data()), kSalt.size()}, info, okm, kOkmBytes);
    // The 48 bytes are reduced modulo r to a scalar below r.
    PrivateKey key = PrivateKey::FromBytesReduced(okm);
    OPENSSL_cleanse(okm, sizeof(okm));
    OPENSSL_cleanse(ikm.data(), ikm.size());
    return key;
}

PrivateKey AugSchemeMPL::DeriveChildSk(const PrivateKey& parent, uint32_t index) const {
    uint8_t compressed[kHashBytes];
    // The 32-byte compressed key meets KeyGen's 32-byte minimum exactly.
    lamport_public_key(parent, index, compressed);
    return KeyGen(compressed);
}

namespace {

G2Point hash_augmented(const G1Element& public_key, std::span<const uint8_t> message) {
    std::vector<uint8_t> augmented = public_key.Serialize();
    augmented.insert(augmented.end(), message.begin(), message.end());
    std::string_view dst = AugSchemeMPL::CIPHERSUITE_ID;
    return hash_to_g2(augmented, {reinterpret_cast<const uint8_t*>(dst.data()), dst.size()});
}

}  // namespace

G2Element AugSchemeMPL::Sign(const PrivateKey& key, std::span<const uint8_t> message) const {
    // The augmenting public key is recomputed from the scalar, and the hashed point is then
    // multiplied by that same scalar.
    return G2Element(hash_augmented(key.GetG1Element(), message).mul(key.limbs()));
}

bool AugSchemeMPL::Verify(const G1Element& public_key, std::span<const uint8_t> message,
                          const G2Element& signature) const {
    // A public key at infinity is refused before any pairing is computed.
    if (public_key.IsInfinity()) return false;
    // e(pk, H(pk || m)) == e(g1, sig)  <=>  e(pk, H) * e(-g1, sig) == 1
    const std::pair<G1Point, G2Point> pairs[] = {
        {public_key.point(), hash_augmented(public_key, message)},
        {-g1_generator(), signature.point()},
    };
    // Both Miller loops share one final exponentiation.
    return pairing_product_is_one(pairs);
}

}  // namespace bls
