#pragma once

// The prover arena: the one device allocation of a proving context. Its layout
// is a pure function of a GPULayoutKey (the level of the run and the context's
// best tier for it); the proving run and every prover launcher recompute the
// offsets they need here, none is stored.
//
// Front to back: counter block, second-table pass arrays, bucket counts of the
// first and second tables, third-table counters, fourth-table counters with the
// check word, second-table record counters (together the work area), two record
// counters, result region, candidate region, group descriptors, sub-bucket counts
// and starts, and the table area, a matrix of columns of 3,840-byte rows.

#include <array>
#include <cstdint>

#include "gpu/arena_layout.h"

namespace gpu {

// Per-level constants, indexed by level_byte - 9.
struct ProverLevelConstants {
    uint32_t cap;                 // C: level cap of the first-table buckets
    uint32_t first_size;          // S1
    uint32_t second_size;         // S2
    uint32_t third_size;          // S3 (levels 11-14)
    uint32_t split;               // P
    uint32_t pair_finder_cap;     // F1cap
    uint32_t counters_before_check;  // X
    uint32_t expected_candidates;
    uint32_t candidate_capacity;  // levels 11-14; levels 9-10 use count_upper_bound
};

constexpr ProverLevelConstants prover_level_constants(uint32_t level)
{
    switch (level) {
    case 9: return {142208, 142208, 35552, 0, 1, 1, 1, 2048, 0};
    case 10: return {35552, 142208, 142208, 0, 1, 1, 1, 32768, 0};
    case 11: return {142208, 568832, 568832, 4444, 4, 4, 1, 262144, 104};
    case 12: return {284416, 1137664, 1137664, 17776, 11, 8, 9, 1048576, 754};
    case 13: return {568832, 2275328, 2275328, 71104, 22, 32, 139, 4194304, 9068};
    default: return {1137664, 4550656, 4550656, 284416, 22, 32, 2222, 16777216, 134578};
    }
}

// Levels a proving arena exists for; other levels are laid out as level 14.
constexpr bool prover_level_supported(uint32_t level) { return level >= 9 && level <= 14; }

inline constexpr uint64_t prover_row_bytes = 3840;
inline constexpr uint64_t prover_small_result_bytes = 60 * 40;    // levels 9-10
inline constexpr uint64_t prover_large_result_bytes = 84 * 104;   // levels 11-14
inline constexpr uint64_t prover_small_candidate_bytes = 24;      // one candidate record, levels 9-10
inline constexpr uint64_t prover_large_candidate_bytes = 40;      // levels 11-14
inline constexpr uint64_t prover_stage2_span = 18202624;          // decides the second sort stage's words

// Everything a prover arena's layout derives from its key, and its offsets.
struct ProverArenaLayout {
    // Derived counts (names as the kernels use them).
    uint32_t level;
    uint64_t E;       // uncapped tier entries, 1 for no tier
    uint64_t m;       // first-table buckets
    uint64_t m2;      // second-table buckets
    uint64_t W1;      // kBC groups per first-table bucket
    uint64_t F1;      // first-table pair finder passes
    uint64_t d1;      // sub-buckets of the first-table sort
    uint64_t N1;      // prover_sort_split
    uint64_t F2;      // second-table passes
    uint64_t N2;
    uint64_t G;       // prover_group_entries
    uint64_t split3;  // prover_third_table_split
    uint64_t N3;
    uint64_t c;       // count_upper_bound of the expected candidates per pass
    uint64_t R;       // candidate capacity

    // Word indices inside the counter block.
    uint64_t counter_first_generator;
    uint64_t counters_first_sort1;   // N1 words when d1 != 1
    uint64_t counters_first_sort2;   // N1 words when W1 != 1
    uint64_t counters_first_pairs;   // F1 words
    uint64_t counters_second_sort1;  // N2 words when F2 != 1
    uint64_t counters_second_sort2;  // N2 words
    uint64_t counters_third_sort1;   // N3 words when split3 != 1
    uint64_t counters_last;          // 1 word (levels 9-10) or N3 words
    uint64_t counter_words;

    // Offsets and sizes in bytes.
    uint64_t counter_block_bytes;    // K
    uint64_t pass_array1;            // start of the first pass array
    uint64_t pass_array1_end;
    uint64_t pass_array2;
    uint64_t pass_array2_end;
    uint64_t pass_arrays_end;        // end of region 2
    uint64_t bucket_counts;
    uint64_t bucket_counts2;
    uint64_t third_counters;
    uint64_t fourth_counters;
    uint64_t check_word;
    uint64_t record_counters;        // second-table pair finder, one word per pass
    uint64_t work_area_bytes;        // W
    uint64_t result_region;
    uint64_t result_bytes;
    uint64_t candidate_region;
    uint64_t candidate_bytes;
    uint64_t group_array;
    uint64_t group_array_bytes;
    uint64_t sub_bucket_counts;
    uint64_t sub_bucket_starts;
    uint64_t sub_bucket_bytes;       // S, of each of the two
    uint64_t bucket_storage;         // the table area
    uint64_t column_bytes;
    uint64_t column_count;
    uint64_t total;
};

constexpr uint64_t prover_max(uint64_t a, uint64_t b) { return a > b ? a : b; }
constexpr uint64_t prover_min(uint64_t a, uint64_t b) { return a < b ? a : b; }

constexpr ProverArenaLayout prover_arena_layout(GPULayoutKey key)
{
    ProverArenaLayout a{};
    const uint32_t level = prover_level_supported(key.level()) ? key.level() : 14;
    const ProverLevelConstants k = prover_level_constants(level);
    const bool small = level <= 10;
    a.level = level;

    a.E = layout_tier_entries(key);
    a.m = prover_min(a.E, k.cap);
    a.m2 = prover_min(a.E, k.second_size);
    a.W1 = k.cap / a.m;
    a.F1 = small ? 1 : prover_min(a.W1, k.pair_finder_cap);
    a.d1 = k.first_size / a.m < 128 ? 1 : (k.first_size / a.m) / 64;
    a.N1 = a.d1 == 1 ? 1 : k.split;
    a.F2 = k.second_size / a.m2 < 64 ? 1 : (k.second_size / a.m2) / 32;
    a.N2 = a.F2 == 1 ? 1 : k.split;
    a.G = level == 9 ? 35 : level == 10 ? 556 : prover_min(a.m, k.third_size);
    a.split3 = !small && k.third_size / a.G >= 16 ? (k.third_size / a.G) / 8 : 1;
    a.N3 = a.split3 == 1 ? 1 : k.split;
    a.c = count_upper_bound(k.expected_candidates / a.F2);
    a.R = small ? a.c : k.candidate_capacity;

    // Counter block.
    uint64_t w = 0;
    a.counter_first_generator = w;
    w += 1;
    a.counters_first_sort1 = w;
    w += a.d1 != 1 ? a.N1 : 0;
    a.counters_first_sort2 = w;
    w += a.W1 != 1 ? a.N1 : 0;
    a.counters_first_pairs = w;
    w += a.F1;
    a.counters_second_sort1 = w;
    w += a.F2 != 1 ? a.N2 : 0;
    a.counters_second_sort2 = w;
    w += prover_stage2_span / a.m2 != 1 ? a.N2 : 0;
    a.counters_third_sort1 = w;
    w += a.split3 != 1 ? a.N3 : 0;
    a.counters_last = w;
    w += small ? 1 : (prover_stage2_span / a.G != 1 ? a.N3 : 0);
    a.counter_words = w;
    a.counter_block_bytes = 4 * w;

    // Region 2: at levels 11-14 one word before the first array and two behind
    // the second; three words between the arrays.
    const uint64_t pass_array_bytes = 4 * a.F2 * a.m2;
    a.pass_array1 = a.counter_block_bytes + (small ? 0 : 4);
    a.pass_array1_end = a.pass_array1 + pass_array_bytes;
    a.pass_array2 = a.pass_array1_end + 12;
    a.pass_array2_end = a.pass_array2 + pass_array_bytes;
    a.pass_arrays_end = a.pass_array2_end + (small ? 0 : 8);

    a.bucket_counts = round128(a.pass_arrays_end);
    a.bucket_counts2 = round128(a.bucket_counts + 4 * a.m);
    a.third_counters = round128(a.bucket_counts2 + 4 * a.m2);
    a.fourth_counters = round128(a.third_counters + 4 * a.G);
    a.check_word = a.fourth_counters + 4 * uint64_t(k.counters_before_check);
    a.record_counters = round128(a.check_word + 8);
    a.work_area_bytes = a.record_counters + 4 * a.F2;

    a.result_region = round128(a.work_area_bytes + 8);
    a.result_bytes = small ? prover_small_result_bytes : prover_large_result_bytes;
    a.candidate_region = round128(a.result_region + a.result_bytes);
    a.candidate_bytes = a.R * (small ? prover_small_candidate_bytes : prover_large_candidate_bytes);
    a.group_array = round128(a.candidate_region + a.candidate_bytes);
    a.group_array_bytes = a.W1 != 1 ? 4 * uint64_t(k.cap) : 0;

    uint64_t s = 0;
    if (a.d1 != 1)
        s = prover_max(s, 4 * a.d1 * a.m);
    if (a.F2 != 1)
        s = prover_max(s, 4 * a.F2 * a.m2);
    if (a.split3 != 1)
        s = prover_max(s, 4 * a.split3 * a.G);
    a.sub_bucket_bytes = s;
    a.sub_bucket_counts = round128(a.group_array + a.group_array_bytes);
    a.sub_bucket_starts = round128(a.sub_bucket_counts + s);
    a.bucket_storage = round128(a.sub_bucket_starts + s);

    // Table area: the tallest column any table needs, in whole rows.
    const uint64_t per_bucket1 = k.first_size / a.m;
    const uint64_t per_bucket2 = k.second_size / a.m2;
    const uint64_t first_sort = 8 * a.d1 * bucket_group_capacity(per_bucket1 / a.d1);
    const uint64_t first_pairs =
        8 * (2 * bucket_group_capacity(per_bucket2) + bucket_group_capacity(per_bucket1 / a.F1) +
             (a.F1 == 1 ? 0 : level == 9 ? 164 : 425));
    const uint64_t third_items = small ? 164 : bucket_group_capacity(k.third_size / a.G);
    const uint64_t second_sort = 16 * bucket_group_capacity(per_bucket2 / a.F2) + 24 * third_items;
    const uint64_t tallest = prover_max(first_sort, prover_max(first_pairs, second_sort));
    a.column_bytes = (tallest + prover_row_bytes - 1) / prover_row_bytes * prover_row_bytes;

    uint64_t f = largest_power_of_two(a.column_bytes / 24);
    f = prover_min(f, uint64_t(1) << 30);
    const uint64_t columns1 = a.d1 != 1 ? a.m + a.m / a.N1 : a.m;
    const uint64_t columns2 = a.m2 + prover_max((a.c + f - 1) / f, a.F2 != 1 ? a.m2 / a.N2 : 0);
    const uint64_t columns3 = a.split3 != 1 ? a.G + a.G / a.N3 : a.G;
    a.column_count = prover_max(columns1, prover_max(columns2, columns3));

    a.total = a.bucket_storage + a.column_count * a.column_bytes;
    return a;
}

// The named layout functions the launchers and the proving run call.
constexpr uint64_t prover_sort_split(GPULayoutKey key) { return prover_arena_layout(key).N1; }
constexpr uint64_t prover_third_table_split(GPULayoutKey key) { return prover_arena_layout(key).split3; }
constexpr uint64_t prover_group_entries(GPULayoutKey key) { return prover_arena_layout(key).G; }

// G split into P parts when the third table is split: (G / P, G % P); else (G, 0).
struct ProverGroupSplit {
    uint64_t quotient;
    uint64_t remainder;
};
constexpr ProverGroupSplit prover_group_entries_split(GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    if (a.split3 == 1)
        return {a.G, 0};
    const uint64_t p = prover_level_constants(a.level).split;
    return {a.G / p, a.G % p};
}

constexpr uint64_t prover_counter_block_bytes(GPULayoutKey key) { return prover_arena_layout(key).counter_block_bytes; }
constexpr uint64_t prover_pass_array1_end(GPULayoutKey key) { return prover_arena_layout(key).pass_array1_end; }
constexpr uint64_t prover_pass_array2_end(GPULayoutKey key) { return prover_arena_layout(key).pass_array2_end; }
constexpr uint64_t prover_bucket_counts_offset(GPULayoutKey key) { return prover_arena_layout(key).bucket_counts; }
constexpr uint64_t prover_bucket_counts2_offset(GPULayoutKey key) { return prover_arena_layout(key).bucket_counts2; }
constexpr uint64_t prover_third_counters_offset(GPULayoutKey key) { return prover_arena_layout(key).third_counters; }
constexpr uint64_t prover_check_word_offset(GPULayoutKey key) { return prover_arena_layout(key).check_word; }
constexpr uint64_t prover_work_area_bytes(GPULayoutKey key) { return prover_arena_layout(key).work_area_bytes; }
constexpr uint64_t prover_result_region(GPULayoutKey key) { return prover_arena_layout(key).result_region; }
constexpr uint64_t prover_candidate_region(GPULayoutKey key) { return prover_arena_layout(key).candidate_region; }
constexpr uint64_t prover_group_array_offset(GPULayoutKey key) { return prover_arena_layout(key).group_array; }
constexpr uint64_t prover_sub_bucket_counts_offset(GPULayoutKey key)
{
    return prover_arena_layout(key).sub_bucket_counts;
}
constexpr uint64_t prover_sub_bucket_starts_offset(GPULayoutKey key)
{
    return prover_arena_layout(key).sub_bucket_starts;
}
constexpr uint64_t prover_bucket_storage_offset(GPULayoutKey key) { return prover_arena_layout(key).bucket_storage; }
constexpr uint64_t prover_column_bytes(GPULayoutKey key) { return prover_arena_layout(key).column_bytes; }
constexpr uint64_t prover_column_count(GPULayoutKey key) { return prover_arena_layout(key).column_count; }
constexpr uint64_t prover_arena_bytes(GPULayoutKey key) { return prover_arena_layout(key).total; }

// The run's overflow word (gpu/prover/prover_overflow.h): the first word
// behind the result records, in the room the candidate region's 128-byte
// start leaves. The run clears it with the result records and keeps it
// across both passes.
static_assert(prover_small_result_bytes % 128 != 0 && prover_large_result_bytes % 128 != 0,
              "the overflow word lives in the room behind the result records");
constexpr uint64_t prover_overflow_word_offset(GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    return a.result_region + a.result_bytes;
}

// What the proving run clears before its second pass: at levels 9-10 the work
// area up to the first 128-byte boundary behind the check word (so the
// second-table record counters count on), at levels 11-14 the whole work area.
constexpr uint64_t prover_second_pass_clear_bytes(GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    return a.level <= 10 ? round128(a.check_word + 8) : a.work_area_bytes;
}

// Item index of item k of column `column` in the table area, for rows of
// `row_items` items (480, 240 or 160).
constexpr uint64_t prover_strip_index(GPULayoutKey key, uint64_t row_items, uint64_t column, uint64_t k)
{
    const uint64_t stride = row_items * prover_column_count(key);
    return (k / row_items) * stride + column * row_items + k % row_items;
}

inline constexpr unsigned prover_region_count = 14;

// The regions in address order (the two record counters behind the work area
// included); empty regions have size 0.
constexpr std::array<ArenaRegion, prover_region_count> prover_arena_regions(GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    return {{
        {"counter block", 0, a.counter_block_bytes},
        {"pass arrays", a.counter_block_bytes, a.pass_arrays_end - a.counter_block_bytes},
        {"first-table bucket counts", a.bucket_counts, 4 * a.m},
        {"second-table bucket counts", a.bucket_counts2, 4 * a.m2},
        {"third-table counters", a.third_counters, 4 * a.G},
        {"fourth-table counters and check word", a.fourth_counters, a.check_word + 8 - a.fourth_counters},
        {"second-table record counters", a.record_counters, 4 * a.F2},
        {"record counters", a.work_area_bytes, 8},
        {"results", a.result_region, a.result_bytes},
        {"candidates", a.candidate_region, a.candidate_bytes},
        {"group descriptors", a.group_array, a.group_array_bytes},
        {"sub-bucket counts", a.sub_bucket_counts, a.sub_bucket_bytes},
        {"sub-bucket starts", a.sub_bucket_starts, a.sub_bucket_bytes},
        {"table area", a.bucket_storage, a.column_count * a.column_bytes},
    }};
}

}  // namespace gpu
