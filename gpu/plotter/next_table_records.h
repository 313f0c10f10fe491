#pragma once

// How one pair of table-t items becomes an item of table t + 1 on the device.
// The first table_entry_bytes of every item are exactly the host record of
// its table (the bytes the CPU plotter keeps), so that packing is a copy; the
// builders below compose those bytes as the CPU's record builders do: table-2
// y hints, table-3 pair codes, the tuple codes and 4-subset ranks of tables 4
// and 5, and the back-pointers of the records that refer to a stored table.

#include <cstdint>

#include "gpu/plotter/device_fx.h"
#include "gpu/plotter/next_table.h"
#include "gpu/plotter/plotter_items.h"

namespace gpu::plotter {

// ---- Little-endian bytes of an item held as words ---------------------------

__host__ __device__ __forceinline__ uint64_t load_bytes(const uint32_t* w, uint32_t offset, uint32_t n)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v |= uint64_t((w[(offset + i) >> 2] >> (8 * ((offset + i) & 3))) & 0xFF) << (8 * i);
    return v;
}

__host__ __device__ __forceinline__ void store_bytes(uint32_t* w, uint32_t offset, uint32_t n, uint64_t v)
{
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = offset + i, shift = 8 * (at & 3);
        w[at >> 2] = (w[at >> 2] & ~(0xFFu << shift)) | (uint32_t((v >> (8 * i)) & 0xFF) << shift);
    }
}

// ---- Codes -------------------------------------------------------------------

__host__ __device__ __forceinline__ uint32_t y_hint_divisor(uint32_t level)
{
    switch (level) {
    case 9: return 71048;
    case 10: return 17762;
    case 11: return 35524;
    case 12: return 71048;
    case 13: return 142096;
    default: return 284191;
    }
}

__host__ __device__ __forceinline__ bool wide_table2_hint(uint32_t level) { return level == 10 || level == 11; }

// Code of an unordered pair; equal values code like (value, 0).
__host__ __device__ __forceinline__ uint32_t pair_code(uint32_t a, uint32_t b)
{
    const uint32_t hi = a > b ? a : b, lo = a > b ? b : a;
    const uint32_t base = hi == 0 ? 0 : hi * (hi - 1) / 2;
    return hi == lo ? base : base + lo;
}

// Rank of the strictly increasing 4-subset made of four values of `bits` bits
// (sorted; each raised above its predecessor; the largest capped and the
// others lowered below their successors), from the binomial rows C(n+1,2),
// C(n+2,3), C(n+3,4) of 513 words each.
__host__ __device__ inline uint32_t subset_rank(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t bits,
                                               const uint32_t* binomials)
{
    uint32_t v[4] = {a, b, c, d};
    for (int i = 1; i < 4; ++i)
        for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
            const uint32_t t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
    const uint32_t max_value = (1u << bits) - 1;
    for (int i = 1; i < 4; ++i)
        v[i] = v[i] > v[i - 1] + 1 ? v[i] : v[i - 1] + 1;
    if (v[3] > max_value) {
        v[3] = max_value;
        v[2] = v[2] < max_value - 1 ? v[2] : max_value - 1;
    }
    v[1] = v[1] < v[2] - 1 ? v[1] : v[2] - 1;
    v[0] = v[0] < v[1] - 1 ? v[0] : v[1] - 1;
    return v[0] + binomials[v[1] - 1] + binomials[513 + v[2] - 2] + binomials[2 * 513 + v[3] - 3];
}

__host__ __device__ __forceinline__ uint64_t subset4_count(uint32_t bits)
{
    const uint64_t n = uint64_t(1) << bits;
    return n * (n - 1) / 2 * (n - 2) / 3 * (n - 3) / 4;
}

__host__ __device__ __forceinline__ uint64_t x_pair_key(uint32_t a, uint32_t b)
{
    return a > b ? (uint64_t(a) << 32) | b : (uint64_t(b) << 32) | a;
}

// A table-3 item's two x pairs as keys, greater first.
struct HalfKeys {
    uint64_t high, low;
};
__host__ __device__ __forceinline__ HalfKeys half_keys(const uint32_t* item3)
{
    const uint64_t first = x_pair_key(item3[1], item3[2]);
    const uint64_t second = x_pair_key(item3[3], item3[4]);
    return first > second ? HalfKeys{first, second} : HalfKeys{second, first};
}

// The 4-subset rank of bits 22..25 of the four x values of a table-3 item.
__host__ __device__ __forceinline__ uint32_t x_nibble_rank(const uint32_t* item3, const uint32_t* binomials)
{
    return subset_rank((item3[1] >> 22) & 0xF, (item3[2] >> 22) & 0xF, (item3[3] >> 22) & 0xF,
                       (item3[4] >> 22) & 0xF, 4, binomials);
}

// The stored code of a table-4 item and the largest of its eight x values.
struct Table4Key {
    uint64_t code;
    uint32_t mx;
};

__host__ __device__ inline Table4Key table4_key(const uint32_t* left3, const uint32_t* right3, uint32_t level,
                                                const uint32_t* binomials)
{
    uint32_t mx = 0;
    for (int i = 1; i <= 4; ++i) {
        mx = left3[i] > mx ? left3[i] : mx;
        mx = right3[i] > mx ? right3[i] : mx;
    }
    if (level >= 11) {
        uint32_t h[4];
        for (int side = 0; side < 2; ++side) {
            const uint32_t* item = side == 0 ? left3 : right3;
            if (level == 11) {
                const uint32_t tail = uint32_t(load_bytes(item, 20, 3));
                h[2 * side] = tail & 0x1FF;
                h[2 * side + 1] = (tail >> 9) & 0x1FF;
            } else {
                h[2 * side] = uint32_t(load_bytes(item, 20, 1));
                h[2 * side + 1] = uint32_t(load_bytes(item, 21, 1));
            }
        }
        return {subset_rank(h[0], h[1], h[2], h[3], 20 - level, binomials), mx};
    }
    const HalfKeys l = half_keys(left3), r = half_keys(right3);
    const bool left_greater = l.high > r.high || (l.high == r.high && l.low > r.low);
    const uint32_t* g = left_greater ? left3 : right3;
    const uint32_t* s = left_greater ? right3 : left3;
    const uint32_t code_bytes = level == 9 ? 2 : 3;
    const uint64_t pc_g = load_bytes(g, 20, code_bytes), pc_s = load_bytes(s, 20, code_bytes);
    if (level == 10)
        return {pc_g * 523776 + pc_s, mx};
    const uint64_t sr_g = x_nibble_rank(g, binomials), sr_s = x_nibble_rank(s, binomials);
    return {((pc_g * 1820 + sr_g) * 32640 + pc_s) * 1820 + sr_s, mx};
}

// The x key of a table-4 item at levels 11..14, right-aligned, and its rank.
struct RankKey {
    uint32_t rank;
    uint32_t x_key;
};
__host__ __device__ __forceinline__ RankKey table4_rank_key(const uint32_t* item4, uint32_t level)
{
    const uint32_t w = item4[1];
    switch (level) {
    case 14: return {w >> 12, (w & 0xFFF) << 8 | uint32_t(load_bytes(item4, 24, 1))};
    case 13: return {w >> 8, (w & 0xFF) << 8 | uint32_t(load_bytes(item4, 24, 1))};
    case 12: return {w >> 4, (w & 0xF) << 16 | uint32_t(load_bytes(item4, 24, 2))};
    default: return {w, uint32_t(load_bytes(item4, 24, 2))};
    }
}

// The x key of an item of a stored table (table 4 at levels 9 and 10, 5, 6)
// aligned to bit 63, for comparing the two parents of a pair.
__host__ __device__ __forceinline__ uint64_t aligned_x_key(const uint32_t* item, uint32_t table, uint32_t level)
{
    const uint64_t w = load_bytes(item, 4, 8);
    if (table == 4)
        return level == 9 ? (w << 52) | (load_bytes(item, 28, 1) << 44) : w << 38;
    if (table == 5) {
        switch (level) {
        case 14: return w << 39;
        case 13: return w << 47;
        case 12: return (w << 55) | (load_bytes(item, 24, 1) << 47);
        case 11: return (w << 63) | (load_bytes(item, 24, 2) << 47);
        default: return w << 42;
        }
    }
    return w << 42;
}

// ---- The new item ------------------------------------------------------------

// What a builder needs besides the two parents.
struct PairContext {
    uint32_t level;
    uint32_t bucket;      // the input bucket (the step)
    uint32_t left_group;  // within the bucket
    uint32_t left_offset;
    // Stored form: the left parent's position in the stored table and the
    // right parent's rank in its group.
    uint32_t left_position;
    uint32_t right_rank;
    const uint32_t* binomials;
};

// The built item and the bucket and group (tables 2..6) or f7 (table 7) that
// choose its slot.
struct BuiltItem {
    uint32_t w[8];
    bool keep;
    uint32_t bucket;
    uint32_t group;  // table 7: f7 mod 2^25
};

__host__ __device__ __forceinline__ void place_new_y(BuiltItem& out, uint64_t y)
{
    const SplitY s = split_y(y);
    out.bucket = s.bucket;
    out.group = s.group;
    out.w[0] = (s.group << packed_offset_bits) | s.offset;
}

// Item of table t + 1 from the items of table t (t = 1..6). Tables 2 to 4 (and
// 5 at levels 11..14) are built from the parents' contents; table 5 at levels
// 9 and 10, 6 and 7 refer to the stored parents by position and rank.
template <unsigned t>
__host__ __device__ inline BuiltItem build_next_item(const uint32_t* left, const uint32_t* right,
                                                     const PairContext& c)
{
    BuiltItem out{};
    out.keep = true;
    const uint64_t y_left =
        (uint64_t(c.bucket) * bucket_groups + c.left_group) * kbc_width + (c.left_offset & packed_offset_mask);
    const uint32_t level = c.level;
    if constexpr (t == 1) {
        const FxResult r = compute_fx<2>(y_left, left + 1, right + 1);
        place_new_y(out, r.y);
        out.w[1] = r.meta[0];
        out.w[2] = r.meta[1];
        const uint32_t hint = uint32_t((uint64_t(c.bucket) * bucket_groups + c.left_group) / y_hint_divisor(level));
        out.w[3] = hint & (wide_table2_hint(level) ? 0xFFFFu : 0xFFu);
    } else if constexpr (t == 2) {
        const FxResult r = compute_fx<3>(y_left, left + 1, right + 1);
        place_new_y(out, r.y);
        for (int i = 0; i < 4; ++i)
            out.w[1 + i] = r.meta[i];
        const uint32_t hint_mask = wide_table2_hint(level) ? 0xFFFFu : 0xFFu;
        const uint32_t hl = left[3] & hint_mask, hr = right[3] & hint_mask;
        switch (level) {
        case 9: out.w[5] = pair_code(hl, hr) & 0xFFFF; break;
        case 10: out.w[5] = pair_code(hl, hr) & 0xFFFFFF; break;
        case 11: out.w[5] = (hl & 0x1FF) | (hr & 0x1FF) << 9; break;
        default: out.w[5] = (hl & 0xFF) | (hr & 0xFF) << 8; break;
        }
    } else if constexpr (t == 3) {
        const FxResult r = compute_fx<4>(y_left, left + 1, right + 1);
        place_new_y(out, r.y);
        const Table4Key key = table4_key(left, right, level, c.binomials);
        const uint64_t code = key.code;
        const uint32_t mx = key.mx;
        const uint32_t meta_at = level <= 10 ? 12 : 8;
        for (int i = 0; i < 4; ++i)
            store_bytes(out.w, meta_at + 4 * i, 4, r.meta[i]);
        switch (level) {
        case 14:
            store_bytes(out.w, 4, 4, uint32_t(code << 12 | mx >> 20));
            store_bytes(out.w, 24, 1, (mx >> 12) & 0xFF);
            break;
        case 13:
            store_bytes(out.w, 4, 4, uint32_t(code << 8 | mx >> 24));
            store_bytes(out.w, 24, 1, (mx >> 16) & 0xFF);
            break;
        case 12:
            store_bytes(out.w, 4, 4, uint32_t(code << 4 | mx >> 28));
            store_bytes(out.w, 24, 2, (mx >> 12) & 0xFFFF);
            break;
        case 11:
            store_bytes(out.w, 4, 4, uint32_t(code));
            store_bytes(out.w, 24, 2, mx >> 16);
            break;
        case 10: store_bytes(out.w, 4, 8, code << 26 | mx >> 6); break;
        default:
            store_bytes(out.w, 4, 8, code << 12 | mx >> 20);
            store_bytes(out.w, 28, 1, (mx >> 12) & 0xFF);
            break;
        }
    } else if constexpr (t == 4) {
        if (level >= 11) {
            // Table 5 from table-4 items that are not stored.
            const FxResult r = compute_fx<5>(y_left, left + 2, right + 2);
            const RankKey l = table4_rank_key(left, level), k = table4_rank_key(right, level);
            if (l.x_key == k.x_key) {
                out.keep = false;
                return out;
            }
            const RankKey& g = l.x_key > k.x_key ? l : k;
            const RankKey& s = l.x_key > k.x_key ? k : l;
            const uint64_t code = uint64_t(g.rank) * subset4_count(20 - level) + s.rank;
            const uint64_t x = g.x_key;
            place_new_y(out, r.y);
            switch (level) {
            case 14: store_bytes(out.w, 4, 8, code << 25 | x << 5); break;
            case 13: store_bytes(out.w, 4, 8, code << 17 | x << 1); break;
            case 12:
                store_bytes(out.w, 4, 8, code << 9 | x >> 11);
                store_bytes(out.w, 24, 1, uint32_t(x >> 3) & 0xFF);
                break;
            default:
                store_bytes(out.w, 4, 8, code << 1 | x >> 15);
                store_bytes(out.w, 24, 2, uint32_t(x << 1) & 0xFFFF);
                break;
            }
            for (int i = 0; i < 3; ++i)
                store_bytes(out.w, 12 + 4 * i, 4, r.meta[i]);
            return out;
        }
    }
    if constexpr (t >= 4) {
        // Records that refer to the stored table t by position and rank.
        const uint64_t kl = aligned_x_key(left, t, level), kr = aligned_x_key(right, t, level);
        if (kl == kr) {
            out.keep = false;
            return out;
        }
        const uint32_t pair_offset = kr > kl ? 512 + c.right_rank : 511 - c.right_rank;
        const uint32_t x_key = uint32_t((kr > kl ? kr : kl) >> 42);
        if constexpr (t == 6) {
            const FxResult r = compute_fx<7>(y_left, left + 3, right + 3);
            const uint32_t f7 = uint32_t(r.y);
            out.bucket = f7 >> 25;
            out.group = f7 & 0x1FFFFFF;
            out.w[0] = c.left_position;
            out.w[1] = (pair_offset & 0x3FF) | (f7 & 0x1FFFF) << 10;
            out.w[2] = (f7 >> 17) & 0xFF;
        } else {
            const FxResult r = compute_fx<t + 1>(y_left, left + 3, right + 3);
            place_new_y(out, r.y);
            store_bytes(out.w, 4, 8,
                        uint64_t(pair_offset & 0x3FF) << 54 | uint64_t(c.left_position) << 22 | (x_key & 0x3FFFFF));
            constexpr unsigned meta_words = t == 4 ? 3 : 2;
            for (unsigned i = 0; i < meta_words; ++i)
                out.w[3 + i] = r.meta[i];
        }
    }
    return out;
}

// Items of the output size that row `row` takes in front of the parents it
// still holds for this pass or a later one. The parents lie at the row's end,
// counting back, the groups of each sorted row in order; pass p reads the
// groups of runs p down to 0 and the first group of run p + 1 (the right
// member of the run's last pair). The room only grows from pass to pass.
__device__ __forceinline__ uint32_t row_room(const NextTableParams& p, uint32_t row, uint32_t out_bytes)
{
    const ParentRows& q = p.parents;
    uint32_t live = 0;
    if (row < p.parent_row_count) {
        const uint32_t groups = 1u << q.group_shift;
        const uint32_t unread = ((p.pass + 1) << p.walk_shift) + 1;
        const uint32_t first = row << q.group_shift;
        if (q.one_row_per_group) {
            live = q.row_counts[row];
        } else if (unread < groups) {
            live = q.group_records[first + unread] & 0xFFFF;
        } else {
            const uint32_t last = q.group_records[first + groups - 1];
            live = (last & 0xFFFF) + (last >> 16);
        }
    }
    const uint32_t free_items = q.row_end - min_u32(live, q.row_end);
    return min_u32(uint32_t(uint64_t(free_items) * p.parent_item_bytes / out_bytes), p.row_capacity);
}

// Appends a built item to its slot's row; an item the row has no room for is
// dropped and flags the step.
template <class Out>
__device__ __forceinline__ void append_item(const NextTableParams& p, const BuiltItem& item, unsigned out_table)
{
    if (!item.keep)
        return;
    const uint32_t slot = out_table == 7
                              ? item.bucket * p.slots_per_bucket + (item.group >> p.slot_shift)
                              : entry_slot(item.bucket, item.group, p.slots_per_bucket, p.slot_shift);
    const uint32_t room = row_room(p, slot, uint32_t(sizeof(Out)));
    const uint32_t at = bounded_append(&p.fine_counts[slot], room);
    if (at >= room) {
        atomicOr(p.capacity_flag, capacity_flag_rows);
        return;
    }
    const RowAddressing<Out> rows{reinterpret_cast<Out*>(p.sort_blocks), p.pitch};
    Out out;
    for (unsigned i = 0; i < sizeof(Out) / 4; ++i)
        out.w[i] = item.w[i];
    rows.at(slot, at) = out;
}

}  // namespace gpu::plotter
