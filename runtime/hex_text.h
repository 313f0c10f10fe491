#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace runtime {

// The value of one hexadecimal digit of either case, or -1 for any other
// character.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the bytes as hexadecimal digits, two per byte, high half first.
inline void append_hex(std::string& text, const uint8_t* bytes, size_t count, bool upper = false)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
}

inline std::string hex_text(const uint8_t* bytes, size_t count, bool upper = false)
{
    std::string text;
    text.reserve(2 * count);
    append_hex(text, bytes, count, upper);
    return text;
}

}  // namespace runtime
