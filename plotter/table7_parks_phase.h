#pragma once

// Phase 7 of a plot: table 7, left by phase 6 as 128 buckets of 9-byte
// records, becomes the plot's table-7 parks. Each bucket is split into its
// 256 sub-buckets (bits 17 to 24 of f7), each sub-bucket sorted, and each
// record turned into a 10-byte park entry E = C + 2^42 * F, where F is the
// record's full f7 and C = pair_offset * N6 + left_position its back-pointer
// into table 6 (N6 = table 6's stored entry count).

#include <cstdint>

namespace plotter {

inline constexpr uint32_t table7_park_entry_bytes = 10;
inline constexpr uint32_t table7_low_bits = 39;

// The park entry of the 9-byte table-7 record `record` of bucket `bucket`
// (64-bit word, then 16-bit word, little-endian).
void make_table7_park_entry(const uint8_t* record, uint32_t bucket, uint64_t table6_entries, uint8_t* entry);

}  // namespace plotter
