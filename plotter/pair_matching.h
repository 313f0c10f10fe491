#pragma once

// Pair matching and the computation of the next table on the CPU. After a
// bucket of table p was re-bucketed and sorted, 256 tasks walk the pairs of
// adjacent group slots, take the kBC matches of each pair, compute the new y
// and metadata with the f-function of table p + 1, sixteen pairs at a time,
// and append one record of table p + 1 per accepted pair to the worker's
// 128-bucket staging writer.
//
// Two forms: the matching form finds the matches itself (input tables that
// are not stored); the stored form reuses the pairs that the marking saved
// and refers to the left entry by its position in the stored table and to the
// right one by its rank in the following group.

#include <cstdint>
#include <span>

#include "plotter/bucket_staging_writer.h"
#include "plotter/marking.h"
#include "plotter/rebucket.h"
#include "plotter/subbucket_sort.h"
#include "pos/kbc_match.h"

namespace plotter {

// Matches the matching form keeps per pair of groups. The most pairs of one
// group pair in a k=32 table lie near 420-450; a group pair with more stops
// the step with "605B1B12". A group of more entries than the matcher reads
// (pos::match_group_limit, 512; a k=32 group holds at most about 330) stops
// it with "DE30F5AA".
inline constexpr uint64_t match_buffer_pairs = 1024;

// What the matching tasks of one step work on.
struct NextTableStep {
    const SubBucketArrays* arrays = nullptr;
    GroupIndex groups;
    // Per worker its 128-bucket staging writer, bound to the output table.
    std::span<StagingWriter* const> staging_writers;
    // Matching form: per worker its pair matcher.
    std::span<pos::PairMatcher* const> pair_matchers;
    // Stored form: the saved pairs, the marks and the kept offsets of the
    // step, and the entries of the stored table kept by the earlier steps of
    // the phase.
    MatchArrays marks;
    uint32_t kept_before = 0;
    // The step's input bucket (0 to 127).
    uint32_t bucket = 0;
    // The table computed (2 to 7) and the level.
    uint32_t target_table = 2;
    uint32_t level_byte = 9;
};

// True when table `target_table` is computed from saved pairs: its input
// table is stored (table 4 at level_byte 9 and 10, tables 5 and 6).
constexpr bool computed_from_matches(uint32_t target_table, uint32_t level_byte) {
    return target_table == 6 || target_table == 7 || (target_table == 5 && (level_byte == 9 || level_byte == 10));
}

// The left group slots of item `item` of `items`:
// floor(item * (S - 1) / items) <= g < floor((item + 1) * (S - 1) / items).
constexpr uint64_t match_range_start(uint64_t item, uint64_t items) {
    return item * (group_slot_count - 1) / items;
}

// One of the 256 tasks of a step: the matching form
// (match_and_compute_next_table) or the stored form
// (compute_next_table_from_matches) of the step's target table and level.
// Throws std::invalid_argument for a table and level without an instance,
// "8D027517" from the table-4 codes, "DE30F5AA" and "605B1B12" (matching
// form) for a group or a group pair past what it holds, and the failures of
// the matcher and of the staging writer's sink.
void match_task(const NextTableStep& step, uint64_t worker, uint64_t item);

}  // namespace plotter
