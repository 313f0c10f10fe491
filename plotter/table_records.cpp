/*
 * Gives record sizes per table and level, and computes the codes that new table-4 and table-5
 * records carry from the bytes of their two source records. At level_byte 11 and up,
 * make_table4_key ranks the four table-3 hints as one 4-subset. At 9 and 10 it orders the two
 * halves by their pair keys and joins pair codes (plus x nibble ranks at 9) into one tuple code.
 * make_table5_key joins two table-4 ranks, greater x key first, and aligned_x_key lifts stored key
 * bits to bit 63 so that keys of different layouts compare as plain integers.
 */
#include "plotter/table_records.h"

#include <stdexcept>

#include "runtime/startup_tables.h"

namespace plotter {

namespace {

// Record sizes of tables 2 to 5 at level_byte 9 to 14.
constexpr uint32_t compressed_sizes[4][6] = {
    {13, 14, 14, 13, 13, 13},
    {22, 23, 23, 22, 22, 22},
    {29, 28, 26, 26, 25, 25},
    {24, 24, 26, 25, 24, 24},
};

// The key of two x values as a pair: larger one in the high half.
uint64_t pair_key(uint32_t a, uint32_t b) {
    // Order-free: pair_key(3, 7) and pair_key(7, 3) both give 7 << 32 | 3.
    return uint64_t(std::max(a, b)) << 32 | std::min(a, b);
}

struct HalfKeys {
    uint64_t high;
    uint64_t low;
};

// Sorting the two pair keys makes the result independent of which pair sits first in the entry.
HalfKeys half_keys(const std::array<uint32_t, 4>& x) {
    const uint64_t first = pair_key(x[0], x[1]);
    const uint64_t second = pair_key(x[2], x[3]);
    return {std::max(first, second), std::min(first, second)};
}

uint32_t largest_x(const std::array<uint32_t, 4>& a, const std::array<uint32_t, 4>& b) {
    return std::max(*std::max_element(a.begin(), a.end()), *std::max_element(b.begin(), b.end()));
}

// The 4-subset rank of bits 22 to 25 of the four x values of a table-3 entry,
// looked up among the 2^16 ranks of every four 4-bit values (two per table-4
// record, so the table pays for itself many times over).
uint32_t x_nibble_rank(const std::array<uint32_t, 4>& x) {
    // Built once, on first use; index i holds four nibbles, x[0]'s lowest, matching the lookup
    // below.
    static const std::array<uint16_t, 65536> ranks = [] {
        std::array<uint16_t, 65536> r{};
        for (uint32_t i = 0; i < r.size(); ++i)
            r[i] = static_cast<uint16_t>(subset_rank({i & 0xF, (i >> 4) & 0xF, (i >> 8) & 0xF, i >> 12}, 4));
        return r;
    }();
    return ranks[((x[0] >> 22) & 0xF) | ((x[1] >> 22) & 0xF) << 4 | ((x[2] >> 22) & 0xF) << 8 |
                 ((x[3] >> 22) & 0xF) << 12];
}

}  // namespace

uint32_t entry_size(uint32_t table_type, uint32_t level_byte) {
    static constexpr const char* codes[4] = {"F9850457", "1B7D74C8", "CAFAEB41", "9D571908"};
    switch (table_type) {
        case 0: return 8;
        case 5: return 20;
        case 6: return 9;
        case 1:
        case 2:
        case 3:
        case 4:
            // Row table_type - 1, column level_byte - 9: table_type 3 at level_byte 9 gives 29; a
            // level outside 9 to 14 throws that row's code.
            if (level_byte < 9 || level_byte > 14) throw std::runtime_error(codes[table_type - 1]);
            return compressed_sizes[table_type - 1][level_byte - 9];
        default: throw std::runtime_error("43EDE124");
    }
}

// Row 2 of compressed_sizes is at least every other row at each level, and above the fixed 8, 20
// and 9.
uint32_t largest_entry_size(uint32_t level_byte) { return entry_size(3, level_byte); }

uint32_t subset_rank(std::array<uint32_t, 4> values, uint32_t bits) {
    const std::array<uint32_t, 4> s = make_subset4(values, bits);
    // Values above 511 are rejected along with non-increasing subsets.
    if (!(s[0] < s[1] && s[1] < s[2] && s[2] < s[3]) || s[3] > 511) throw std::runtime_error("8D027517");
    const BinomialTablesU32& c = binomial_tables_u32;
    return s[0] + c[0][s[1] - 1] + c[1][s[2] - 2] + c[2][s[3] - 3];
}

bool left_is_greater_half(const std::array<uint32_t, 4>& left_x, const std::array<uint32_t, 4>& right_x) {
    const HalfKeys l = half_keys(left_x);
    const HalfKeys r = half_keys(right_x);
    // Compares (high, low) lexicographically; a full tie returns false, so the right entry then
    // counts as greater.
    return l.high > r.high || (l.high == r.high && l.low > r.low);
}

Table4Key make_table4_key(const uint8_t* left3, const uint8_t* right3, uint32_t level_byte) {
    const std::array<uint32_t, 4> lx = table3_x(left3);
    const std::array<uint32_t, 4> rx = table3_x(right3);
    const uint32_t mx = largest_x(lx, rx);
    if (level_byte >= 11) {
        const std::array<uint32_t, 2> lh = table3_hints(left3, level_byte);
        const std::array<uint32_t, 2> rh = table3_hints(right3, level_byte);
        return {subset_rank({lh[0], lh[1], rh[0], rh[1]}, table4_subset_bits(level_byte)), mx};
    }
    const bool left_greater = left_is_greater_half(lx, rx);
    const uint8_t* g = left_greater ? left3 : right3;
    const uint8_t* l = left_greater ? right3 : left3;
    const uint64_t pc_g = table3_pair_code(g, level_byte);
    const uint64_t pc_l = table3_pair_code(l, level_byte);
    // The greater half's pair code is the high digit, so swapping the entries yields the same
    // code.
    if (level_byte == 10) return {pc_g * 523776 + pc_l, mx};
    const uint64_t sr_g = x_nibble_rank(left_greater ? lx : rx);
    const uint64_t sr_l = x_nibble_rank(left_greater ? rx : lx);
    // Digits from highest: greater pair code, greater nibble rank, lesser pair code, lesser nibble
    // rank.
    return {((pc_g * 1820 + sr_g) * 32640 + pc_l) * 1820 + sr_l, mx};
}

std::optional<Table5Key> make_table5_key(const uint8_t* left4, const uint8_t* right4, uint32_t level_byte) {
    const Table4RankKey l = table4_rank_key(left4, level_byte);
    const Table4RankKey r = table4_rank_key(right4, level_byte);
    if (l.x_key == r.x_key) return std::nullopt;
    const Table4RankKey& g = l.x_key > r.x_key ? l : r;
    const Table4RankKey& s = l.x_key > r.x_key ? r : l;
    // Example at level_byte 14 (6-bit subsets, C(64, 4) = 635376): ranks 10 and 3 give 10 * 635376
    // + 3 = 6353763.
    return Table5Key{uint64_t(g.rank) * subset4_count(table4_subset_bits(level_byte)) + s.rank, g.x_key};
}

uint64_t aligned_x_key(const uint8_t* r, uint32_t table, uint32_t level_byte) {
    const uint64_t w = load_u64(r + 4);
    if (table == 4) {
        // The 12 low bits of the word and the tail byte form the 20-bit key in bits 44 to 63.
        if (level_byte == 9) return w << 52 | uint64_t(load_u8(r + 28)) << 44;
        if (level_byte == 10) return w << 38;
        return 0;
    }
    if (table == 5) {
        switch (level_byte) {
            case 14: return w << 39;
            case 13: return w << 47;
            case 12: return w << 55 | uint64_t(load_u8(r + 24)) << 47;
            case 11: return w << 63 | uint64_t(load_u16(r + 24)) << 47;
            default: return w << 42;
        }
    }
    // The 22-bit x_key in bits 0 to 21 moves to bits 42 to 63, which link_pair shifts back down by
    // 42.
    if (table == 6) return w << 42;
    return 0;
}

}  // namespace plotter
