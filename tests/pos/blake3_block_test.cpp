/*
 * Checks the 16-lane one-block BLAKE3 kernels against the reference known answers, which are read
 * from a text file. Inputs are packed into an FxMessageBlock interleaved by lane, and digests are
 * read back from an FxDigestBlock in the same layout. Each kernel tier hashes every length with
 * the answers rotated across the lanes. It must also match the scalar kernel for any lane count
 * and write only its lane groups. blake3_variant_for picks a kernel from CPU feature bits.
 */
#include "pos/blake3_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pos/kernel_tiers.h"

namespace pos {
namespace {

struct KnownAnswer {
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> hash;
};

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    // A lone "-" in the file stands for the empty input.
    if (hex == "-") return out;
    // Reads two hex digits per byte; a trailing odd digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Known answers of the reference BLAKE3 implementation (scripts/gen_kernel_known_answers.py).
std::vector<KnownAnswer> load_known_answers() {
    std::ifstream in(std::string(CLIENT_TEST_DATA) + "/blake3_one_block.txt");
    std::vector<KnownAnswer> out;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # are skipped; the other lines hold a length, the
        // input in hex and the hash in hex.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::size_t len;
        std::string input, hash;
        fields >> len >> input >> hash;
        out.push_back({from_hex(input), from_hex(hash)});
        // Catches a file line whose stated length disagrees with its hex input.
        EXPECT_EQ(out.back().input.size(), len);
    }
    return out;
}

void put_lane(FxMessageBlock& block, std::size_t lane, const std::vector<std::uint8_t>& input) {
    // Inputs shorter than 64 bytes are zero-padded to a full block.
    std::uint8_t bytes[64] = {};
    std::copy(input.begin(), input.end(), bytes);
    // Word w of a lane sits at index 16*w+lane, so lane 3's second word is words[19]; each word is
    // built little-endian from four input bytes.
    for (int w = 0; w < 16; ++w)
        block.words[16 * w + lane] = std::uint32_t{bytes[4 * w]} | std::uint32_t{bytes[4 * w + 1]} << 8 |
                                     std::uint32_t{bytes[4 * w + 2]} << 16 | std::uint32_t{bytes[4 * w + 3]} << 24;
}

std::vector<std::uint8_t> lane_hash(const FxDigestBlock& digest, std::size_t lane) {
    std::vector<std::uint8_t> out;
    for (int w = 0; w < 8; ++w)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(digest.words[16 * w + lane] >> (8 * b)));
    return out;
}

TEST(Blake3KnownAnswers, IncludeThePublishedVectors) {
    const auto answers = load_known_answers();
    // Answer 0 holds the empty input and answer 65 holds "abc", so the file needs at least 66
    // entries.
    ASSERT_GE(answers.size(), 66u);
    // Published BLAKE3 hashes of the empty input and of "abc".
    EXPECT_EQ(answers[0].hash, from_hex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
    EXPECT_EQ(answers[65].input, from_hex("616263"));
    EXPECT_EQ(answers[65].hash, from_hex("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"));
}

class Blake3Variant : public testing::TestWithParam<test::KernelTier> {};

TEST_P(Blake3Variant, HashesLikeTheReferenceInEveryLane) {
    POS_SKIP_UNLESS(GetParam().hash_needs);
    std::map<std::size_t, std::vector<KnownAnswer>> by_length;
    for (auto& a : load_known_answers()) by_length[a.input.size()].push_back(a);
    // The answers must cover 65 different input lengths.
    ASSERT_EQ(by_length.size(), 65u);
    for (const auto& [len, answers] : by_length) {
        FxMessageBlock message;
        FxDigestBlock digest;
        // Rotate the answers through the lanes so each sits in several positions.
        for (std::size_t shift = 0; shift < 16; shift += 5) {
            for (std::size_t lane = 0; lane < 16; ++lane)
                put_lane(message, lane, answers[(lane + shift) % answers.size()].input);
            // The length is passed as the block length for all 16 lanes, so every lane in one call
            // holds an input of that length.
            GetParam().blake3(&message, &digest, static_cast<std::uint32_t>(len), 16);
            for (std::size_t lane = 0; lane < 16; ++lane)
                ASSERT_EQ(lane_hash(digest, lane), answers[(lane + shift) % answers.size()].hash)
                    << "length " << len << " lane " << lane;
        }
    }
}

TEST_P(Blake3Variant, AgreesWithScalarOnAnyBlockAndWritesItsGroups) {
    POS_SKIP_UNLESS(GetParam().hash_needs);
    // A fixed seed keeps the random blocks the same on every run.
    std::mt19937 rng(17);
    for (std::uint32_t block_len : {0u, 13u, 21u, 29u, 37u, 64u}) {
        FxMessageBlock message;
        // Bytes past block_len are not zero: they take part, identically everywhere.
        for (auto& w : message.words) w = static_cast<std::uint32_t>(rng());
        FxDigestBlock expected;
        blake3_one_block_x16_scalar(&message, &expected, block_len, 16);
        for (std::size_t count = 0; count <= 16; ++count) {
            // A marker that shows which digest words the kernel left unwritten.
            constexpr std::uint32_t untouched = 0x5a5a5a5a;
            FxDigestBlock digest;
            std::fill(std::begin(digest.words), std::end(digest.words), untouched);
            GetParam().blake3(&message, &digest, block_len, count);
            // The kernel may write more lanes than count asked for, since it works in whole
            // groups; lanes past that number must keep the marker.
            const std::size_t written = test::lanes_written(GetParam(), count);
            for (std::size_t lane = 0; lane < 16; ++lane)
                for (int w = 0; w < 8; ++w)
                    ASSERT_EQ(digest.words[16 * w + lane], lane < written ? expected.words[16 * w + lane] : untouched)
                        << "block_len " << block_len << " count " << count << " lane " << lane;
        }
    }
}

// Runs each parameterized test once per kernel tier, named by tier_name.
INSTANTIATE_TEST_SUITE_P(Tiers, Blake3Variant, testing::ValuesIn(test::kernel_tiers), test::tier_name);

TEST(Blake3Choice, TakesThe512BitKernelOnAvx512FAlone) {
    // The 512-bit kernel is chosen only when the mask carries its feature bit; the lower masks
    // fall back to the scalar, SSSE3 or AVX2 kernels.
    EXPECT_EQ(blake3_variant_for(cpu_sse2), blake3_one_block_x16_scalar);
    EXPECT_EQ(blake3_variant_for(cpu_sse2 | cpu_sse41), blake3_one_block_x16_scalar);
    EXPECT_EQ(blake3_variant_for(cpu_sse2 | cpu_ssse3), blake3_one_block_x16_ssse3);
    EXPECT_EQ(blake3_variant_for(0x1f), blake3_one_block_x16_avx2);
    EXPECT_EQ(blake3_variant_for(0x3f), blake3_one_block_x16_avx512);
    EXPECT_EQ(blake3_variant_for(0x7f), blake3_one_block_x16_avx512);
}

}  // namespace
}  // namespace pos
