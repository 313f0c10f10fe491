/*
 * Checks that canonicalize_proof64 and canonicalize_proof8 turn a proof's big-endian x values into
 * an order-independent list of 64-bit pair words, each holding the larger x of a pair in its high
 * half and the smaller in its low half. The helpers serialize uint32 arrays big-endian before each
 * call, so the canonicalizers always see proof byte layout. Hand-built 8-value cases fix the
 * ordering rule, and order_subtree_pair is tested alone. Real proofs then check the reference
 * quality hash, invariance under sibling swaps, idempotence, in-place use, and that every 4-word
 * block is a canonical 8-value subtree.
 */
#include "pos/canonical_proof.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/pos/real_proofs.h"

namespace pos {
namespace {

// Lower-case hex with the high nibble of each byte first, so digests compare as the strings
// reference_quality_hex returns.
std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

std::array<std::uint32_t, 64> xs_of(const test::RealProof& p) {
    std::array<std::uint32_t, 64> x;
    std::copy(std::begin(p.x), std::end(p.x), x.begin());
    return x;
}

// Writes each value most significant byte first: 0x01020304 becomes bytes 01 02 03 04, the layout
// the canonicalizers read.
template <std::size_t N>
std::array<std::uint8_t, 4 * N> to_bytes(const std::array<std::uint32_t, N>& x) {
    std::array<std::uint8_t, 4 * N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[4 * i] = static_cast<std::uint8_t>(x[i] >> 24);
        bytes[4 * i + 1] = static_cast<std::uint8_t>(x[i] >> 16);
        bytes[4 * i + 2] = static_cast<std::uint8_t>(x[i] >> 8);
        bytes[4 * i + 3] = static_cast<std::uint8_t>(x[i]);
    }
    return bytes;
}

std::array<std::uint64_t, 32> canonical64(const std::array<std::uint32_t, 64>& x) {
    const auto bytes = to_bytes(x);
    std::array<std::uint64_t, 32> out{};
    canonicalize_proof64(bytes.data(), out.data());
    return out;
}

std::array<std::uint64_t, 4> canonical8(const std::array<std::uint32_t, 8>& x) {
    const auto bytes = to_bytes(x);
    std::array<std::uint64_t, 4> out{};
    canonicalize_proof8(bytes.data(), out.data());
    return out;
}

// Builds the expected pair word with the larger x in bits 63..32, so comparing words compares
// pairs by their larger x first.
constexpr std::uint64_t word(std::uint32_t larger, std::uint32_t smaller) {
    return (std::uint64_t{larger} << 32) | smaller;
}

// Pairs are sorted, then pairs of pairs are ordered by their second word and then their first. In
// {0,1,9,9,0,2,5,5}, the blocks are {word(1,0),word(9,9)} and {word(2,0),word(5,5)}, and 9 above 5
// puts the second first. The all-equal case shows duplicates are kept, and the 0xffffffff case
// shows the comparisons treat the values as unsigned.
TEST(CanonicalProof, SubtreeCases) {
    struct Case {
        std::array<std::uint32_t, 8> x;
        std::array<std::uint64_t, 4> expected;
    };
    const Case cases[] = {
        {{5, 3, 1, 2, 7, 7, 0, 9}, {word(2, 1), word(5, 3), word(7, 7), word(9, 0)}},
        {{9, 8, 7, 6, 1, 2, 3, 4}, {word(2, 1), word(4, 3), word(7, 6), word(9, 8)}},
        {{0, 1, 9, 9, 0, 2, 5, 5}, {word(2, 0), word(5, 5), word(1, 0), word(9, 9)}},
        {{1, 3, 9, 9, 2, 1, 9, 9}, {word(2, 1), word(9, 9), word(3, 1), word(9, 9)}},
        {{4, 4, 4, 4, 4, 4, 4, 4}, {word(4, 4), word(4, 4), word(4, 4), word(4, 4)}},
        {{0xffffffff, 0, 1, 0xfffffffe, 0, 0xffffffff, 0xfffffffe, 1},
         {word(0xfffffffe, 1), word(0xffffffff, 0), word(0xfffffffe, 1), word(0xffffffff, 0)}},
    };
    for (const Case& c : cases) EXPECT_EQ(canonical8(c.x), c.expected) << c.x[0] << "," << c.x[1] << "...";
}

// a is words 0..1 and b is words 2..3. The second word is compared first, the first breaks ties,
// and equal blocks are not swapped.
TEST(CanonicalProof, OrderSubtreePair) {
    struct Case {
        std::array<std::uint64_t, 4> in;
        bool swapped;
    };
    const Case cases[] = {
        {{1, 5, 1, 4}, true},   // a's word 1 above b's
        {{1, 4, 1, 5}, false},  // below
        {{2, 5, 1, 5}, true},   // equal word 1, a's word 0 above
        {{1, 5, 2, 5}, false},  //
        {{3, 5, 3, 5}, false},  // equal blocks stay
    };
    for (const Case& c : cases) {
        auto w = c.in;
        order_subtree_pair(w.data(), w.data() + 2);
        const std::array<std::uint64_t, 4> expected =
            c.swapped ? std::array<std::uint64_t, 4>{c.in[2], c.in[3], c.in[0], c.in[1]} : c.in;
        EXPECT_EQ(w, expected);
    }
}

// The quality of each real proof, from its canonical form, is the one the
// public reference verifier gives: SHA-256 of the challenge and the pair chosen
// by the challenge's last byte, smaller x first, each big-endian.
TEST(CanonicalProof, RealProofsGiveTheReferenceQualities) {
    for (const test::RealProof& p : test::load_real_proofs()) {
        const auto words = canonical64(xs_of(p));
        // The challenge's last byte modulo 32 picks one of the 32 canonical pair words.
        const std::uint64_t pair = words[p.challenge[31] % 32];
        std::uint8_t message[40];
        std::memcpy(message, p.challenge, 32);
        // The low half is the smaller x, so this lists the smaller x first. to_bytes then makes
        // both big-endian, giving the 40-byte message challenge || smaller || larger.
        const std::array<std::uint32_t, 2> xs = {static_cast<std::uint32_t>(pair), static_cast<std::uint32_t>(pair >> 32)};
        const auto xb = to_bytes(xs);
        std::memcpy(message + 32, xb.data(), 8);
        std::uint8_t digest[32];
        SHA256(message, sizeof message, digest);
        EXPECT_EQ(to_hex(digest, 32), test::reference_quality_hex(p)) << "challenge " << p.challenge_hex;
    }
}

// Swapping the two siblings of any subtree, at any level, leaves the canonical
// form unchanged; the form itself is a fixed point; in-place use is allowed.
TEST(CanonicalProof, SiblingSwapsDoNotChangeTheOrder) {
    std::mt19937 rng(99);
    for (const test::RealProof& p : test::load_real_proofs()) {
        const auto px = xs_of(p);
        const auto expected = canonical64(px);
        for (int round = 0; round < 8; ++round) {
            auto x = px;
            for (int swaps = 0; swaps < 12; ++swaps) {
                // half is 1, 2, 4, 8, 16 or 32 values, and at is a multiple of 2*half. For level
                // 2, at is one of 0, 8, …, 56, and x[at..at+4) trades places with x[at+4..at+8).
                // Level 5 swaps the two halves of the whole proof.
                const unsigned level = rng() % 6;  // sibling blocks of 2^level values
                const unsigned half = 1u << level;
                const unsigned at = (rng() % (64 / (2 * half))) * 2 * half;
                std::swap_ranges(x.begin() + at, x.begin() + at + half, x.begin() + at + half);
            }
            ASSERT_EQ(canonical64(x), expected);
        }
        // The canonical words read back as x values (smaller first) are canonical.
        std::array<std::uint32_t, 64> again{};
        // Each word unpacks to its low half then its high half, so the pair reads smaller x first.
        for (int i = 0; i < 32; ++i) {
            again[2 * i] = static_cast<std::uint32_t>(expected[i]);
            again[2 * i + 1] = static_cast<std::uint32_t>(expected[i] >> 32);
        }
        EXPECT_EQ(canonical64(again), expected);
        // In place.
        auto bytes = to_bytes(px);
        std::array<std::uint64_t, 32> buffer;
        // The 256 big-endian bytes of 64 x values exactly fill the 32 output words, so input and
        // output share one buffer.
        std::memcpy(buffer.data(), bytes.data(), 256);
        canonicalize_proof64(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.data());
        EXPECT_EQ(buffer, expected);
        // Every 4-word block of the proof is the canonical form of one 8-value subtree.
        std::vector<std::array<std::uint64_t, 4>> subtrees, blocks;
        for (int s = 0; s < 8; ++s) {
            std::array<std::uint32_t, 8> part;
            std::copy(px.begin() + 8 * s, px.begin() + 8 * s + 8, part.begin());
            subtrees.push_back(canonical8(part));
            blocks.push_back({expected[4 * s], expected[4 * s + 1], expected[4 * s + 2], expected[4 * s + 3]});
        }
        // Upper levels reorder whole 4-word blocks, so both sides are sorted and compared as
        // multisets rather than by position.
        std::sort(subtrees.begin(), subtrees.end());
        std::sort(blocks.begin(), blocks.end());
        EXPECT_EQ(subtrees, blocks);
    }
}

}  // namespace
}  // namespace pos
