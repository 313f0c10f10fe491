#pragma once

// Sizes and geometry the table steps share: the dense entry of each table as
// the host keeps it, the stored items of the plot's tables, where a step
// appends the entries of the table it generates, and how the generating
// kernels walk the group pairs of a bucket in passes.

#include <cstdint>

#include "gpu/plotter/count_chain.h"
#include "gpu/plotter/plotter_items.h"
#include "gpu/plotter/sort_kernels.h"

namespace gpu::plotter {

// Bytes of one dense entry of table t (1..7) at a level (9..14): the first
// bytes of the device item.
inline uint32_t table_entry_bytes(unsigned t, uint32_t level)
{
    const bool level_ok = plotter_level_supported(level);
    const uint32_t i = level - 9;
    switch (t) {
    case 1: return 8;
    case 2: {
        if (!level_ok)
            throw EEE("DB89A058");
        constexpr uint32_t sizes[6] = {13, 14, 14, 13, 13, 13};
        return sizes[i];
    }
    case 3: {
        if (!level_ok)
            throw EEE("5789D9C6");
        constexpr uint32_t sizes[6] = {22, 23, 23, 22, 22, 22};
        return sizes[i];
    }
    case 4: {
        if (!level_ok)
            throw EEE("ED0F92A4");
        constexpr uint32_t sizes[6] = {29, 28, 26, 26, 25, 25};
        return sizes[i];
    }
    case 5: {
        if (!level_ok)
            throw EEE("D2218F12");
        constexpr uint32_t sizes[6] = {24, 24, 26, 25, 24, 24};
        return sizes[i];
    }
    case 6: return 20;
    case 7: return 9;
    default: throw EEE("4894E2FC");
    }
}

// Bytes of one stored item of table t that download_items copies; 0 where the
// table is not stored at the level.
constexpr uint32_t stored_item_bytes(unsigned t, uint32_t level)
{
    switch (t) {
    case 7: return 10;
    case 6: return 6;
    case 5: return level > 10 ? 8 : 6;
    case 4: return level == 9 || level == 10 ? 8 : 0;
    default: return 0;
    }
}

// Where the entries of a generated table go: J slots per bucket, each one
// row of the sort blocks.
struct GenerationRows {
    uint32_t slots_per_bucket;  // J
    uint32_t slot_shift;        // tables 1..6: (group / 66) >> shift; table 7: (f7 mod 2^25) >> shift
    uint32_t row_capacity;      // items of the output size per row
    uint64_t pitch;
};

// Rows of generated table `table` (1..7).
inline GenerationRows generation_rows(GPULayoutKey key, unsigned table)
{
    const uint32_t item_bytes = device_item_bytes(table, key.level());
    GenerationRows g;
    if (table == 7) {
        g.slots_per_bucket = last_table_generated_slots(key);
        g.slot_shift = 25 - log2_exact(g.slots_per_bucket);
    } else {
        g.slots_per_bucket = uint32_t(plotter_fine_count_slots(key));
        const uint32_t tier = key.tier() < 5 ? key.tier() : 5;
        g.slot_shift = 6 - tier;
    }
    g.row_capacity = uint32_t(sort_row_items(key, item_bytes));
    g.pitch = sort_row_pitch(key, item_bytes);
    return g;
}

// How a generating kernel walks the group pairs of a bucket. Pass p covers
// the p-th of G equal runs of groups in every sorted row, so that each pass
// consumes the groups nearest a row's front before the next one appends more;
// work item w of a pass is group pair (((w >> shift) << pass_bits) + p) << shift | (w & mask).
struct PassWalk {
    uint32_t passes;  // G
    uint32_t shift;
    uint32_t pass_bits;
    uint32_t mask;
};

inline PassWalk pass_walk(GPULayoutKey key)
{
    const uint32_t groups_per_row = uint32_t(plotter_group_slots) / layout_capped_entries(key);
    const uint32_t passes = key.tier() >= 5 ? 1 : (groups_per_row < 8 ? groups_per_row : 8);
    PassWalk w;
    w.passes = passes;
    w.pass_bits = log2_exact(passes);
    w.shift = log2_exact(groups_per_row) - w.pass_bits;
    w.mask = (1u << w.shift) - 1;
    return w;
}

__host__ __device__ __forceinline__ uint32_t walk_group_pair(uint32_t w, uint32_t pass, uint32_t shift,
                                                              uint32_t pass_bits, uint32_t mask)
{
    return ((((w >> shift) << pass_bits) + pass) << shift) | (w & mask);
}

// Where the parents of a pair lie: the sorted rows of the input bucket.
struct ParentRows {
    const uint8_t* sort_blocks;
    const uint32_t* row_counts;     // one row per group mode
    const uint32_t* group_records;  // group records mode
    uint32_t row_end;               // items per row; a row's items count back from here
    uint64_t pitch;
    uint32_t group_shift;           // row of group g = g >> group_shift
    uint32_t one_row_per_group;
};

inline ParentRows parent_rows(void* arena, unsigned t, GPULayoutKey key)
{
    const SortGeometry g = sort_geometry(key, t);
    const PlotterArenaLayout a = plotter_arena_layout(key);
    ParentRows p;
    p.sort_blocks = arena_at<const uint8_t>(arena, a.sort_blocks);
    p.row_counts = arena_at<const uint32_t>(arena, a.row_counts);
    p.group_records = arena_at<const uint32_t>(arena, a.group_records);
    p.row_end = uint32_t(g.row_items);
    p.pitch = g.pitch;
    p.group_shift = log2_exact(g.groups_per_row);
    p.one_row_per_group = g.stage2_passes == 0 ? 1 : 0;
    return p;
}

// Row, first index and count of group g's items (at most the capacity asked
// for; total: all of them).
struct GroupSpan {
    uint32_t row;
    uint32_t start;
    uint32_t count;
    uint32_t total;
};

__device__ __forceinline__ GroupSpan group_span(const ParentRows& p, uint32_t group, uint32_t capacity)
{
    GroupSpan s;
    s.row = group >> p.group_shift;
    if (p.one_row_per_group) {
        s.start = 0;
        s.count = p.row_counts[s.row];
    } else {
        const uint32_t record = p.group_records[group];
        s.start = record & 0xFFFF;
        s.count = record >> 16;
    }
    s.total = s.count;
    s.count = min_u32(s.count, capacity);
    return s;
}

// Item i of a group (rows count back from their end).
template <class Item>
__device__ __forceinline__ const Item& group_item(const ParentRows& p, const GroupSpan& s, uint32_t i)
{
    const RowAddressing<Item> rows{reinterpret_cast<Item*>(const_cast<uint8_t*>(p.sort_blocks)), p.pitch};
    return rows.at(s.row, p.row_end - 1 - (s.start + i));
}

// Marked entries below index i of a group's 448-bit mark set: the entry's
// index among the group's stored items.
__device__ __forceinline__ uint32_t mark_rank(const uint32_t* marks, uint32_t i)
{
    uint32_t rank = 0;
    for (uint32_t k = 0; k < i / 32; ++k)
        rank += uint32_t(__popc(marks[k]));
    if (i % 32 != 0)
        rank += uint32_t(__popc(marks[i / 32] & ((1u << (i % 32)) - 1)));
    return rank;
}

}  // namespace gpu::plotter
