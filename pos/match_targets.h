#pragma once

#include <cstdint>

namespace pos {

// For a left entry with group-offset o in a group of parity p, the 64 offsets
// of the next group that it matches, one per distance m = 0..63 and in that
// order: targets[p][o][m] = ((o / 127 + m) % 119) * 127 + (o + (2m + p)^2) % 127.
// Rows are 128 bytes, parity-major.
struct MatchTargetTable {
    static constexpr std::uint32_t parities = 2;
    static constexpr std::uint32_t rows = 15113;
    static constexpr std::uint32_t columns = 64;

    alignas(64) std::uint16_t targets[parities][rows][columns];

    const std::uint16_t* row(unsigned parity, unsigned offset) const { return targets[parity][offset]; }
};

// Fills every entry of the table.
void build_match_target_table(MatchTargetTable& table);

// The process-wide table. It is built while the program starts, before main
// runs; later calls only read it.
const MatchTargetTable& match_target_table();

}  // namespace pos
