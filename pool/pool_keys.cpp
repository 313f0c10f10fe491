/*
 * Builds the pool's BLS public keys from scrambled hex key texts and checks server certificates
 * against them. Each blob is unscrambled, hex-decoded and parsed as a G1 point. The master key and
 * the six level keys are cached in function-local statics on first use. Each level key is its own
 * blob's point added to the master key. Certificates are checked with one cached augmented-scheme
 * instance.
 */
#include "pool/pool_keys.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/bls12_381_scheme.h"
#include "crypto/text_encoding.h"

namespace pool {

namespace {

// The generator that hides the key texts; the same for all seven blobs.
constexpr uint32_t scramble_multiplier = 1103515245u;
constexpr uint32_t scramble_increment = 12345u;

bls::G1Element parse_key_blob(const ScrambledKey& blob)
{
    const std::vector<uint8_t> bytes = crypto::hex_to_bytes(unscramble_key_text(blob));
    return bls::G1Element::FromBytes(bytes);
}

struct LevelKeys {
    bls::G1Element keys[6];
};

// Builds all six level keys at once. A throw leaves the static unbuilt, so
// the next call tries again.
const LevelKeys& level_keys()
{
    static const LevelKeys keys = [] {
        LevelKeys built;
        for (size_t i = 0; i < 6; ++i)
            built.keys[i] = parse_key_blob(pool_identity.level_keys[i]) + master_public_key();
        return built;
    }();
    return keys;
}

const bls::AugSchemeMPL& certificate_scheme()
{
    static const bls::AugSchemeMPL scheme;
    return scheme;
}

int64_t now_or_system_time(int64_t now)
{
    // 0 stands for the current system time in Unix seconds; any other value is used as given.
    if (now != 0)
        return now;
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string unscramble_key_text(const ScrambledKey& blob)
{
    std::string text(sizeof(blob.text), '\0');
    uint32_t state = blob.seed;
    for (size_t i = 0; i < sizeof(blob.text); ++i) {
        // The state advances before each byte, and its bits 16 to 23 are XORed into that byte, so
        // a seed always yields the same text.
        state = state * scramble_multiplier + scramble_increment;
        text[i] = char(blob.text[i] ^ uint8_t(state >> 16));
    }
    return text;
}

const bls::G1Element& master_public_key()
{
    static const bls::G1Element key = parse_key_blob(pool_identity.master_key);
    return key;
}

const bls::G1Element& farmer_public_key(uint32_t level_byte)
{
    // Levels 0 to 4 share the master key; 5 to 8 and anything above 14 throw; level 11 maps to
    // keys[2].
    if (level_byte <= 4)
        return master_public_key();
    if (level_byte < 9 || level_byte > 14)
        throw std::runtime_error("3f79d234");
    return level_keys().keys[level_byte - 9];
}

bool verify_server_certificate(const uint8_t* certificate, int64_t now)
{
    return verify_server_certificate(certificate, now, master_public_key());
}

bool verify_server_certificate(const uint8_t* certificate, int64_t now, const bls::G1Element& signer)
{
    int32_t expiry = 0;
    // memcpy reads the first four bytes without an alignment requirement, in host byte order.
    std::memcpy(&expiry, certificate, sizeof(expiry));
    // An expiry equal to now already fails: expiry 1000 at now 1000 gives false.
    if (int64_t(expiry) <= now_or_system_time(now))
        return false;
    // The signature follows the 40-byte message and is G2Element::SIZE bytes long.
    const bls::G2Element signature = bls::G2Element::FromBytes(
        {certificate + server_certificate_message_bytes, bls::G2Element::SIZE});
    return certificate_scheme().Verify(signer, {certificate, server_certificate_message_bytes}, signature);
}

}  // namespace pool
