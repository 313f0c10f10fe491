#pragma once

// CPU table rebuild of version-1 plots. Such a plot keeps, for a table-3
// entry, only the four x ranges its x values come from; the rebuild
// regenerates every table-1 entry of those ranges (f1 through ChaCha8),
// matches them into table-2 entries and matches those once more into the
// table-3 candidates: two matching table-2 entries, four x values, with the y
// of the left half. All buffers are the engine's; the work is spread over the
// engine's mining thread pool. Calls must not overlap (the CPU decompression
// thread and the start-up benchmark are the only callers).
//
// Records:
// - table 1 (8 bytes): x in the low word, PackedY in the high word; the
//   bucket is y / (15113 * 142096), the global kBC group
//   bucket * 142096 + (PackedY >> 14);
// - table 2 (16 bytes): left x | right x << 32, then the key
//   (y2 / 15113) << 14 | y2 % 15113;
// - candidate (16 bytes): the left table-2 entry's x pair, then the right's.

#include <cstdint>

#include "lookup/lookup_engine.h"
#include "pos/kbc_match.h"

// Most candidates one rebuild lists.
inline constexpr uint64_t table3_candidate_capacity = 8;

struct Table3Candidate {
    uint64_t left_pair;   // left x | right x << 32 of the left table-2 entry
    uint64_t right_pair;  // the same for the right table-2 entry
};

// The x range size of a version-1 plot of that level byte (0 to 4): 2^(L+16).
constexpr uint64_t v1_x_range_size(uint8_t level_byte) { return uint64_t{1} << (level_byte + 16); }

// Matches one run of table-2 entries (group g) with the run of group g + 1
// and appends the candidates to `candidates` and their y to `ys`;
// "2FB035D8" when a candidate would be the 9th (or beyond `capacity`).
// Collects at most engine.border_pairs' capacity of pairs.
void lookup_match_table2_groups(LookupEngine& engine, const RebuiltTable2Entry* left, uint64_t left_count,
                                const RebuiltTable2Entry* right, uint64_t right_count, uint64_t left_group,
                                Table3Candidate* candidates, uint64_t* ys, uint64_t capacity, uint64_t& count);

// Orders table-1 records by their kBC group (order inside a group is not
// defined); scratch holds at least `count` records.
void radix_sort_table1_records(uint64_t* records, uint64_t count, uint64_t* scratch);
