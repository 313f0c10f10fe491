/*
 * Picks the x pair that a GPU share check result is judged by. It reads eight big-endian x values,
 * selects one pair by the challenge's last byte and writes it out smaller first.
 */
#include "farm/mining/mining_rules.h"

#include <algorithm>
#include <utility>

#include "pos/canonical_proof.h"

namespace {

uint32_t load_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::array<uint8_t, 8> pair_bytes(uint32_t smaller, uint32_t larger)
{
    std::array<uint8_t, 8> out;
    for (int i = 0; i < 4; ++i) {
        out[i] = uint8_t(smaller >> (24 - 8 * i));
        out[4 + i] = uint8_t(larger >> (24 - 8 * i));
    }
    return out;
}

}  // namespace

std::array<uint8_t, 8> check_result_pair(const uint8_t result[32], uint8_t level_byte, uint8_t challenge_byte31)
{
    if (level_byte <= 10) {
        // Each pair as (larger, smaller), so that ordering the tuples orders
        // by the larger value first.
        std::pair<uint32_t, uint32_t> pairs[2];
        for (int p = 0; p < 2; ++p) {
            const uint32_t a = load_be32(result + 8 * p);
            const uint32_t b = load_be32(result + 8 * p + 4);
            pairs[p] = {std::max(a, b), std::min(a, b)};
        }
        // Tuples compare by the larger value, then the smaller. Pairs (5,9) and (7,8) become (9,5)
        // and (8,7), and (8,7) sorts first, so an even byte yields 7 then 8.
        if (pairs[1] < pairs[0]) std::swap(pairs[0], pairs[1]);
        const auto& chosen = pairs[challenge_byte31 & 1];
        return pair_bytes(chosen.second, chosen.first);
    }
    uint64_t pairs[4];
    pos::canonicalize_proof8(result, pairs);
    const uint64_t chosen = pairs[challenge_byte31 & 3];
    // The low half of the canonical value goes first and the high half second.
    return pair_bytes(uint32_t(chosen), uint32_t(chosen >> 32));
}
