#pragma once

// The working records of tables 1 to 7 while a plot is built: their sizes per
// level, their byte layouts and the codes they carry (y hints, pair codes,
// 4-subset ranks, tuple codes, x keys, back-pointers). They fill the bucket
// nodes, the temporary files, the staging slots and the sub-bucket arrays.
//
// Offsets are from the start of a record; multi-byte fields are little-endian.
// Levels are given as level_byte (9 to 14 for C10 to C15).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "pos/pos_constants.h"

namespace plotter {

// Record size in bytes of table `table_type` + 1 (0 to 6 for tables 1 to 7)
// at `level_byte`. Tables 2 to 5 exist only at levels 9 to 14 ("F9850457",
// "1B7D74C8", "CAFAEB41", "9D571908" otherwise); a table type above 6 fails
// with "43EDE124".
uint32_t entry_size(uint32_t table_type, uint32_t level_byte);

// The largest record size of a level (table 4's); it sizes the sub-bucket
// arrays and the in-memory node count.
uint32_t largest_entry_size(uint32_t level_byte);

// ---------------------------------------------------------------------------
// Little-endian field access.

inline uint32_t load_u8(const uint8_t* p) { return p[0]; }
inline uint32_t load_u16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t load_u24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store_u8(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); }
inline void store_u16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void store_u24(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
}
inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// ---------------------------------------------------------------------------
// Codes.

// Divisor that turns a global matching group into the y hint of a table-2
// record; 0 for a level without one.
constexpr uint32_t y_hint_divisor(uint32_t level_byte) {
    switch (level_byte) {
        case 9: return 71048;
        case 10: return 17762;
        case 11: return 35524;
        case 12: return 71048;
        case 13: return 142096;
        case 14: return 284191;  // not 2 x 142096: the last 64 groups of bucket 127 give 64
        default: return 0;
    }
}

// y hint of a table-1 entry in matching group `group` of bucket `bucket`.
inline uint32_t y_hint(uint32_t bucket, uint32_t group, uint32_t level_byte) {
    const uint64_t global_group = uint64_t{bucket} * pos::groups_per_bucket + group;
    return uint32_t(global_group / y_hint_divisor(level_byte));
}

// Code of an unordered pair: hi(hi-1)/2 + lo, where a pair of equal values
// codes like (hi, 0).
constexpr uint32_t pair_code(uint32_t a, uint32_t b) {
    const uint32_t hi = std::max(a, b);
    const uint32_t lo = std::min(a, b);
    const uint32_t base = hi == 0 ? 0 : hi * (hi - 1) / 2;
    return hi == lo ? base : base + lo;
}

// C(2^b, 4): the number of 4-subsets of b-bit values.
constexpr uint64_t subset4_count(uint32_t bits) {
    const uint64_t n = uint64_t{1} << bits;
    return n * (n - 1) / 2 * (n - 2) / 3 * (n - 3) / 4;
}

// Turns any four values into a strictly increasing 4-subset of 0 .. 2^bits - 1,
// smallest first: sort, raise each value above its predecessor, clamp the
// largest to the maximum (and the second largest below it), then lower the two
// smallest below their successors.
inline std::array<uint32_t, 4> make_subset4(std::array<uint32_t, 4> v, uint32_t bits) {
    const uint32_t max_value = (1u << bits) - 1;
    // Five compare-exchanges sort four values without a branch.
    auto order = [&v](int a, int b) {
        const uint32_t low = std::min(v[a], v[b]);
        v[b] = std::max(v[a], v[b]);
        v[a] = low;
    };
    order(0, 1);
    order(2, 3);
    order(0, 2);
    order(1, 3);
    order(1, 2);
    v[1] = std::max(v[1], v[0] + 1);
    v[2] = std::max(v[2], v[1] + 1);
    v[3] = std::max(v[3], v[2] + 1);
    if (v[3] > max_value) {
        v[3] = max_value;
        v[2] = std::min(v[2], max_value - 1);
    }
    v[1] = std::min(v[1], v[2] - 1);
    v[0] = std::min(v[0], v[1] - 1);
    return v;
}

// Rank of the 4-subset that make_subset4 makes of the values, in the
// combinatorial number system: s0 + C(s1,2) + C(s2,3) + C(s3,4), below
// subset4_count(bits). bits is 4 to 9. A subset that is not strictly
// increasing fails with "8D027517" (the steps above never make one).
uint32_t subset_rank(std::array<uint32_t, 4> values, uint32_t bits);

// ---------------------------------------------------------------------------
// Table 1 (8 bytes): PackedY of f1(x), x.

struct Table1Record {
    uint32_t packed_y;
    uint32_t x;
};

inline void pack_table1(uint8_t* r, const Table1Record& f) {
    store_u32(r, f.packed_y);
    store_u32(r + 4, f.x);
}
inline Table1Record unpack_table1(const uint8_t* r) { return {load_u32(r), load_u32(r + 4)}; }

// ---------------------------------------------------------------------------
// Table 2 (13 bytes, 14 at level_byte 10 and 11): PackedY, x of the left and
// the right table-1 entry, y hint of the left one (8 or 16 bits).

struct Table2Record {
    uint32_t packed_y;
    uint32_t x_left;
    uint32_t x_right;
    uint32_t y_hint;
};

constexpr bool wide_table2_hint(uint32_t level_byte) { return level_byte == 10 || level_byte == 11; }

inline void pack_table2(uint8_t* r, uint32_t level_byte, const Table2Record& f) {
    store_u32(r, f.packed_y);
    store_u32(r + 4, f.x_left);
    store_u32(r + 8, f.x_right);
    if (wide_table2_hint(level_byte))
        store_u16(r + 12, f.y_hint);
    else
        store_u8(r + 12, f.y_hint);
}
inline Table2Record unpack_table2(const uint8_t* r, uint32_t level_byte) {
    return {load_u32(r), load_u32(r + 4), load_u32(r + 8),
            wide_table2_hint(level_byte) ? load_u16(r + 12) : load_u8(r + 12)};
}

// ---------------------------------------------------------------------------
// Table 3 (22 bytes, 23 at level_byte 10 and 11): PackedY, x1 to x4 (the two
// x of the left table-2 entry, then those of the right one) and a tail with
// the two table-2 y hints: at 9 a 16-bit pair code, at 10 a 24-bit pair code,
// at 11 two 9-bit hints in a 24-bit field, at 12 to 14 two bytes.

struct Table3Record {
    uint32_t packed_y;
    std::array<uint32_t, 4> x;
    uint32_t hint_left;
    uint32_t hint_right;
};

inline void pack_table3(uint8_t* r, uint32_t level_byte, const Table3Record& f) {
    store_u32(r, f.packed_y);
    for (int i = 0; i < 4; ++i) store_u32(r + 4 + 4 * i, f.x[i]);
    switch (level_byte) {
        case 9: store_u16(r + 20, pair_code(f.hint_left, f.hint_right)); break;
        case 10: store_u24(r + 20, pair_code(f.hint_left, f.hint_right)); break;
        case 11: store_u24(r + 20, (f.hint_left & 0x1FF) | (f.hint_right & 0x1FF) << 9); break;
        default:
            store_u8(r + 20, f.hint_left);
            store_u8(r + 21, f.hint_right);
            break;
    }
}

inline std::array<uint32_t, 4> table3_x(const uint8_t* r) {
    return {load_u32(r + 4), load_u32(r + 8), load_u32(r + 12), load_u32(r + 16)};
}
// The pair code of the tail at level_byte 9 and 10.
inline uint32_t table3_pair_code(const uint8_t* r, uint32_t level_byte) {
    return level_byte == 9 ? load_u16(r + 20) : load_u24(r + 20);
}
// The two hints of the tail at level_byte 11 to 14 (left, right).
inline std::array<uint32_t, 2> table3_hints(const uint8_t* r, uint32_t level_byte) {
    if (level_byte == 11) {
        const uint32_t t = load_u24(r + 20);
        return {t & 0x1FF, (t >> 9) & 0x1FF};
    }
    return {load_u8(r + 20), load_u8(r + 21)};
}

// ---------------------------------------------------------------------------
// Table 4 (29, 28, 26, 26, 25, 25 bytes at level_byte 9 to 14): PackedY, the
// code of the hints beneath the entry with the top bits of mx (the largest of
// its eight x values), the four metadata words of f4 and, at most levels, a
// tail with more bits of mx. The stored bits of mx are the entry's x key:
// 20 bits at 9, 12 and 14, 16 bits at 11 and 13, 26 bits at 10.

// The code part of a table-4 record: the tuple code (level_byte 9, 10) or the
// 4-subset rank (11 to 14), and mx.
struct Table4Key {
    uint64_t code;
    uint32_t mx;
};

struct Table4Record {
    uint32_t packed_y;
    Table4Key key;  // on unpacking, key.mx holds only the stored bits, in place
    std::array<uint32_t, 4> meta;
};

// Bits of the 4-subset values of a table-4 rank at level_byte 11 to 14.
constexpr uint32_t table4_subset_bits(uint32_t level_byte) { return 20 - level_byte; }
// Bits of mx kept as the x key of a table-4 record.
constexpr uint32_t table4_key_bits(uint32_t level_byte) {
    return level_byte == 10 ? 26 : (level_byte == 11 || level_byte == 13) ? 16 : 20;
}

inline void pack_table4(uint8_t* r, uint32_t level_byte, const Table4Record& f) {
    const uint64_t code = f.key.code;
    const uint32_t mx = f.key.mx;
    store_u32(r, f.packed_y);
    const uint32_t meta_at = level_byte <= 10 ? 12 : 8;
    for (int i = 0; i < 4; ++i) store_u32(r + meta_at + 4 * i, f.meta[i]);
    switch (level_byte) {
        case 14:
            store_u32(r + 4, uint32_t(code << 12 | mx >> 20));
            store_u8(r + 24, (mx >> 12) & 0xFF);
            break;
        case 13:
            store_u32(r + 4, uint32_t(code << 8 | mx >> 24));
            store_u8(r + 24, (mx >> 16) & 0xFF);
            break;
        case 12:
            store_u32(r + 4, uint32_t(code << 4 | mx >> 28));
            store_u16(r + 24, (mx >> 12) & 0xFFFF);
            break;
        case 11:
            store_u32(r + 4, uint32_t(code));
            store_u16(r + 24, mx >> 16);
            break;
        case 10: store_u64(r + 4, code << 26 | mx >> 6); break;
        default:
            store_u64(r + 4, code << 12 | mx >> 20);
            store_u8(r + 28, (mx >> 12) & 0xFF);
            break;
    }
}

// The x key of a table-4 record at level_byte 11 to 14, right-aligned, and
// its 4-subset rank.
struct Table4RankKey {
    uint32_t rank;
    uint32_t x_key;
};
inline Table4RankKey table4_rank_key(const uint8_t* r, uint32_t level_byte) {
    const uint32_t w = load_u32(r + 4);
    switch (level_byte) {
        case 14: return {w >> 12, (w & 0xFFF) << 8 | load_u8(r + 24)};
        case 13: return {w >> 8, (w & 0xFF) << 8 | load_u8(r + 24)};
        case 12: return {w >> 4, (w & 0xF) << 16 | load_u16(r + 24)};
        default: return {w, load_u16(r + 24)};
    }
}

inline Table4Record unpack_table4(const uint8_t* r, uint32_t level_byte) {
    Table4Record f{};
    f.packed_y = load_u32(r);
    const uint32_t meta_at = level_byte <= 10 ? 12 : 8;
    for (int i = 0; i < 4; ++i) f.meta[i] = load_u32(r + meta_at + 4 * i);
    if (level_byte >= 11) {
        const Table4RankKey rk = table4_rank_key(r, level_byte);
        f.key = {rk.rank, rk.x_key << (32 - table4_key_bits(level_byte))};
    } else if (level_byte == 10) {
        const uint64_t w = load_u64(r + 4);
        f.key = {w >> 26, uint32_t(w << 6)};
    } else {
        const uint64_t w = load_u64(r + 4);
        f.key = {w >> 12, uint32_t(w & 0xFFF) << 20 | load_u8(r + 28) << 12};
    }
    return f;
}

// The code and mx of a new table-4 entry made from two table-3 records.
// At level_byte 11 to 14 the code is the 4-subset rank of the four hints; at
// 9 and 10 the halves (one per table-3 entry) are ordered by their pair keys
// and combined into the tuple code, greater half first.
Table4Key make_table4_key(const uint8_t* left3, const uint8_t* right3, uint32_t level_byte);

// True when the left table-3 entry is the greater half: its high pair key is
// above the right entry's, or equal with its low pair key above.
bool left_is_greater_half(const std::array<uint32_t, 4>& left_x, const std::array<uint32_t, 4>& right_x);

// ---------------------------------------------------------------------------
// Table 5 at level_byte 11 to 14 (26, 25, 24, 24 bytes), made of two table-4
// records that are not stored: PackedY, a 64-bit word with the tuple code of
// the two ranks (greater x key first) and the greater x key, the three
// metadata words of f5 at 12, 16, 20 and a tail at 11 and 12.

struct Table5Key {
    uint64_t code;   // rank(G) * C(2^b, 4) + rank(L)
    uint32_t x_key;  // the greater key, right-aligned as in table 4
};

struct Table5Record {
    uint32_t packed_y;
    Table5Key key;  // on unpacking at 12, the lowest 3 bits of x_key are 0
    std::array<uint32_t, 3> meta;
};

// None when the two x keys are equal: such a pair makes no record.
std::optional<Table5Key> make_table5_key(const uint8_t* left4, const uint8_t* right4, uint32_t level_byte);

inline void pack_table5(uint8_t* r, uint32_t level_byte, const Table5Record& f) {
    const uint64_t code = f.key.code;
    const uint64_t k = f.key.x_key;
    store_u32(r, f.packed_y);
    switch (level_byte) {
        case 14: store_u64(r + 4, code << 25 | k << 5); break;
        case 13: store_u64(r + 4, code << 17 | k << 1); break;
        case 12:
            store_u64(r + 4, code << 9 | k >> 11);
            store_u8(r + 24, uint32_t(k >> 3) & 0xFF);
            break;
        default:
            store_u64(r + 4, code << 1 | k >> 15);
            store_u16(r + 24, uint32_t(k << 1) & 0xFFFF);
            break;
    }
    for (int i = 0; i < 3; ++i) store_u32(r + 12 + 4 * i, f.meta[i]);
}

inline Table5Record unpack_table5(const uint8_t* r, uint32_t level_byte) {
    Table5Record f{};
    f.packed_y = load_u32(r);
    const uint64_t w = load_u64(r + 4);
    switch (level_byte) {
        case 14: f.key = {w >> 25, uint32_t(w >> 5) & 0xFFFFF}; break;
        case 13: f.key = {w >> 17, uint32_t(w >> 1) & 0xFFFF}; break;
        case 12: f.key = {w >> 9, uint32_t(w & 0x1FF) << 11 | load_u8(r + 24) << 3}; break;
        default: f.key = {w >> 1, uint32_t(w & 1) << 15 | load_u16(r + 24) >> 1}; break;
    }
    for (int i = 0; i < 3; ++i) f.meta[i] = load_u32(r + 12 + 4 * i);
    return f;
}

// ---------------------------------------------------------------------------
// Records that refer to a stored table (table 5 at level_byte 9 and 10, 24
// bytes; table 6, 20 bytes): PackedY, a 64-bit word with pair_offset (bits 54
// to 63), left_position (22 to 53) and x_key (0 to 21), then two (table 6) or
// three (table 5) metadata words.

struct StoredRefRecord {
    uint32_t packed_y;
    uint32_t pair_offset;
    uint32_t left_position;
    uint32_t x_key;
    std::array<uint32_t, 3> meta;
};

inline void pack_stored_ref(uint8_t* r, uint32_t meta_count, const StoredRefRecord& f) {
    store_u32(r, f.packed_y);
    store_u64(r + 4, uint64_t(f.pair_offset & 0x3FF) << 54 | uint64_t(f.left_position) << 22 |
                         (f.x_key & 0x3FFFFF));
    for (uint32_t i = 0; i < meta_count; ++i) store_u32(r + 12 + 4 * i, f.meta[i]);
}
inline StoredRefRecord unpack_stored_ref(const uint8_t* r, uint32_t meta_count) {
    StoredRefRecord f{};
    f.packed_y = load_u32(r);
    const uint64_t w = load_u64(r + 4);
    f.pair_offset = uint32_t(w >> 54);
    f.left_position = uint32_t(w >> 22);
    f.x_key = uint32_t(w & 0x3FFFFF);
    for (uint32_t i = 0; i < meta_count; ++i) f.meta[i] = load_u32(r + 12 + 4 * i);
    return f;
}

// The x key of a source record aligned to bit 63, for comparing the two
// entries of a pair: table 4 at level_byte 9 and 10, table 5 at every level,
// table 6. Other tables have no key (0).
uint64_t aligned_x_key(const uint8_t* r, uint32_t table, uint32_t level_byte);

// How a record of the next table refers to its right source entry: 512 + rank
// when the right entry holds the greater key, 511 - rank when the smaller,
// where rank counts the kept entries before it in its group; and the greater
// aligned key shifted right by 42.
struct PairLink {
    uint32_t pair_offset;
    uint32_t x_key;
};

// None when the keys are equal: such a pair makes no record.
inline std::optional<PairLink> link_pair(uint64_t left_key, uint64_t right_key, uint32_t right_rank) {
    if (left_key == right_key) return std::nullopt;
    if (right_key > left_key) return PairLink{512 + right_rank, uint32_t(right_key >> 42)};
    return PairLink{511 - right_rank, uint32_t(left_key >> 42)};
}

// ---------------------------------------------------------------------------
// Table 7 (9 bytes): a 64-bit word with left_position (bits 0 to 31),
// pair_offset (32 to 41) and f7 bits 0 to 16 (42 to 58), then f7 bits 17 to 24.
// The record lies in bucket f7 >> 25.

struct Table7Record {
    uint32_t left_position;
    uint32_t pair_offset;
    uint32_t f7;  // on unpacking only bits 0 to 24
};

constexpr uint32_t table7_bucket(uint32_t f7) { return f7 >> 25; }

inline void pack_table7(uint8_t* r, const Table7Record& f) {
    store_u64(r, uint64_t(f.left_position) | uint64_t(f.pair_offset & 0x3FF) << 32 |
                     uint64_t(f.f7 & 0x1FFFF) << 42);
    store_u8(r + 8, (f.f7 >> 17) & 0xFF);
}
inline Table7Record unpack_table7(const uint8_t* r) {
    const uint64_t w = load_u64(r);
    return {uint32_t(w), uint32_t(w >> 32) & 0x3FF, (uint32_t(w >> 42) & 0x1FFFF) | load_u8(r + 8) << 17};
}
// The sort key of a table-7 record within its sub-bucket: f7 bits 0 to 16,
// then pair_offset, then left_position.
inline uint64_t table7_sort_key(const uint8_t* r) { return load_u64(r) & ((uint64_t{1} << 59) - 1); }

}  // namespace plotter
