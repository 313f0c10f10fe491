/*
 * Converts between 32-byte big-endian scalars and four little-endian 64-bit limbs, and checks or
 * reduces scalars against the group order r with GMP's mpn routines. It also wraps point
 * compression and decompression for G1 and G2 elements. Scalar buffers are wiped with
 * OPENSSL_cleanse in the destructor and after reduction.
 */
#include "crypto/bls12_381_keys.h"

#include <gmp.h>
#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

namespace bls {

namespace {

void require_size(std::span<const uint8_t> bytes, size_t size, const char* what) {
    if (bytes.size() != size)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(size) + " bytes, got " +
                                    std::to_string(bytes.size()));
}

// Every caller reads r as 4 limbs, which relies on mp_limb_t having the width of the stored 64-bit
// limbs.
const mp_limb_t* order_limbs() { return reinterpret_cast<const mp_limb_t*>(kGroupOrder.data()); }

}  // namespace

G1Element G1Element::FromBytes(std::span<const uint8_t> bytes) {
    require_size(bytes, SIZE, "G1 element");
    return G1Element(g1_decompress(bytes.data()));
}

std::vector<uint8_t> G1Element::Serialize() const {
    std::vector<uint8_t> out(SIZE);
    g1_compress(point_, out.data());
    return out;
}

G2Element G2Element::FromBytes(std::span<const uint8_t> bytes) {
    require_size(bytes, SIZE, "G2 element");
    return G2Element(g2_decompress(bytes.data()));
}

std::vector<uint8_t> G2Element::Serialize() const {
    std::vector<uint8_t> out(SIZE);
    g2_compress(point_, out.data());
    return out;
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(limbs_.data(), sizeof(limbs_)); }

PrivateKey PrivateKey::FromBytes(std::span<const uint8_t> bytes) {
    require_size(bytes, PRIVATE_KEY_SIZE, "Private key");
    PrivateKey key;
    for (size_t i = 0; i < PRIVATE_KEY_SIZE; ++i) {
        // Byte i lands at bit 8 (31 - i): byte 31 fills the low 8 bits of limb 0, and byte 0 fills
        // the top 8 bits of limb 3.
        size_t bit = 8 * (PRIVATE_KEY_SIZE - 1 - i);
        key.limbs_[bit / 64] |= uint64_t(bytes[i]) << (bit % 64);
    }
    // A rejected key is still destroyed as the exception leaves, so its limbs are cleansed.
    if (mpn_cmp(reinterpret_cast<const mp_limb_t*>(key.limbs_.data()), order_limbs(), 4) >= 0)
        throw std::invalid_argument("Private key must be less than the group order");
    return key;
}

PrivateKey PrivateKey::FromBytesReduced(std::span<const uint8_t> bytes) {
    // mpn_tdiv_qr needs a dividend at least as long as the 4-limb divisor. 48 bytes give 6 limbs
    // and a quotient of 6 - 4 + 1 = 3 limbs, while inputs of 24 bytes or fewer, empty included,
    // are padded to 4 limbs.
    size_t limbs = std::max<size_t>((bytes.size() + 7) / 8, 4);
    std::vector<mp_limb_t> wide(limbs, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        size_t bit = 8 * (bytes.size() - 1 - i);
        wide[bit / 64] |= mp_limb_t(bytes[i]) << (bit % 64);
    }
    std::vector<mp_limb_t> quotient(limbs - 3);
    PrivateKey key;
    mpn_tdiv_qr(quotient.data(), reinterpret_cast<mp_limb_t*>(key.limbs_.data()), 0, wide.data(), limbs,
                order_limbs(), 4);
    OPENSSL_cleanse(wide.data(), wide.size() * sizeof(mp_limb_t));
    return key;
}

PrivateKey PrivateKey::Aggregate(std::span<const PrivateKey> keys) {
    PrivateKey sum;
    auto* s = reinterpret_cast<mp_limb_t*>(sum.limbs_.data());
    for (const PrivateKey& k : keys) {
        // Both terms are below r < 2^255, so the sum does not carry out.
        mpn_add_n(s, s, reinterpret_cast<const mp_limb_t*>(k.limbs_.data()), 4);
        // Both terms are below r, so one subtraction brings the sum back below r; an empty span
        // yields zero.
        if (mpn_cmp(s, order_limbs(), 4) >= 0) mpn_sub_n(s, s, order_limbs(), 4);
    }
    return sum;
}

std::vector<uint8_t> PrivateKey::Serialize() const {
    std::vector<uint8_t> out(PRIVATE_KEY_SIZE);
    for (size_t i = 0; i < PRIVATE_KEY_SIZE; ++i) {
        size_t bit = 8 * (PRIVATE_KEY_SIZE - 1 - i);
        out[i] = uint8_t(limbs_[bit / 64] >> (bit % 64));
    }
    return out;
}

G1Element PrivateKey::GetG1Element() const { return G1Element(g1_generator().mul(limbs_)); }

}  // namespace bls
