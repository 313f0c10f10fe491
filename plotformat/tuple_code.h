#pragma once

// Tuple codes: the numbers stored per entry of a version-2 plot's first
// stored table. A code packs 4-subsets and pairs of small values, each
// numbered in the combinatorial number system, in mixed radix by level_byte
// (the first-named part is the lowest digit):
//   9:  S1 of 0..15, P1 of 0..255, S2 of 0..15, P2 of 0..255  (52 bits)
//   10: P1, P2 of 0..1023                                       (38 bits)
//   11..14: S1, S2 of 0..2^b - 1, b = 9, 8, 7, 6                (63, 55, 47, 39 bits)
// Version-1 plots store codes of 4-element multisets of 0..65535 instead.
//
// Decoded tuples come out largest value first. A code whose parts lie outside
// their ranges can only come from a damaged file; the decoders reject it with
// "33AE9E90" so that no caller ever sees values outside the ranges above.

#include <cstdint>

namespace plotformat {

inline constexpr uint32_t subset4_radix_level9 = 1820;         // C(16, 4)
inline constexpr uint32_t pair_radix_level9 = 32640;           // C(256, 2)
inline constexpr uint32_t pair_radix_level10 = 523776;         // C(1024, 2)
inline constexpr uint64_t multiset4_code_limit = 768684707117285376ull;  // C(65539, 4)

// Radix of a 4-subset at level_byte 11 to 14: C(2^b, 4).
uint32_t subset4_radix(int level_byte);

// Raw width in bits of the codes of a level (52, 38, 63, 55, 47, 39 for 9 to
// 14); 0 for any other level.
uint32_t tuple_code_bits(int level_byte);

// The 4-subset of 0..511 with that code, as y0 > y1 > y2 > y3. Throws
// "33AE9E90" for codes of C(512, 4) and above.
void decode_subset4(uint32_t code, uint32_t out[4]);

// The 4-multiset of 0..65535 with that code, as x0 >= x1 >= x2 >= x3.
// Throws "33AE9E90" for codes of C(65539, 4) and above.
void decode_multiset4(uint64_t code, uint32_t out[4]);

// The pair y0 > y1 of a pair code below C(1024, 2).
void decode_pair(uint32_t code, uint32_t& y0, uint32_t& y1);

// Splits a code of level_byte 9 to 14:
//   9:  subset bytes 0..3 = S1, 4..7 = S2; words 0, 1 = P1, 2, 3 = P2;
//   10: words 0, 1 = P1, 2, 3 = P2;
//   11..14: words 0..3 = S1, 4..7 = S2.
// Outputs a level does not use are left alone. Throws "33AE9E90" when a part
// lies outside its range (and for a level outside 9 to 14).
void decode_tuple_code(uint64_t code, int level_byte, uint8_t subset_bytes[8], uint16_t words[8]);

// Codes of a strict 4-subset y0 > y1 > y2 > y3 >= 0 (y0 at most 65538) and
// of a pair y0 > y1 >= 0.
uint64_t subset4_code(uint32_t y0, uint32_t y1, uint32_t y2, uint32_t y3);
uint64_t pair_code(uint32_t y0, uint32_t y1);

// The inverse of decode_tuple_code: the same outputs as inputs.
uint64_t encode_tuple_code(int level_byte, const uint8_t subset_bytes[8], const uint16_t words[8]);

// Turns four values of 0..15 (replaced in place) into a strict 4-subset of
// 0..15, largest first.
void make_subset4_of16(uint32_t values[4]);

}  // namespace plotformat
