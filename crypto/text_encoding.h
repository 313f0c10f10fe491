#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// Result of bech32_decode. encoding: 0 invalid, 1 bech32, 2 bech32m; hrp in
// lower case; data holds the 5-bit values without the six checksum values.
// On failure hrp and data are empty.
struct Bech32Decoded {
    int32_t encoding = 0;
    std::string hrp;
    std::vector<uint8_t> data;
};

inline constexpr int32_t bech32_invalid = 0;
inline constexpr int32_t bech32_classic = 1;
inline constexpr int32_t bech32_modified = 2;

// For each character its high 3 bits, then a 0, then for each character its
// low 5 bits (2n + 1 values).
std::vector<uint8_t> bech32_expand_hrp(std::string_view hrp);

// hrp (unchanged) + "1" + the values' characters + a bech32m checksum.
std::string bech32_encode(std::string_view hrp, std::span<const uint8_t> values);

// Decodes bech32 and bech32m text; failures give encoding 0.
Bech32Decoded bech32_decode(std::string_view text);

// Appends the bytes regrouped into 5-bit values, the last group padded with
// zero bits. Never fails.
bool convert_bits_8_to_5(std::span<const uint8_t> bytes, std::vector<uint8_t>& out);

// Appends the 5-bit values regrouped into bytes; false when 5 or more bits are
// left over or the left-over bits are not zero (out may then hold a partial
// result).
bool convert_bits_5_to_8(std::span<const uint8_t> values, std::vector<uint8_t>& out);

// A payout address ("xch", bech32 or bech32m, either case) to its 32-byte
// puzzle hash. False, with out untouched, for anything else.
bool decode_address(std::string_view text, uint8_t* out);

// The text of a 48-byte delegated-plotting public key: bech32m with hrp "g".
std::string encode_public_key_text(const uint8_t* key);

// The inverse of encode_public_key_text (either checksum accepted): true and
// the 48 bytes written, or false with out untouched.
bool decode_public_key_text(std::string_view text, uint8_t* out);

// 32 bytes as 64 upper-case hex digits.
std::string hex_upper_32(const uint8_t* bytes);

// The short form of a 32-byte id in log lines: hex of bytes 0 and 1, "..",
// hex of bytes 30 and 31 (lower case).
std::string short_id_text(const uint8_t* id);

// Hex text (optionally "0x"-prefixed) to bytes. std::invalid_argument
// "Invalid input string, length must be multple of 2" for odd lengths and
// "Invalid input string" for a character that is not a hex digit.
std::vector<uint8_t> hex_to_bytes(std::string_view text);

// Exactly the first 64 (96) hex digits of the text into 32 (48) bytes; the
// output is cleared first. A non-digit, including the end of a shorter text,
// throws std::invalid_argument "Invalid hex character".
void hex_to_bytes32(std::string_view text, uint8_t* out);
void hex_to_bytes48(std::string_view text, uint8_t* out);

// Copies exactly 48 bytes; any other length throws std::invalid_argument
// "Invalid vector length".
void copy_bytes48(const std::vector<uint8_t>& bytes, uint8_t* out);

}  // namespace crypto
