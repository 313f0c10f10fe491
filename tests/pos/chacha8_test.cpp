/*
 * Checks the ChaCha8 keystream kernels and f1 against a plain reference block function, which is
 * itself first checked against OpenSSL's ChaCha20 at 20 rounds. Each kernel tier from kernel_tiers
 * takes 16 counters and writes its output word-major: word w of lane L lands at out[16*w+L]. The
 * tests cover arbitrary and repeated counters per lane, partial counts that must leave unwritten
 * lanes alone, the key built from a plot id, and f1's mix of one keystream word with x's top six
 * bits.
 */
#include "pos/chacha8.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "tests/pos/kernel_tiers.h"

namespace pos {
namespace {

// A plain ChaCha block function with a choice of rounds, 64-bit counter (high
// word 0) and zero nonce: returns the 64 keystream bytes of one block.
std::array<std::uint8_t, 64> reference_chacha_block(const std::uint8_t key[32], std::uint32_t counter,
                                                    int rounds) {
    auto rotl = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    auto le32 = [](const std::uint8_t* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    };
    // The four standard ChaCha constant words. Key words follow little-endian, and only s[12]
    // takes the counter, so s[13..15] stay zero as the high counter word and nonce.
    std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) s[4 + i] = le32(key + 4 * i);
    s[12] = counter;
    std::uint32_t x[16];
    std::memcpy(x, s, sizeof x);
    auto qr = [&](int a, int b, int c, int d) {
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
    };
    // Each pass is a column round plus a diagonal round, so rounds must be even. Eight rounds take
    // four passes, and twenty take ten.
    for (int r = 0; r < rounds; r += 2) {
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
    }
    std::array<std::uint8_t, 64> out{};
    for (int i = 0; i < 16; ++i) {
        // The feed-forward adds the initial state back before the little-endian serialization.
        const std::uint32_t v = x[i] + s[i];
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return out;
}

// Keystream word w of a block as the kernels store it (little-endian).
std::uint32_t block_word(const std::array<std::uint8_t, 64>& block, int w) {
    std::uint32_t v;
    std::memcpy(&v, block.data() + 4 * w, 4);
    return v;
}

ChaCha8Key random_key(std::mt19937& rng) {
    ChaCha8Key key;
    for (auto& b : key.bytes) b = static_cast<std::uint8_t>(rng());
    return key;
}

TEST(ChaChaReference, MatchesOpenSslChaCha20) {
    std::mt19937 rng(7);
    for (std::uint32_t counter : {0u, 1u, 0x12345678u, 0xffffffffu}) {
        const ChaCha8Key key = random_key(rng);
        std::uint8_t iv[16] = {};
        // OpenSSL's ChaCha20 IV is a 4-byte little-endian counter followed by a 12-byte nonce.
        // Setting only the counter bytes matches the reference's state, and 0xffffffff probes the
        // top of the 32-bit counter.
        for (int b = 0; b < 4; ++b) iv[b] = static_cast<std::uint8_t>(counter >> (8 * b));
        std::uint8_t zeros[64] = {}, stream[64];
        int len = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.bytes, iv), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, stream, &len, zeros, 64), 1);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(len, 64);
        const auto ref = reference_chacha_block(key.bytes, counter, 20);
        EXPECT_TRUE(std::equal(ref.begin(), ref.end(), stream)) << "counter " << counter;
    }
}

class ChaCha8Variant : public testing::TestWithParam<test::KernelTier> {};

TEST_P(ChaCha8Variant, EqualsReferenceAtEightRoundsInEveryLaneForAnyCounters) {
    POS_SKIP_UNLESS(GetParam().hash_needs);
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        const ChaCha8Key key = random_key(rng);
        std::uint32_t counters[16];
        for (auto& c : counters) c = static_cast<std::uint32_t>(rng());
        // Counters 0 and 0xffffffff are the range ends. Copying lane 5's counter into lane 2
        // checks that lanes with equal counters get equal blocks.
        counters[0] = 0;
        counters[1] = 0xffffffffu;
        counters[2] = counters[5];  // lanes follow the counters, not their position
        std::uint32_t out[256];
        GetParam().chacha8(key, counters, out, 16);
        for (int lane = 0; lane < 16; ++lane) {
            const auto ref = reference_chacha_block(key.bytes, counters[lane], 8);
            for (int w = 0; w < 16; ++w)
                ASSERT_EQ(out[16 * w + lane], block_word(ref, w)) << "lane " << lane << " word " << w;
        }
    }
}

TEST_P(ChaCha8Variant, WritesTheLanesOfItsGroupsForEveryCount) {
    POS_SKIP_UNLESS(GetParam().hash_needs);
    std::mt19937 rng(3);
    const ChaCha8Key key = random_key(rng);
    std::uint32_t counters[16];
    for (std::uint32_t i = 0; i < 16; ++i) counters[i] = 1000 + 3 * i;
    std::uint32_t expected[256];
    // The scalar kernel's full 16-lane output is the expected value for every tier and count.
    chacha8_blocks_x16_scalar(key, counters, expected, 16);
    for (std::size_t count = 0; count <= 16; ++count) {
        constexpr std::uint32_t untouched = 0xdeadbeef;
        std::uint32_t out[256];
        std::fill(std::begin(out), std::end(out), untouched);
        GetParam().chacha8(key, counters, out, count);
        // Lanes at or past this count must keep the sentinel, so a kernel that writes whole groups
        // may write beyond count only up to this limit.
        const std::size_t written = test::lanes_written(GetParam(), count);
        for (std::size_t lane = 0; lane < 16; ++lane)
            for (int w = 0; w < 16; ++w)
                ASSERT_EQ(out[16 * w + lane], lane < written ? expected[16 * w + lane] : untouched)
                    << "count " << count << " lane " << lane;
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, ChaCha8Variant, testing::ValuesIn(test::kernel_tiers), test::tier_name);

TEST(ChaCha8Key, IsOneFollowedByTheFirst31PlotIdBytes) {
    std::uint8_t id[32];
    for (int i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
    const ChaCha8Key key = make_chacha8_key(id);
    EXPECT_EQ(key.bytes[0], 1);
    EXPECT_EQ(0, std::memcmp(key.bytes + 1, id, 31));
    // Flipping every bit of the last id byte leaves the key unchanged.
    id[31] ^= 0xff;  // the last byte takes no part
    EXPECT_EQ(0, std::memcmp(make_chacha8_key(id).bytes, key.bytes, 32));
}

TEST(F1, TakesTheKeystreamWordOfXBigEndianAndTheTopSixBitsOfX) {
    std::mt19937 rng(5);
    const ChaCha8Key key = random_key(rng);
    std::vector<std::uint32_t> xs = {0u, 1u, 15u, 16u, 0x80000000u, 0xfffffff0u, 0xffffffffu};
    for (int i = 0; i < 30; ++i) xs.push_back(static_cast<std::uint32_t>(rng()));
    std::vector<YValue> ys(xs.size());
    compute_f1(key, xs.data(), xs.size(), ys.data());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const std::uint32_t x = xs[i];
        // x selects block x>>4 and word x&15 within it. For x = 0x35, that is block 3, word 5. The
        // four bytes are read big-endian, shifted up 6, and x's top six bits fill the low bits.
        const auto block = reference_chacha_block(key.bytes, x >> 4, 8);
        const std::uint8_t* p = block.data() + 4 * (x & 15);
        const std::uint64_t v = std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 |
                                std::uint64_t{p[2]} << 8 | p[3];
        EXPECT_EQ(ys[i], v << 6 | x >> 26) << "x " << x;
        EXPECT_LT(ys[i], y_limit);
    }
    // x = 0 has top bits 0, and x = 0xffffffff has all six top bits set.
    EXPECT_EQ(ys[0] & 63, 0u);
    EXPECT_EQ(ys[6] & 63, 63u);
    // All-ones inputs give 0xffffffff << 6 | 63 = 2^38 − 1, the largest f1 value. With all bytes
    // equal, byte order cannot change the result.
    EXPECT_EQ(f1_from_keystream_word(0xffffffffu, 0xffffffffu), 274877906943ull);
}

}  // namespace
}  // namespace pos
