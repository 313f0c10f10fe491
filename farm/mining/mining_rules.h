#pragma once

// The x pairs the miner judges: a quality is decided by one pair of x values
// of a proof, the smaller first, each as 4 bytes big-endian.

#include <array>
#include <cstdint>

// The pair that the challenge's last byte selects among the eight x values
// (big-endian) of a GPU share check result. Level bytes up to 10: the two
// pairs of x0..x3, each sorted, ordered by their larger then their smaller
// value, pair (c & 1). Level bytes 11 and up: pair (c & 3) of the eight
// values in canonical proof order.
std::array<uint8_t, 8> check_result_pair(const uint8_t result[32], uint8_t level_byte, uint8_t challenge_byte31);
