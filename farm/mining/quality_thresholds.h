#pragma once

// The share thresholds of compressed plots: for each level byte 9 to 14 and
// each pool column, the largest first 8 bytes (big-endian) of an sp quality
// that still make a share. The miner judges qualities by them and the pool
// link hands them, as 32-byte bounds, to the GPU's share check, so that both
// accept the same qualities.

#include <array>
#include <cstdint>

#include "pool/signage_point.h"

// Built once, on first use; read-only afterwards. Row r is level byte 9 + r.
// Column 0 is 0 (no quality is a share but one of eight zero bytes), column 1
// is 2^64 - 1 (every quality is a share), and from column 1 on the values
// never increase.
const pool::QualityThresholdTable& quality_threshold_table();

// The 32-byte bound of one row and pool column: the table entry big-endian,
// then 24 bytes of 0xFF. Throws std::out_of_range for a row above 5 or a
// column above 1,023.
std::array<uint8_t, 32> share_threshold_bytes(uint32_t row, uint32_t pool_column);
