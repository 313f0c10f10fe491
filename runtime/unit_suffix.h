#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

// Size suffixes accepted by the options, upper case, to their multiplier in
// bytes. "N" maps to -1 and marks a count rather than a size.
extern const std::unordered_map<std::string, int64_t> unit_suffix_map;

// Upper-cases ASCII letters of a suffix as typed.
std::string upper_ascii(std::string text);

// Multiplies a parsed, finite, non-negative value by a byte multiplier and
// tells whether the product fits below 2^63 (so it is safe for signed and
// unsigned 64-bit fields alike). The product is truncated toward zero.
bool scale_size(double value, int64_t multiplier, uint64_t& out);
