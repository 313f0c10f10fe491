/*
 * Converts between bytes and bech32 or bech32m text, and between bytes and hex. Encoding expands
 * the hrp, appends the values and six zero slots, then XORs the polymod result with the bech32m
 * constant. Decoding checks the characters, the case and the layout, maps the data characters back
 * through reverse_charset, and accepts either checksum constant. decode_fixed joins decoding and
 * 5-to-8 regrouping to demand an exact hrp and byte length.
 */
#include "crypto/text_encoding.h"
#include "runtime/hex_text.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace crypto {

namespace {

constexpr char charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// These are the residues a valid checksum leaves: polymod ends at the first for bech32 text and at
// the second for bech32m.
constexpr uint32_t bech32_constant = 1;
constexpr uint32_t bech32m_constant = 0x2bc830a3;
constexpr size_t checksum_length = 6;
constexpr size_t max_text_length = 90;

// Both cases of each character of the set map to its value; the rest to 255.
constexpr std::array<uint8_t, 128> reverse_charset = [] {
    std::array<uint8_t, 128> table{};
    for (auto& entry : table) {
        entry = 255;
    }
    for (uint8_t value = 0; value < 32; ++value) {
        const char c = charset[value];
        // Upper-case letters get the same value, so all-upper text decodes. Digits have only one
        // case.
        table[static_cast<uint8_t>(c)] = value;
        if (c >= 'a' && c <= 'z') {
            table[static_cast<uint8_t>(c - 'a' + 'A')] = value;
        }
    }
    return table;
}();

// The checksum argument lets one call continue another: polymod(b, polymod(a)) equals polymod over
// a followed by b, which bech32_decode relies on.
uint32_t polymod(std::span<const uint8_t> values, uint32_t checksum = 1)
{
    constexpr uint32_t generator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                       0x2a1462b3};
    for (uint8_t value : values) {
        // The checksum stays within 30 bits. The five bits above bit 24 leave as top, the other 25
        // shift up by five with the new value in the low bits, and each set bit of top XORs in its
        // generator value.
        const uint32_t top = checksum >> 25;
        checksum = ((checksum & 0x1ffffff) << 5) ^ value;
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) {
                checksum ^= generator[i];
            }
        }
    }
    return checksum;
}

// Reads 2 * count digits from the start of the text; positions past its end
// read as the terminating NUL and so fail like any other non-digit.
void read_hex_prefix(std::string_view text, uint8_t* out, size_t count)
{
    // The output is cleared first because each digit is ORed into its byte.
    std::memset(out, 0, count);
    for (size_t i = 0; i < 2 * count; ++i) {
        const int digit = runtime::hex_digit_value(i < text.size() ? text[i] : '\0');
        if (digit < 0) {
            throw std::invalid_argument("Invalid hex character");
        }
        // Even positions give the high nibble and odd positions the low: "a5" sets out[0] to 0xa0,
        // then to 0xa5.
        out[i / 2] = static_cast<uint8_t>(out[i / 2] | (digit << (i % 2 == 0 ? 4 : 0)));
    }
}

// bech32 text with the given hrp whose data regroup to exactly size bytes.
bool decode_fixed(std::string_view text, std::string_view hrp, uint8_t* out, size_t size)
{
    const Bech32Decoded decoded = bech32_decode(text);
    if (decoded.encoding == bech32_invalid || decoded.hrp != hrp) {
        return false;
    }
    std::vector<uint8_t> bytes;
    // out is written only after both checks pass, so a failed regrouping or a wrong length leaves
    // it untouched.
    if (!convert_bits_5_to_8(decoded.data, bytes) || bytes.size() != size) {
        return false;
    }
    std::memcpy(out, bytes.data(), size);
    return true;
}

}  // namespace

std::vector<uint8_t> bech32_expand_hrp(std::string_view hrp)
{
    std::vector<uint8_t> values;
    values.reserve(2 * hrp.size() + 1);
    for (char c : hrp) {
        values.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) >> 5));
    }
    values.push_back(0);
    for (char c : hrp) {
        values.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) & 31));
    }
    return values;
}

std::string bech32_encode(std::string_view hrp, std::span<const uint8_t> values)
{
    std::vector<uint8_t> checked = bech32_expand_hrp(hrp);
    checked.insert(checked.end(), values.begin(), values.end());
    // Six zero values fill the checksum slots. polymod over the whole run, XORed with the
    // constant, then gives the six values that make the finished text check.
    checked.insert(checked.end(), checksum_length, 0);
    const uint32_t checksum = polymod(checked) ^ bech32m_constant;

    std::string text(hrp);
    text.reserve(hrp.size() + 1 + values.size() + checksum_length);
    text.push_back('1');
    for (uint8_t value : values) {
        text.push_back(charset[value & 31]);
    }
    for (size_t i = 0; i < checksum_length; ++i) {
        text.push_back(charset[(checksum >> (5 * (checksum_length - 1 - i))) & 31]);
    }
    return text;
}

Bech32Decoded bech32_decode(std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    bool has_lower = false;
    bool has_upper = false;
    for (char c : text) {
        const auto code = static_cast<uint8_t>(c);
        // Only printable ASCII from '!' to '~' is allowed. Mixed case is refused after the loop.
        if (code < 33 || code > 126) {
            return {};
        }
        has_lower = has_lower || (c >= 'a' && c <= 'z');
        has_upper = has_upper || (c >= 'A' && c <= 'Z');
    }
    if (has_lower && has_upper) {
        return {};
    }
    // The last '1' is the separator, since the hrp may itself contain '1' but no data character is
    // '1'.
    const size_t separator = text.rfind('1');
    if (separator == std::string_view::npos) {
        return {};
    }
    if (text.size() > max_text_length || separator == 0 ||
        text.size() - separator - 1 < checksum_length) {
        return {};
    }
    std::vector<uint8_t> values;
    values.reserve(text.size() - separator - 1);
    for (size_t i = separator + 1; i < text.size(); ++i) {
        const uint8_t value = reverse_charset[static_cast<uint8_t>(text[i])];
        if (value == 255) {
            return {};
        }
        values.push_back(value);
    }
    std::string hrp(text.substr(0, separator));
    // The hrp is lowered so that its expansion and the returned hrp are the same for all-upper
    // text.
    for (char& c : hrp) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const uint32_t checksum = polymod(values, polymod(bech32_expand_hrp(hrp)));
    Bech32Decoded result;
    if (checksum == bech32_constant) {
        result.encoding = bech32_classic;
    } else if (checksum == bech32m_constant) {
        result.encoding = bech32_modified;
    } else {
        return {};
    }
    result.hrp = std::move(hrp);
    values.resize(values.size() - checksum_length);
    result.data = std::move(values);
    return result;
}

bool convert_bits_8_to_5(std::span<const uint8_t> bytes, std::vector<uint8_t>& out)
{
    uint32_t accumulator = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        // Keeping only 12 bits is enough: at most 4 left-over bits plus a new byte are pending
        // before output.
        accumulator = ((accumulator << 8) | byte) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(static_cast<uint8_t>((accumulator >> bits) & 31));
        }
    }
    if (bits > 0) {
        // A remainder of 1 to 4 bits is shifted up and padded with zeros. For example, 48 bytes
        // give 384 bits: 76 full values and a 77th that holds the last 4 bits.
        out.push_back(static_cast<uint8_t>((accumulator << (5 - bits)) & 31));
    }
    return true;
}

bool convert_bits_5_to_8(std::span<const uint8_t> values, std::vector<uint8_t>& out)
{
    uint32_t accumulator = 0;
    int bits = 0;
    for (uint8_t value : values) {
        // At most 12 bits are pending here: 7 left over plus 5 new.
        accumulator = ((accumulator << 5) | value) & 0xfff;
        bits += 5;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((accumulator >> bits) & 255));
        }
    }
    // The only valid end is fewer than 5 left-over bits, all zero. For example, 52 values hold 260
    // bits: 32 bytes plus 4 zero bits.
    return bits < 5 && ((accumulator << (8 - bits)) & 255) == 0;
}

bool decode_address(std::string_view text, uint8_t* out)
{
    return decode_fixed(text, "xch", out, 32);
}

std::string encode_public_key_text(const uint8_t* key)
{
    std::vector<uint8_t> values;
    convert_bits_8_to_5({key, 48}, values);
    return bech32_encode("g", values);
}

bool decode_public_key_text(std::string_view text, uint8_t* out)
{
    return decode_fixed(text, "g", out, 48);
}

std::string hex_upper_32(const uint8_t* bytes)
{
    return runtime::hex_text(bytes, 32, true);
}

std::string short_id_text(const uint8_t* id)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(10);
    auto put = [&](uint8_t byte) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    };
    put(id[0]);
    put(id[1]);
    text += "..";
    put(id[30]);
    put(id[31]);
    return text;
}

std::vector<uint8_t> hex_to_bytes(std::string_view text)
{
    if (text.size() % 2 != 0) {
        throw std::invalid_argument("Invalid input string, length must be multple of 2");
    }
    // The length check runs before "0x" is removed, so the prefix counts toward the even length.
    if (text.size() > 1 && text[0] == '0' && text[1] == 'x') {
        text.remove_prefix(2);
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = runtime::hex_digit_value(text[i]);
        const int low = runtime::hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
            throw std::invalid_argument("Invalid input string");
        }
        bytes.push_back(static_cast<uint8_t>((high << 4) | low));
    }
    return bytes;
}

void hex_to_bytes32(std::string_view text, uint8_t* out)
{
    read_hex_prefix(text, out, 32);
}

void hex_to_bytes48(std::string_view text, uint8_t* out)
{
    read_hex_prefix(text, out, 48);
}

void copy_bytes48(const std::vector<uint8_t>& bytes, uint8_t* out)
{
    if (bytes.size() != 48) {
        throw std::invalid_argument("Invalid vector length");
    }
    std::memcpy(out, bytes.data(), 48);
}

}  // namespace crypto
