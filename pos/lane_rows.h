#pragma once
// The lane-row layout shared by the CPU kernels: 16 lanes by a number of rows
// of 32-bit words, word w of lane i at index 16 * w + i, so that one vector
// register holds one row of 4, 8 or 16 lanes.

#include <cstddef>
#include <cstdint>

namespace pos {

inline constexpr std::size_t lane_rows_width = 16;

constexpr std::size_t lane_row_index(std::size_t row, std::size_t lane) {
    return lane_rows_width * row + lane;
}

}  // namespace pos
