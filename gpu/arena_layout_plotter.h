#pragma once

// The plotter arena: the one device allocation of a plotting context, laid out
// as a pure function of the context's GPULayoutKey (level and tier). No offset
// is stored: every slot and launcher recomputes the regions it touches here.
//
// In address order: work counters, row counts, fine counts, verify and
// capacity flags, two sort scratch arrays, group records, input bucket, sort
// blocks, gap, packed output, then a tail of fixed size (match buffers, pair
// counts, pair marks, item and bucket counts, positions, two item areas, item
// counter).

#include <array>
#include <cstdint>

#include "gpu/arena_layout.h"

namespace gpu {

// Entries of one table in a bucket: the input region, as the host keeps a bucket.
inline constexpr uint64_t plotter_bucket_entries = 33619968;
// Entries of the table one step generates, for buckets of `bucket_entries`.
// A step's output grows with the square of its input bucket's count: it
// averages 2^25 and spreads by about 13,000 from step to step and 2,300
// (table 4) to 4,700 (table 5) more from plot to plot; 1/512 of a bucket over
// the host's bucket is 9.5 of those standard deviations above the mean for
// the tables whose entries are the level's largest (scripts/table_spread_sim.py).
constexpr uint64_t plotter_output_entries_for(uint64_t bucket_entries) { return bucket_entries + bucket_entries / 512; }
// Entries of the packed output and of the host's download buffer, in entries
// of the level's largest size.
inline constexpr uint64_t plotter_output_entries = plotter_output_entries_for(plotter_bucket_entries);
static_assert(plotter_output_entries == 33685632);
// kBC groups of one bucket, rounded up to the tier-5 entry count.
inline constexpr uint64_t plotter_group_slots = 142208;
inline constexpr uint64_t plotter_group_pairs = plotter_group_slots - 1;
inline constexpr uint64_t plotter_pair_list_bytes = 4096;    // 1,024 uint32 per adjacent group pair
inline constexpr uint64_t plotter_mark_words = 14;           // 448 bits per group pair
inline constexpr uint64_t plotter_item_bytes = 10;           // one stored item
// Items of one step. The table-7 step stores its whole bucket: the largest of
// a plot's 128 buckets averages 2^25 + 15,000 entries and spreads from plot to
// plot by about 19,100 (table 7 varies by 2.4 M entries); this is 9.5 of those
// standard deviations above the average (scripts/table_spread_sim.py).
inline constexpr uint64_t plotter_item_capacity = 33751040;
inline constexpr uint64_t plotter_sort_chunk_bytes = 3840;   // one chunk of a sort block row

// Bytes of the front region: the kernels' uint32 work counters (16 × 8 + 68, rounded up).
inline constexpr uint64_t plotter_front_bytes = 256;
inline constexpr uint64_t plotter_group_record_bytes = 4 * plotter_group_slots;
inline constexpr uint64_t plotter_gap_bytes = 512;

// The fixed tail behind the packed output, relative to its start P.
inline constexpr uint64_t plotter_match_buffers_bytes = plotter_group_pairs * plotter_pair_list_bytes;
inline constexpr uint64_t plotter_mark_bytes = plotter_group_slots * plotter_mark_words * 4;
inline constexpr uint64_t plotter_item_area_bytes = round128(plotter_item_capacity * plotter_item_bytes);
inline constexpr uint64_t plotter_tail_pair_counts = plotter_match_buffers_bytes;
inline constexpr uint64_t plotter_tail_left_marks = plotter_tail_pair_counts + 4 * plotter_group_slots;
inline constexpr uint64_t plotter_tail_right_marks = plotter_tail_left_marks + plotter_mark_bytes;
inline constexpr uint64_t plotter_tail_item_counts = plotter_tail_right_marks + plotter_mark_bytes;
inline constexpr uint64_t plotter_tail_bucket_counts = plotter_tail_item_counts + 4 * plotter_group_slots;
inline constexpr uint64_t plotter_tail_bucket_offsets = plotter_tail_bucket_counts + 512;
inline constexpr uint64_t plotter_tail_positions = plotter_tail_bucket_offsets + 512;
inline constexpr uint64_t plotter_tail_item_area0 = plotter_tail_positions + 4 * plotter_group_slots;
inline constexpr uint64_t plotter_tail_item_area1 = plotter_tail_item_area0 + plotter_item_area_bytes;
inline constexpr uint64_t plotter_tail_item_counter = plotter_tail_item_area1 + plotter_item_area_bytes;
inline constexpr uint64_t plotter_tail_bytes = plotter_tail_item_counter + 4;
static_assert(plotter_tail_item_counts == 598976000);
static_assert(plotter_tail_item_area0 == 600114688);
static_assert(plotter_item_area_bytes == 337510400);
static_assert(plotter_tail_bytes == 1275135492);

// Levels a plotting arena exists for.
constexpr bool plotter_level_supported(uint32_t level) { return level >= 9 && level <= 14; }

// Bytes of one table-4 entry at the level; 0 for a level without a plotter layout.
constexpr uint64_t plotter_entry_bytes(uint32_t level)
{
    switch (level) {
    case 9: return 29;
    case 10: return 28;
    case 11:
    case 12: return 26;
    case 13:
    case 14: return 25;
    default: return 0;
    }
}

// Count slots per bucket of the table being generated (the fine counts hold
// 128 buckets of them); 1 for no tier.
constexpr uint64_t plotter_fine_count_slots(GPULayoutKey key)
{
    switch (key.tier()) {
    case 0: return 34;
    case 1: return 68;
    case 2: return 135;
    case 3: return 270;
    case 4: return 539;
    case 5:
    case 6: return 1077;
    default: return 1;
    }
}

// Rows of a bucket: the capped entries plus room for the spread of small tiers.
constexpr uint64_t bucket_capacity(GPULayoutKey key)
{
    const uint64_t e = layout_tier_entries(key);
    const uint64_t d = e < tier_entry_cap ? e : tier_entry_cap;
    uint64_t m = 0;
    if (e <= tier_entry_cap - 1 && 4 * plotter_group_slots / e >= 32)
        m = e / 11;
    const uint64_t p = largest_power_of_two(d);
    if (16384 / p > 1 && p / 16 > m)
        m = p / 16;
    return d + m;
}

// Entries of each of the two sort scratch arrays.
constexpr uint64_t scratch_entry_count(GPULayoutKey key)
{
    const uint64_t c = layout_capped_entries(key);
    uint64_t g = c, f = c, h = c;
    if (layout_tier_entries(key) <= tier_entry_cap - 1) {
        const uint64_t r = 4 * plotter_group_slots / c;
        g = r >= 128 ? c * (r / 64) : c;
        f = r >= 64 ? c * (r / 32) : c;
        h = r >= 32 ? c * (r / 16) : c;
    }
    const uint64_t p = largest_power_of_two(c);
    const uint64_t q = p * (16384 / p > 1 ? 16384 / p : 1);
    uint64_t result = g > f ? g : f;
    result = h > result ? h : result;
    return q > result ? q : result;
}

// One sort block: its bytes and its number of 3,840-byte chunks. The largest
// block the sort and pair kernels need at the tier (for the small tiers the
// sort of 32-byte items in windows, for the larger ones the pair finder's
// block), in whole chunks; no tier gets a single chunk.
struct BucketBlockShape {
    uint64_t bytes;
    uint64_t chunks;
};

constexpr BucketBlockShape bucket_block_shape(GPULayoutKey key)
{
    uint64_t chunks = 1;
    switch (key.tier()) {
    case 0: chunks = 87; break;
    case 1: chunks = 47; break;
    case 2: chunks = 27; break;
    case 3: chunks = 18; break;
    case 4: chunks = 14; break;
    case 5:
    case 6: chunks = 8; break;
    default: break;
    }
    return {chunks * plotter_sort_chunk_bytes, chunks};
}

// Every region start of a plotter arena.
struct PlotterArenaLayout {
    uint64_t row_counts;
    uint64_t fine_counts;
    uint64_t verify_flag;
    uint64_t scratch1;
    uint64_t scratch2;
    uint64_t group_records;
    uint64_t input_bucket;
    uint64_t sort_blocks;
    uint64_t gap;
    uint64_t packed_output;
    uint64_t entry_area_end;  // P: start of the fixed tail (the match buffers)
    uint64_t total;

    // Sizes that vary with the key.
    uint64_t row_count_bytes;
    uint64_t fine_count_bytes;
    uint64_t scratch_bytes;
    uint64_t bucket_bytes;  // input bucket
    uint64_t output_bytes;  // packed output
    uint64_t sort_block_bytes;

    // Set by a kernel of the step that had more items than its area holds
    // (capacity_flag bits); cleared with the verify flag.
    constexpr uint64_t capacity_flag() const { return verify_flag + 4; }
    constexpr uint64_t match_buffers() const { return entry_area_end; }
    constexpr uint64_t pair_counts() const { return entry_area_end + plotter_tail_pair_counts; }
    constexpr uint64_t left_marks() const { return entry_area_end + plotter_tail_left_marks; }
    constexpr uint64_t right_marks() const { return entry_area_end + plotter_tail_right_marks; }
    constexpr uint64_t item_counts() const { return entry_area_end + plotter_tail_item_counts; }
    constexpr uint64_t bucket_counts() const { return entry_area_end + plotter_tail_bucket_counts; }
    constexpr uint64_t bucket_offsets() const { return entry_area_end + plotter_tail_bucket_offsets; }
    constexpr uint64_t positions() const { return entry_area_end + plotter_tail_positions; }
    constexpr uint64_t item_area(unsigned which) const
    {
        return entry_area_end + (which == 0 ? plotter_tail_item_area0 : plotter_tail_item_area1);
    }
    constexpr uint64_t item_counter() const { return entry_area_end + plotter_tail_item_counter; }
};

constexpr PlotterArenaLayout plotter_arena_layout(GPULayoutKey key)
{
    PlotterArenaLayout a{};
    const uint64_t t = layout_capped_entries(key);
    a.row_count_bytes = 4 * t;
    a.fine_count_bytes = 4 * 128 * plotter_fine_count_slots(key);
    a.scratch_bytes = 4 * scratch_entry_count(key);
    a.bucket_bytes = plotter_entry_bytes(key.level()) * plotter_bucket_entries;
    a.output_bytes = plotter_entry_bytes(key.level()) * plotter_output_entries;
    a.sort_block_bytes = bucket_capacity(key) * bucket_block_shape(key).bytes;

    a.row_counts = plotter_front_bytes;
    a.fine_counts = round128(a.row_counts + a.row_count_bytes);
    a.verify_flag = a.fine_counts + a.fine_count_bytes;
    a.scratch1 = a.verify_flag + arena_alignment;
    a.scratch2 = round128(a.scratch1 + a.scratch_bytes);
    a.group_records = round128(a.scratch2 + a.scratch_bytes);
    a.input_bucket = a.group_records + plotter_group_record_bytes;
    a.sort_blocks = a.input_bucket + a.bucket_bytes;
    a.gap = round128(a.sort_blocks + a.sort_block_bytes);
    a.packed_output = a.gap + plotter_gap_bytes;
    a.entry_area_end = round128(a.packed_output + a.output_bytes);
    a.total = a.entry_area_end + plotter_tail_bytes;
    return a;
}

// P, the start of the fixed tail.
constexpr uint64_t plotter_entry_area_end(GPULayoutKey key) { return plotter_arena_layout(key).entry_area_end; }

// Bytes of the whole arena.
constexpr uint64_t plotter_arena_bytes(GPULayoutKey key) { return plotter_arena_layout(key).total; }

// Byte offset of chunk j of row r in the sort blocks (chunk-major).
constexpr uint64_t sort_block_chunk_offset(GPULayoutKey key, uint64_t row, uint64_t chunk)
{
    return (chunk * bucket_capacity(key) + row) * plotter_sort_chunk_bytes;
}

inline constexpr unsigned plotter_region_count = 22;

// Bits of the capacity flag: the stored items of the step passed the item
// area; a generated table's row reached the parents it had not read yet; a
// group passed the entries a pair finder reads, or a group pair the pairs it
// keeps; a row or sub-row passed the items a sort block holds; the generated
// table passed the packed output.
inline constexpr uint32_t capacity_flag_items = 1;
inline constexpr uint32_t capacity_flag_rows = 2;
inline constexpr uint32_t capacity_flag_pairs = 4;
inline constexpr uint32_t capacity_flag_sort = 8;
inline constexpr uint32_t capacity_flag_output = 16;

// The 22 regions in address order.
constexpr std::array<ArenaRegion, plotter_region_count> plotter_arena_regions(GPULayoutKey key)
{
    const PlotterArenaLayout a = plotter_arena_layout(key);
    return {{
        {"front", 0, plotter_front_bytes},
        {"row counts", a.row_counts, a.row_count_bytes},
        {"fine counts", a.fine_counts, a.fine_count_bytes},
        {"verify flag", a.verify_flag, 8},
        {"scratch 1", a.scratch1, a.scratch_bytes},
        {"scratch 2", a.scratch2, a.scratch_bytes},
        {"group records", a.group_records, plotter_group_record_bytes},
        {"input bucket", a.input_bucket, a.bucket_bytes},
        {"sort blocks", a.sort_blocks, a.sort_block_bytes},
        {"gap", a.gap, plotter_gap_bytes},
        {"packed output", a.packed_output, a.output_bytes},
        {"match buffers", a.match_buffers(), plotter_match_buffers_bytes},
        {"pair counts", a.pair_counts(), 4 * plotter_group_slots},
        {"left marks", a.left_marks(), plotter_mark_bytes},
        {"right marks", a.right_marks(), plotter_mark_bytes},
        {"item counts", a.item_counts(), 4 * plotter_group_slots},
        {"bucket counts", a.bucket_counts(), 512},
        {"bucket offsets", a.bucket_offsets(), 512},
        {"positions", a.positions(), 4 * plotter_group_slots},
        {"item area 0", a.item_area(0), plotter_item_area_bytes},
        {"item area 1", a.item_area(1), plotter_item_area_bytes},
        {"item counter", a.item_counter(), 4},
    }};
}

}  // namespace gpu
