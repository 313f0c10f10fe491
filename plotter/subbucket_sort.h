#pragma once

// Sorting of the sub-buckets of a CPU step. Every sub-bucket is put into
// group order by a counting sort through the worker's scratch array, and its
// group starts and counts are recorded; the groups of the stored tables are
// then ordered by their 64-bit key (the word at byte offset 4) with an MSD
// radix sort, records of equal key by their position within the group and
// then by their bytes from offset 12 on as little-endian 32-bit words (the
// last one zero-filled). That order is total on a record's bytes, so the
// sorted groups do not depend on the order in which the records arrived.
// Table 7's sub-buckets are ordered whole by their 59-bit key, which names
// the record's pair, so records of equal key are equal.

#include <cstdint>
#include <span>

#include "plotter/rebucket.h"

namespace plotter {

// Per group slot of a bucket (group_slot_count of each; row j of 556 values
// belongs to sub-bucket j): the first record of the group in its sub-bucket
// array and the group's record count.
struct GroupIndex {
    uint64_t* group_starts = nullptr;
    uint64_t* group_counts = nullptr;
};

// Below this many records a radix bucket is insertion-sorted.
inline constexpr uint64_t small_sort_limit = 32;

// Sorts `count` records of `record_size` bytes (20, 24, 25, 26, 28 or 29) by
// the 64-bit little-endian key at byte offset 4, equal keys in the order
// above, from `source` into `destination`. `source` is the second buffer and
// undefined afterwards; the two ranges do not overlap.
void radix_sort_entries(uint32_t record_size, uint8_t* source, uint64_t count, uint8_t* destination);

// Sorts `count` 9-byte table-7 records in place by bits 0 to 58 of their
// first 8 bytes, with `scratch` (room for count records) as second buffer.
void radix_sort_nine_byte_entries(uint8_t* records, uint64_t count, uint8_t* scratch);

// Sorts at most small_sort_limit records in place in the same order as the
// radix sorts (for 9-byte records by the whole first 8 bytes).
void small_sort_entries(uint32_t record_size, uint8_t* records, uint64_t count);

// What the sort tasks of a step work on.
struct SubBucketSort {
    SubBucketArrays* arrays = nullptr;
    GroupIndex groups;
    // Per worker one scratch array of the sub-bucket arrays' size.
    std::span<uint8_t* const> sort_scratch;
    uint32_t record_size = 8;
    // Stored tables (table 4 at C10 and C11, tables 5 and 6): order each
    // group by key after the group sort.
    bool key_sort = false;
};

// True for the input tables whose records are ordered by key within their
// groups: table 4 at level_byte 9 and 10, tables 5 and 6.
constexpr bool sorted_by_key(uint32_t table, uint32_t level_byte) {
    return table == 5 || table == 6 || (table == 4 && (level_byte == 9 || level_byte == 10));
}

// Sorts sub-bucket `sub_bucket` by group (and key) and fills its row of the
// group index. Throws "invalid temp file or faulty RAM: C2D541B9" at the
// first record whose group is 556 or more, before anything moves.
void sort_sub_bucket_task(const SubBucketSort& sort, uint64_t worker, uint64_t sub_bucket);

// Sorts one sub-bucket of 9-byte table-7 records by key; no group index.
void sort_table7_sub_bucket_task(const SubBucketSort& sort, uint64_t worker, uint64_t sub_bucket);

}  // namespace plotter
