// Prints tests/support/identity/test_pool_identity.cpp: the public halves of
// the test pool's identity, made from the secrets in
// test_pool_identity_secrets.h.
//
//     make_test_pool_identity > tests/support/identity/test_pool_identity.cpp

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/bls12_381_scheme.h"
#include "pool/pool_keys.h"
#include "tests/support/identity/test_pool_identity_secrets.h"

namespace {

// Writes `count` bytes as C hex literals, `per_line` to a line: the indent opens each line, and a
// newline follows every per_line-th byte and the last byte, a space the others. For example, 32
// bytes at 16 per line give two lines of 16.
void print_bytes(const uint8_t* bytes, size_t count, const char* indent, size_t per_line)
{
    for (size_t i = 0; i < count; ++i) {
        std::printf("%s0x%02x,%s", i % per_line == 0 ? indent : "", bytes[i],
                    i % per_line == per_line - 1 || i + 1 == count ? "\n" : " ");
    }
}

// The blob of a public key; scrambling is its own inverse.
void print_blob(const std::array<uint8_t, 32>& seed, const char* prefix, const char* indent, const char* inner_indent)
{
    // Derives a BLS key pair from the 32-byte seed and serializes its G1 public key; only the
    // first 96 hex characters of that point are copied into the blob below.
    const bls::AugSchemeMPL scheme;
    const std::vector<uint8_t> point = scheme.KeyGen(seed).GetG1Element().Serialize();
    pool::ScrambledKey blob{};
    // The blob's seed is the key seed's first four bytes read little-endian, and it is printed
    // beside the scrambled text.
    blob.seed = uint32_t(seed[0]) | uint32_t(seed[1]) << 8 | uint32_t(seed[2]) << 16 | uint32_t(seed[3]) << 24;
    std::string text;
    // Each byte becomes two lowercase hex digits, high nibble first.
    for (uint8_t byte : point) {
        text += "0123456789abcdef"[byte >> 4];
        text += "0123456789abcdef"[byte & 15];
    }
    for (size_t i = 0; i < 96; ++i)
        blob.text[i] = uint8_t(text[i]);
    // Unscrambling the plain hex text yields the scrambled form, so the printed bytes are what
    // unscramble_key_text turns back into the key's hex text.
    const std::string scrambled = pool::unscramble_key_text(blob);
    std::printf("%s{0x%08xu, {\n", prefix, blob.seed);
    print_bytes(reinterpret_cast<const uint8_t*>(scrambled.data()), 96, inner_indent, 12);
    std::printf("%s}},\n", indent);
}

void print_ed25519_public(const std::array<uint8_t, 32>& secret)
{
    // The Ed25519 public half is derived by OpenSSL from the raw 32-byte secret; `length` goes in
    // as the buffer size and comes back as the bytes written.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
    std::array<uint8_t, 32> public_key{};
    size_t length = public_key.size();
    EVP_PKEY_get_raw_public_key(key, public_key.data(), &length);
    EVP_PKEY_free(key);
    std::printf("{{\n");
    print_bytes(public_key.data(), public_key.size(), "        ", 16);
    std::printf("    }},\n");
}

}  // namespace

// Prints a complete source file in order: the fixed header, the master key blob, one blob per
// level key seed, the two Ed25519 public keys, then the host list and closing braces. The printed
// field order must follow PoolIdentity's member order, as C++ designated initializers require.
int main()
{
    std::printf(R"(#include "pool/identity/pool_identity.h"

// The test pool's identity, linked into the whole-program tests in place of
// the product's: its secret halves are in test_pool_identity_secrets.h, its
// server runs on this machine. Written by make_test_pool_identity.

#include <iterator>

namespace pool {

namespace {

constexpr const char* test_pool_host_names[] = {"127.0.0.1"};

}  // namespace

constinit const PoolIdentity pool_identity = {
)");
    print_blob(test_pool::master_key_seed, "    .master_key = ", "    ", "        ");
    std::printf("    .level_keys = {\n");
    // The level key blobs sit one brace level deeper, so their prefix and indents are wider than
    // the master key's.
    for (const auto& seed : test_pool::level_key_seeds)
        print_blob(seed, "        ", "        ", "            ");
    std::printf("    },\n    .signage_point_key = ");
    print_ed25519_public(test_pool::signage_point_secret_key);
    std::printf("    .update_key = ");
    print_ed25519_public(test_pool::update_secret_key);
    std::printf(R"(    .host_names = test_pool_host_names,
    .host_count = std::size(test_pool_host_names),
    .loopback_servers = true,
};

}  // namespace pool
)");
    return 0;
}
