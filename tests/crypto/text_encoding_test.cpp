/*
 * Tests the client's text encodings: bech32 and bech32m decoding and encoding against the BIP-173
 * and BIP-350 vectors, and the 8-to-5-bit regrouping beneath them. It also covers addresses
 * carrying a 32-byte puzzle hash under the xch prefix, 48-byte public keys as g1 text, and hex
 * helpers with their exact error messages. A decode reports encoding 1 for bech32, 2 for bech32m
 * and 0 for failure, with hrp and data left empty on failure. The address decoder writes its
 * output only on success.
 */
#include "crypto/text_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// BIP-173 and BIP-350 test vectors.
TEST(Bech32, PublishedValidStrings)
{
    const struct {
        std::string text;
        int32_t encoding;
        const char* hrp;
    } cases[] = {
        {"A12UEL5L", 1, "a"},
        {"a12uel5l", 1, "a"},
        {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tg"
         "s",
         1, "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio"},
        {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", 1, "abcdef"},
        {"11" + std::string(82, 'q') + "c8247j",
         1, "1"},
        {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", 1, "split"},
        {"?1ezyfcl", 1, "?"},
        {"A1LQFN3A", 2, "a"},
        {"a1lqfn3a", 2, "a"},
        {"an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg"
         "6",
         2, "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber1"},
        {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", 2, "abcdef"},
        {"11" + std::string(83, 'l') + "udsr8",
         2, "1"},
        {"split1checkupstagehandshakeupstreamerranterredcaperredlc445v", 2, "split"},
        {"?1v759aa", 2, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The length rule would reject any vector over 90 characters, so the table itself is
        // checked.
        ASSERT_LE(c.text.size(), 90u);
        const crypto::Bech32Decoded decoded = crypto::bech32_decode(c.text);
        EXPECT_EQ(decoded.encoding, c.encoding);
        EXPECT_EQ(decoded.hrp, c.hrp);
        const std::string text = c.text;
        // The last '1' is the separator because an hrp may itself contain '1', as in the case
        // whose hrp is "1".
        const size_t separator = text.rfind('1');
        // The data part is everything after the separator minus the six checksum characters. For
        // "A12UEL5L", with size 8 and the separator at 1, that is 8 - 1 - 1 - 6 = 0 values.
        EXPECT_EQ(decoded.data.size(), text.size() - separator - 1 - 6);
        if (c.encoding == 2) {
            // The encoder writes bech32m, in the case of the hrp it is given.
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            EXPECT_EQ(crypto::bech32_encode(decoded.hrp, decoded.data), lower);
        }
    }
}

TEST(Bech32, PublishedInvalidStrings)
{
    const std::string cases[] = {
        // BIP-173
        "\x20" "1nwldj5", "\x7f" "1axkwrx", "\x80" "1eym55h",
        "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
        "pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", "de1lg7wt\xff", "A1G7SGD8",
        "10a06t8", "1qzzfhee",
        // BIP-350
        "\x20" "1xj0phk", "\x7f" "1g6xzxy", "\x80" "1vctc34",
        "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
        "qyrz8wqd2c9m", "1qyrz8wqd2c9m", "y1b0jsk6g", "lt1igcx5c0", "in1muywd", "mm1crxm3i",
        "au1s5cgom", "M1VUXWEZ", "16plkw9", "1p2gdwpf",
        // Mixed case, empty text.
        "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", "",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const crypto::Bech32Decoded decoded = crypto::bech32_decode(text);
        // Every invalid string, whatever its flaw, gives encoding 0 and empty hrp and data.
        EXPECT_EQ(decoded.encoding, 0);
        EXPECT_TRUE(decoded.hrp.empty());
        EXPECT_TRUE(decoded.data.empty());
    }
}

TEST(Bech32, LengthLimitIsNinetyCharacters)
{
    // 83-character hrp + "1" + 6 checksum characters = 90 decodes; one more data
    // value makes 91, which fails whatever the checksum.
    const std::string hrp(83, 'x');
    const std::string ninety = crypto::bech32_encode(hrp, Bytes{});
    ASSERT_EQ(ninety.size(), 90u);
    // bech32_encode writes bech32m, so a successful decode reports encoding 2.
    EXPECT_EQ(crypto::bech32_decode(ninety).encoding, 2);
    const std::string ninety_one = crypto::bech32_encode(hrp, Bytes{0});
    ASSERT_EQ(ninety_one.size(), 91u);
    EXPECT_EQ(crypto::bech32_decode(ninety_one).encoding, 0);
}

TEST(Bech32, ExpandHrp)
{
    // Each hrp character yields its high bits (c >> 5), then a zero separates them from the low
    // five bits of each character. 'x' is 120, giving 3 and 24, and 'c' gives 3 and 3. An empty
    // hrp keeps only the zero.
    EXPECT_EQ(crypto::bech32_expand_hrp("xch"), (Bytes{3, 3, 3, 0, 24, 3, 8}));
    EXPECT_EQ(crypto::bech32_expand_hrp(""), (Bytes{0}));
}

TEST(ConvertBits, RegroupingBothWays)
{
    Bytes values;
    EXPECT_TRUE(crypto::convert_bits_8_to_5(Bytes{0xff}, values));
    // 0xff is 11111111. The first value takes 11111 = 31, and the last three bits are padded to
    // 11100 = 28.
    EXPECT_EQ(values, (Bytes{31, 28}));  // 8 bits: 5 + 3 padded with two zeros

    Bytes bytes;
    EXPECT_TRUE(crypto::convert_bits_5_to_8(values, bytes));
    EXPECT_EQ(bytes, (Bytes{0xff}));

    bytes.clear();
    // 29 is 11101, so the two bits left after the byte 11111111 are 01, and non-zero padding is
    // rejected.
    EXPECT_FALSE(crypto::convert_bits_5_to_8(Bytes{31, 29}, bytes));  // non-zero padding bit
    bytes.clear();
    // Fifteen bits make one byte plus seven leftover bits, more than padding may hold, so the
    // input is rejected.
    EXPECT_FALSE(crypto::convert_bits_5_to_8(Bytes{31, 28, 0}, bytes));  // 7 bits left over
    bytes.clear();
    EXPECT_TRUE(crypto::convert_bits_5_to_8(Bytes{}, bytes));
    EXPECT_TRUE(bytes.empty());

    // Appends to what the output holds.
    Bytes out{9};
    // Five bytes are 40 bits, exactly eight values, appended after the one existing value to give
    // 1 + 8 = 9.
    crypto::convert_bits_8_to_5(Bytes{0, 0, 0, 0, 0}, out);
    EXPECT_EQ(out.size(), 9u);
}

struct AddressCase {
    const char* address;
    const char* puzzle_hash;
};

// Mainnet addresses published with their puzzle hashes (address
// documentation and the burn address).
const AddressCase mainnet_addresses[] = {
    {"xch1pwrzyy35qxk0rz76jl0648fvt6ql905vwd7zs0scjqant5sf25lql4hz3z",
     "0b8622123401acf18bda97dfaa9d2c5e81f2be8c737c283e18903b35d209553e"},
    {"xch1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqm6ks6e8mvy",
     "000000000000000000000000000000000000000000000000000000000000dead"},
};

TEST(DecodeAddress, RealMainnetAddresses)
{
    for (const auto& c : mainnet_addresses) {
        SCOPED_TRACE(c.address);
        uint8_t hash[32] = {};
        ASSERT_TRUE(crypto::decode_address(c.address, hash));
        EXPECT_EQ(Bytes(hash, hash + 32), crypto::hex_to_bytes(c.puzzle_hash));

        // Upper case is accepted; encoding again gives the text back.
        std::string upper = c.address;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char ch) { return std::toupper(ch); });
        uint8_t again[32] = {};
        ASSERT_TRUE(crypto::decode_address(upper, again));
        EXPECT_TRUE(std::equal(hash, hash + 32, again));

        Bytes values;
        // 256 bits need 52 five-bit values, the last of which carries four padding bits.
        crypto::convert_bits_8_to_5({hash, 32}, values);
        EXPECT_EQ(values.size(), 52u);
        EXPECT_EQ(crypto::bech32_encode("xch", values), c.address);
    }
}

// The same 52 values under a bech32 checksum: the hash decodes as well.
std::string with_bech32_checksum(const std::string& hrp, const Bytes& values)
{
    const std::string modified = crypto::bech32_encode(hrp, values);
    const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    // Recompute the checksum with the bech32 constant from the modified one:
    // both are polymod(...) xor constant, so they differ by 1 ^ 0x2bc830a3.
    uint32_t packed = 0;
    // Maps the six checksum characters back to 5-bit values, packed most significant first into 30
    // bits.
    for (size_t i = modified.size() - 6; i < modified.size(); ++i) {
        packed = (packed << 5) | static_cast<uint32_t>(charset.find(modified[i]));
    }
    packed ^= 1 ^ 0x2bc830a3;
    std::string text = modified.substr(0, modified.size() - 6);
    // Writes the six values back most significant first, in place of the old checksum.
    for (int i = 5; i >= 0; --i) {
        text.push_back(charset[(packed >> (5 * i)) & 31]);
    }
    return text;
}

TEST(DecodeAddress, AcceptsBech32AndRejectsOtherShapes)
{
    const Bytes hash = crypto::hex_to_bytes(mainnet_addresses[0].puzzle_hash);
    Bytes values;
    crypto::convert_bits_8_to_5(hash, values);
    // The same 32-byte hash under a bech32 checksum instead of bech32m; decode_address must accept
    // either kind.
    const std::string classic = with_bech32_checksum("xch", values);
    EXPECT_EQ(crypto::bech32_decode(classic).encoding, 1);
    uint8_t out[32] = {};
    ASSERT_TRUE(crypto::decode_address(classic, out));
    EXPECT_EQ(Bytes(out, out + 32), hash);

    uint8_t untouched[32];
    // The 0xee fill marks the buffer, so the final check can prove that no failed decode wrote to
    // it.
    std::fill(untouched, untouched + 32, 0xee);
    // Non-zero padding bits in the last value.
    Bytes padded = values;
    // 52 values hold 260 bits for a 256-bit hash, so the low bit of the last value is one of the
    // four padding bits.
    padded.back() |= 1;
    EXPECT_FALSE(crypto::decode_address(crypto::bech32_encode("xch", padded), untouched));
    // Wrong hrp, wrong length, a public key text, a broken checksum.
    EXPECT_FALSE(crypto::decode_address(crypto::bech32_encode("txch", values), untouched));
    Bytes short_values(values.begin(), values.end() - 2);
    // 50 values give only 250 bits, too few for 32 bytes.
    EXPECT_FALSE(crypto::decode_address(crypto::bech32_encode("xch", short_values), untouched));
    const uint8_t key[48] = {};
    // A public key text carries 48 bytes under its own hrp, so it is not an address.
    EXPECT_FALSE(crypto::decode_address(crypto::encode_public_key_text(key), untouched));
    std::string broken = mainnet_addresses[0].address;
    // Changing one data character breaks the checksum while keeping the length and the hrp.
    broken[10] = broken[10] == 'q' ? 'p' : 'q';
    EXPECT_FALSE(crypto::decode_address(broken, untouched));
    EXPECT_TRUE(std::all_of(untouched, untouched + 32, [](uint8_t b) { return b == 0xee; }));
}

TEST(PublicKeyText, RoundTripAndShape)
{
    uint8_t key[48];
    for (int i = 0; i < 48; ++i) {
        key[i] = static_cast<uint8_t>(0xa0 + 3 * i);
    }
    const std::string text = crypto::encode_public_key_text(key);
    // 48 bytes are 384 bits, which make 77 values with one padding bit. Adding 6 checksum
    // characters and the leading "g1" gives 85.
    EXPECT_EQ(text.size(), 85u);
    EXPECT_EQ(text.substr(0, 2), "g1");
    EXPECT_EQ(crypto::bech32_decode(text).encoding, 2);

    uint8_t back[48] = {};
    ASSERT_TRUE(crypto::decode_public_key_text(text, back));
    EXPECT_TRUE(std::equal(key, key + 48, back));

    // An address is not a key: wrong hrp and 32 bytes.
    EXPECT_FALSE(crypto::decode_public_key_text(mainnet_addresses[0].address, back));
}

TEST(HexText, UpperAndShortForms)
{
    uint8_t id[32] = {};
    id[0] = 0xAB;
    id[1] = 0x01;
    id[30] = 0x7F;
    id[31] = 0xC0;
    // The short form keeps the first two and last two bytes in lowercase hex.
    EXPECT_EQ(crypto::short_id_text(id), "ab01..7fc0");
    // The 28 zero bytes in the middle give 56 zeros.
    EXPECT_EQ(crypto::hex_upper_32(id), "AB01" + std::string(56, '0') + "7FC0");
}

TEST(HexText, HexToBytes)
{
    // A lowercase "0x" prefix is stripped even with no digits after it, while "0X" is rejected
    // below.
    EXPECT_EQ(crypto::hex_to_bytes("0x"), Bytes{});
    EXPECT_EQ(crypto::hex_to_bytes(""), Bytes{});
    EXPECT_EQ(crypto::hex_to_bytes("0xaBcD"), (Bytes{0xab, 0xcd}));
    EXPECT_EQ(crypto::hex_to_bytes("00ff"), (Bytes{0x00, 0xff}));

    const struct {
        const char* text;
        const char* message;
    } failures[] = {
        {"0Xab", "Invalid input string"},
        {"abc", "Invalid input string, length must be multple of 2"},
        {"zz", "Invalid input string"},
        {"0x0g", "Invalid input string"},
    };
    // Messages are matched exactly, character for character, as the function writes them.
    for (const auto& f : failures) {
        SCOPED_TRACE(f.text);
        try {
            crypto::hex_to_bytes(f.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), f.message);
        }
    }
}

TEST(HexText, FixedWidthReaders)
{
    const std::string digits64 =
        "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    uint8_t out32[32];
    // Only the first 64 characters are read, so trailing non-hex text is ignored.
    crypto::hex_to_bytes32(digits64 + "ffzz", out32);  // characters after the 64th are ignored
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(out32[i], i);
    }
    const auto expect_invalid = [](auto call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid hex character");
        }
    };
    // A string that is too short is reported with the same invalid-character message, not as a
    // length error.
    expect_invalid([&] { crypto::hex_to_bytes32(digits64.substr(0, 62), out32); });
    // The fixed-width reader does not skip "0x", so the 'x' fails as a digit.
    expect_invalid([&] { crypto::hex_to_bytes32("0x" + digits64, out32); });

    uint8_t out48[48];
    const std::string digits96 = digits64 + digits64.substr(0, 32);
    crypto::hex_to_bytes48(digits96, out48);
    // digits96 repeats 00..0f after the first 32 bytes, so byte 47 is 0x0f.
    EXPECT_EQ(out48[47], 0x0f);
    // 64 characters are too few for 48 bytes.
    expect_invalid([&] { crypto::hex_to_bytes48(digits64, out48); });

    crypto::copy_bytes48(Bytes(48, 7), out48);
    EXPECT_EQ(out48[0], 7);
    try {
        // copy_bytes48 accepts exactly 48 bytes and throws otherwise.
        crypto::copy_bytes48(Bytes(47), out48);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid vector length");
    }
}

}  // namespace
