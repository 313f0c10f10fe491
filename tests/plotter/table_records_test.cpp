/*
 * Checks the fixed-width record layouts of the seven plot tables and the combinatorial codes
 * packed into them, level by level for levels 9 to 14. Each record is packed into a guarded
 * 48-byte Buffer and read back, so a test proves both the round trip and that the packer writes
 * exactly entry_size bytes. The coding helpers are compared with binomials computed here:
 * pair_code and subset_rank must match the colex formulas, and the table-4 and table-5 keys must
 * split back into those parts. Error paths are compared by the code string that error_of returns.
 */
#include "plotter/table_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/plotter/bucket_test_support.h"

using namespace plotter;
using plotter_test::error_of;

namespace {

// C(n, k) by the multiplicative formula, independent of the start-up tables.
uint64_t choose(uint64_t n, uint64_t k) {
    if (k > n) return 0;
    uint64_t r = 1;
    // After step i, r equals C(n - k + i, i), so every division is exact; choose(5, 2) goes 1, 4,
    // 10.
    for (uint64_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// Any byte a packer leaves untouched keeps this value, and a record packed from zeros differs from
// it in every byte it writes.
constexpr uint8_t guard = 0xA5;

// A record buffer with guard bytes after `size`.
struct Buffer {
    // 48 bytes is more than any record size tested here (the largest is 29), so guard bytes always
    // follow the record.
    std::array<uint8_t, 48> bytes;
    Buffer() { bytes.fill(guard); }
    uint8_t* data() { return bytes.data(); }
    // True when the packer wrote every byte of the record and none after it.
    bool exactly_filled(uint32_t size, uint8_t expected_fill) const {
        // With an all-zero record and expected_fill 0, a skipped byte still reads as guard and an
        // overrun overwrites a guard byte, and either one fails the check.
        for (uint32_t i = 0; i < size; ++i)
            if (bytes[i] != expected_fill) return false;
        for (uint32_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != guard) return false;
        return true;
    }
};

}  // namespace

// Row t holds the sizes of table t + 1 for levels 9 to 14; table 4 (row 3) is the largest or tied
// for the largest in every column, which is why largest_entry_size must match that row.
TEST(TableRecords, EntrySizesPerTableAndLevel) {
    const uint32_t expected[7][6] = {
        {8, 8, 8, 8, 8, 8},       {13, 14, 14, 13, 13, 13}, {22, 23, 23, 22, 22, 22}, {29, 28, 26, 26, 25, 25},
        {24, 24, 26, 25, 24, 24}, {20, 20, 20, 20, 20, 20}, {9, 9, 9, 9, 9, 9},
    };
    for (uint32_t t = 0; t < 7; ++t)
        for (uint32_t level = 9; level <= 14; ++level)
            EXPECT_EQ(entry_size(t, level), expected[t][level - 9]) << "table " << t + 1 << " level " << level;
    for (uint32_t level = 9; level <= 14; ++level) EXPECT_EQ(largest_entry_size(level), expected[3][level - 9]);

    // Tables 1, 6 and 7 do not depend on the level; 2 to 5 exist only at 9 to 14.
    for (uint32_t level : {0u, 8u, 15u}) {
        EXPECT_EQ(entry_size(0, level), 8u);
        EXPECT_EQ(entry_size(5, level), 20u);
        EXPECT_EQ(entry_size(6, level), 9u);
        // Each of tables 2 to 5 fails with its own code outside levels 9 to 14.
        EXPECT_EQ(error_of([&] { entry_size(1, level); }), "F9850457");
        EXPECT_EQ(error_of([&] { entry_size(2, level); }), "1B7D74C8");
        EXPECT_EQ(error_of([&] { entry_size(3, level); }), "CAFAEB41");
        EXPECT_EQ(error_of([&] { entry_size(4, level); }), "9D571908");
    }
    // Table index 7 is past the last table and fails even at a valid level.
    EXPECT_EQ(error_of([] { entry_size(7, 9); }), "43EDE124");
}

// The expected values match C(high, 2) + low for distinct values, e.g. (5, 2) gives 10 + 2 = 12 in
// either order; an equal pair codes like (high, 0), so (5, 5) and (5, 0) both give 10.
TEST(TableRecords, PairCodeForgetsOrderAndEqualPairs) {
    EXPECT_EQ(pair_code(0, 0), 0u);
    EXPECT_EQ(pair_code(1, 0), 0u);
    EXPECT_EQ(pair_code(1, 1), 0u);
    EXPECT_EQ(pair_code(5, 5), 10u);
    EXPECT_EQ(pair_code(5, 0), 10u);
    EXPECT_EQ(pair_code(5, 2), 12u);
    EXPECT_EQ(pair_code(2, 5), 12u);
    // (255, 254) is the largest distinct pair of 8-bit values and takes the last code, C(256, 2) -
    // 1; the 10-bit case works the same way.
    EXPECT_EQ(pair_code(255, 254), 32639u);    // below C(256, 2)
    EXPECT_EQ(pair_code(1023, 1022), 523775u);  // below C(1024, 2)
}

TEST(TableRecords, SubsetRankIsTheColexIndexOfEveryFourSubset) {
    // Every strictly increasing 4-subset of 4-bit values, in colex order,
    // ranks as its index in that order.
    std::vector<std::array<uint32_t, 4>> subsets;
    // The nested loops produce each a < b < c < d from 0 to 15 exactly once, C(16, 4) = 1820
    // subsets in all.
    for (uint32_t d = 3; d < 16; ++d)
        for (uint32_t c = 2; c < d; ++c)
            for (uint32_t b = 1; b < c; ++b)
                for (uint32_t a = 0; a < b; ++a) subsets.push_back({a, b, c, d});
    // Comparing the reversed arrays orders by d, then c, b and a, which is colex order; {0, 1, 2,
    // 4} comes second since it ranks 0 + C(1, 2) + C(2, 3) + C(4, 4) = 1.
    std::sort(subsets.begin(), subsets.end(), [](const auto& x, const auto& y) {
        return std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend());
    });
    ASSERT_EQ(subsets.size(), 1820u);
    for (uint32_t i = 0; i < subsets.size(); ++i) {
        auto s = subsets[i];
        EXPECT_EQ(subset_rank({s[2], s[0], s[3], s[1]}, 4), i);  // input order does not matter
    }

    // For each width m is the largest value; the top subset takes the last rank, count - 1, and
    // the bottom subset takes rank 0.
    for (uint32_t bits = 4; bits <= 9; ++bits) {
        const uint32_t m = (1u << bits) - 1;
        const uint64_t count = choose(uint64_t{1} << bits, 4);
        EXPECT_EQ(subset4_count(bits), count);
        EXPECT_EQ(subset_rank({m - 3, m - 2, m - 1, m}, bits), count - 1) << bits;
        EXPECT_EQ(subset_rank({0, 1, 2, 3}, bits), 0u);
        // Equal values spread upwards; at the top they are pushed down.
        EXPECT_EQ(make_subset4({7, 7, 7, 7}, bits), (std::array<uint32_t, 4>{7, 8, 9, 10}));
        EXPECT_EQ(make_subset4({m, m, m, m}, bits), (std::array<uint32_t, 4>{m - 3, m - 2, m - 1, m}));
        // Values above the maximum are clamped.
        EXPECT_EQ(make_subset4({0, m + 5, 1, m + 9}, bits), (std::array<uint32_t, 4>{0, 1, m - 1, m}));
    }
    // The C15 hint 64 is clamped to 63 like the 6-bit maximum.
    EXPECT_EQ(subset_rank({10, 20, 30, 64}, 6), subset_rank({10, 20, 30, 63}, 6));
    // Four copies of 64 clamp to 63 and are then pushed down to {60, 61, 62, 63}, the last 6-bit
    // subset.
    EXPECT_EQ(subset_rank({64, 64, 64, 64}, 6), subset4_count(6) - 1);

    // Random values against the formula with independently computed binomials.
    std::mt19937 rng(7);
    // Widths cycle through 4 to 9 and values may repeat, so make_subset4 has to produce a strictly
    // increasing subset in range before the colex formula applies.
    for (int i = 0; i < 2000; ++i) {
        const uint32_t bits = 4 + i % 6;
        std::array<uint32_t, 4> v;
        for (auto& x : v) x = rng() % (1u << bits);
        const auto s = make_subset4(v, bits);
        ASSERT_TRUE(s[0] < s[1] && s[1] < s[2] && s[2] < s[3] && s[3] < (1u << bits));
        // Ranking the raw values must equal the formula on make_subset4's output, so subset_rank
        // spreads and clamps in the same way.
        EXPECT_EQ(subset_rank(v, bits), s[0] + choose(s[1], 2) + choose(s[2], 3) + choose(s[3], 4));
    }
}

// Each level's largest hint is checked at the last group of bucket 127, and small cases show where
// the hint steps up.
TEST(TableRecords, YHintDivisorsPerLevel) {
    struct Case {
        uint32_t level;
        uint32_t largest;
    };
    // The largest hint of each level comes from the last group of bucket 127.
    for (const Case c : {Case{9, 255}, Case{10, 1023}, Case{11, 511}, Case{12, 255}, Case{13, 127}, Case{14, 64}})
        EXPECT_EQ(y_hint(127, pos::groups_per_bucket - 1, c.level), c.largest) << c.level;
    EXPECT_EQ(y_hint(0, 0, 9), 0u);
    EXPECT_EQ(y_hint(0, 71047, 9), 0u);
    // At level 9 bucket 0 keeps hint 0 through group 71047 and reaches 1 at group 71048.
    EXPECT_EQ(y_hint(0, 71048, 9), 1u);
    // At level 13 the first group of bucket 1 already gives hint 1.
    EXPECT_EQ(y_hint(1, 0, 13), 1u);
    // At C15 only the last 64 groups of bucket 127 give 64.
    EXPECT_EQ(y_hint(127, pos::groups_per_bucket - 64, 14), 64u);
    // One group earlier the hint is back at the 6-bit maximum 63; only the top 64 groups exceed
    // it, which is the case subset_rank clamps.
    EXPECT_EQ(y_hint(127, pos::groups_per_bucket - 65, 14), 63u);
}

TEST(TableRecords, LowTablesRoundTripAndFillExactlyTheirSize) {
    Buffer zero;
    pack_table1(zero.data(), {0, 0});
    EXPECT_TRUE(zero.exactly_filled(8, 0));
    Buffer b1;
    pack_table1(b1.data(), {0x12345678, 0xFFFFFFFF});
    EXPECT_EQ(unpack_table1(b1.data()).packed_y, 0x12345678u);
    EXPECT_EQ(unpack_table1(b1.data()).x, 0xFFFFFFFFu);
    // packed_y occupies the first four bytes, least significant byte first.
    EXPECT_EQ(b1.bytes[0], 0x78);  // little-endian

    // These are the largest hints of YHintDivisorsPerLevel, so each level's hint fields are tried
    // at their largest value.
    const uint32_t largest_hint[6] = {255, 1023, 511, 255, 127, 64};
    for (uint32_t level = 9; level <= 14; ++level) {
        SCOPED_TRACE(level);
        const uint32_t h = largest_hint[level - 9];
        Buffer z2;
        // entry_size counts tables from zero: table 2 is index 1 and table 3 is index 2.
        pack_table2(z2.data(), level, {0, 0, 0, 0});
        EXPECT_TRUE(z2.exactly_filled(entry_size(1, level), 0));
        Buffer r2;
        pack_table2(r2.data(), level, {0xFFFFFFFF, 0x01020304, 0xA0B0C0D0, h});
        const Table2Record t2 = unpack_table2(r2.data(), level);
        EXPECT_EQ(t2.packed_y, 0xFFFFFFFFu);
        EXPECT_EQ(t2.x_left, 0x01020304u);
        EXPECT_EQ(t2.x_right, 0xA0B0C0D0u);
        EXPECT_EQ(t2.y_hint, h);

        Buffer z3;
        pack_table3(z3.data(), level, {0, {0, 0, 0, 0}, 0, 0});
        EXPECT_TRUE(z3.exactly_filled(entry_size(2, level), 0));
        // Hints in both orders and at their bounds.
        for (const auto& [hl, hr] : {std::pair{h, h - 1}, std::pair{0u, h}, std::pair{h, 0u}, std::pair{3u, 3u}}) {
            Buffer r3;
            pack_table3(r3.data(), level, {7, {1, 2, 0xFFFFFFFF, 4}, hl, hr});
            EXPECT_EQ(table3_x(r3.data()), (std::array<uint32_t, 4>{1, 2, 0xFFFFFFFF, 4}));
            EXPECT_EQ(load_u32(r3.data()), 7u);
            // Up to level 10 the two hints are stored as one pair_code, so their order and an
            // equal pair cannot be recovered and only the code is compared; from level 11 both
            // hints come back in order.
            if (level <= 10) {
                EXPECT_EQ(table3_pair_code(r3.data(), level), pair_code(hl, hr));
            } else {
                EXPECT_EQ(table3_hints(r3.data(), level), (std::array<uint32_t, 2>{hl, hr}));
            }
        }
    }
    // C12: hL in bits 0 to 8, hR in bits 9 to 17 of a 24-bit field.
    Buffer c12;
    // At level 11 0x1FF is the largest 9-bit hint, so hL fills bits 0 to 8 and hR = 1 sets only
    // bit 9, giving 0x3FF in the field at byte 20 of the 23-byte record.
    pack_table3(c12.data(), 11, {0, {0, 0, 0, 0}, 0x1FF, 0x001});
    EXPECT_EQ(load_u24(c12.data() + 20), 0x1FFu | 0x001u << 9);
}

TEST(TableRecords, TableFourLayoutsKeepCodeAndKeyBits) {
    struct Case {
        uint32_t level;
        uint64_t largest_code;
        uint32_t key_bits;
    };
    // Level 9's largest code is the product of the radices C(256, 2) = 32640 and C(16, 4) = 1820,
    // each used twice, minus one; level 10 uses two pair codes of radix C(1024, 2) = 523776;
    // levels 11 to 14 use subset4_count of 9 down to 6 bits.
    const Case cases[] = {
        {9, 32640ull * 1820 * 32640 * 1820 - 1, 20}, {10, 523776ull * 523776 - 1, 26},
        {11, subset4_count(9) - 1, 16},             {12, subset4_count(8) - 1, 20},
        {13, subset4_count(7) - 1, 16},             {14, subset4_count(6) - 1, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const uint32_t size = entry_size(3, c.level);
        EXPECT_EQ(table4_key_bits(c.level), c.key_bits);
        Buffer z;
        pack_table4(z.data(), c.level, {0, {0, 0}, {0, 0, 0, 0}});
        EXPECT_TRUE(z.exactly_filled(size, 0));

        // key_mask keeps the top key_bits of mx; at level 9 it is ~0u << 12 = 0xFFFFF000, so
        // 0x9ABCDEF1 reads back as 0x9ABCD000.
        const uint32_t key_mask = ~0u << (32 - c.key_bits);
        // Codes at zero, at the largest value and in between, crossed with mx at no bits, all bits
        // and a mixed pattern, show that code, key and meta bits do not overlap.
        for (const uint64_t code : {uint64_t{0}, c.largest_code, c.largest_code / 3}) {
            for (const uint32_t mx : {0u, 0xFFFFFFFFu, 0x9ABCDEF1u}) {
                Buffer r;
                pack_table4(r.data(), c.level, {0xDEADBEEF, {code, mx}, {1, 0xFFFFFFFF, 3, 4}});
                const Table4Record t = unpack_table4(r.data(), c.level);
                EXPECT_EQ(t.packed_y, 0xDEADBEEFu);
                EXPECT_EQ(t.key.code, code);
                EXPECT_EQ(t.key.mx, mx & key_mask);
                EXPECT_EQ(t.meta, (std::array<uint32_t, 4>{1, 0xFFFFFFFF, 3, 4}));
                // No byte past entry_size may change, even with every field at its maximum.
                for (uint32_t i = size; i < r.bytes.size(); ++i) EXPECT_EQ(r.bytes[i], guard);
                if (c.level >= 11) {
                    const Table4RankKey rk = table4_rank_key(r.data(), c.level);
                    // The rank key returns the code as rank and the kept bits of mx right-aligned;
                    // at level 11 0x9ABCDEF1 >> 16 gives 0x9ABC.
                    EXPECT_EQ(rk.rank, code);
                    EXPECT_EQ(rk.x_key, mx >> (32 - c.key_bits));
                }
            }
        }
    }
}

TEST(TableRecords, TableFourKeyFromTwoTableThreeEntries) {
    // C13: the rank of the four hints beneath, mx the largest of eight x.
    Buffer l, r;
    pack_table3(l.data(), 12, {0, {5, 900, 3, 4}, 200, 17});
    pack_table3(r.data(), 12, {0, {8, 7, 0xF0000000, 1}, 17, 3});
    const Table4Key k13 = make_table4_key(l.data(), r.data(), 12);
    // The hints 200, 17, 17, 3 include a repeat, so the rank is the one subset_rank gives after
    // spreading them.
    EXPECT_EQ(k13.code, subset_rank({200, 17, 17, 3}, 8));
    // 0xF0000000 is the largest of the eight x values across both entries.
    EXPECT_EQ(k13.mx, 0xF0000000u);

    // C11: the greater half's pair code first.
    pack_table3(l.data(), 10, {0, {10, 20, 30, 40}, 1000, 2});
    pack_table3(r.data(), 10, {0, {10, 20, 30, 41}, 5, 6});
    Table4Key k11 = make_table4_key(l.data(), r.data(), 10);
    // The x values differ only in 41 against 40, and the right entry is the greater one: its pair
    // code is the high digit of radix 523776.
    EXPECT_EQ(k11.code, uint64_t{pair_code(5, 6)} * 523776 + pair_code(1000, 2));
    EXPECT_EQ(k11.mx, 41u);
    // Swapping the entries keeps the code: the order comes from the x values.
    EXPECT_EQ(make_table4_key(r.data(), l.data(), 10).code, k11.code);

    // Equal high keys: the low keys decide; all equal: the right one is greater.
    EXPECT_TRUE(left_is_greater_half({40, 30, 20, 11}, {30, 40, 10, 20}));
    EXPECT_FALSE(left_is_greater_half({30, 40, 10, 20}, {40, 30, 20, 11}));
    EXPECT_FALSE(left_is_greater_half({1, 2, 3, 4}, {4, 3, 2, 1}));
    pack_table3(l.data(), 10, {0, {1, 2, 3, 4}, 9, 8});
    pack_table3(r.data(), 10, {0, {4, 3, 2, 1}, 7, 6});
    // The halves tie, so r's pair code (7, 6) is the high digit even though l is passed first.
    EXPECT_EQ(make_table4_key(l.data(), r.data(), 10).code, uint64_t{pair_code(7, 6)} * 523776 + pair_code(9, 8));

    // C10: pair codes and ranks of x bits 22 to 25, greater half first.
    const std::array<uint32_t, 4> lx = {3u << 22, 9u << 22 | 5, 0xFFFFFFFF, 1u << 22};
    const std::array<uint32_t, 4> rx = {2u << 22, 2u << 22, 15u << 22, 0};
    pack_table3(l.data(), 9, {0, lx, 255, 254});
    pack_table3(r.data(), 9, {0, rx, 0, 1});
    ASSERT_TRUE(left_is_greater_half(lx, rx));
    const Table4Key k10 = make_table4_key(l.data(), r.data(), 9);
    const uint64_t pc_g = pair_code(255, 254), sr_g = subset_rank({3, 9, 15, 1}, 4);
    const uint64_t pc_l = pair_code(0, 1), sr_l = subset_rank({2, 2, 15, 0}, 4);
    // The code is a mixed-radix number with digits pc_g, sr_g, pc_l and sr_l of radices 1820 and
    // 32640; the lines below take the digits back off from the lowest.
    EXPECT_EQ(k10.code, ((pc_g * 1820 + sr_g) * 32640 + pc_l) * 1820 + sr_l);
    EXPECT_EQ(k10.code % 1820, sr_l);
    EXPECT_EQ(k10.code / 1820 % 32640, pc_l);
    EXPECT_EQ(k10.code / 1820 / 32640 % 1820, sr_g);
    EXPECT_EQ(k10.code / 1820 / 32640 / 1820, pc_g);
    EXPECT_EQ(k10.mx, 0xFFFFFFFFu);
}

TEST(TableRecords, TableFiveCompressedForms) {
    struct Case {
        uint32_t level;
        uint32_t key_bits;   // bits of the right-aligned key that survive
        uint32_t dropped;    // low key bits the record does not keep
    };
    for (const Case c : {Case{11, 16, 0}, Case{12, 20, 3}, Case{13, 16, 0}, Case{14, 20, 0}}) {
        SCOPED_TRACE(c.level);
        const uint32_t size = entry_size(4, c.level);
        // n is the count of one table-4 code, so a table-5 code built from two of them runs up to
        // n * n - 1.
        const uint64_t n = subset4_count(table4_subset_bits(c.level));
        Buffer z;
        pack_table5(z.data(), c.level, {0, {0, 0}, {0, 0, 0}});
        EXPECT_TRUE(z.exactly_filled(size, 0));
        for (const uint64_t code : {uint64_t{0}, n * n - 1, n * 5 + 3}) {
            // Keys are limited to key_bits; at level 12 the three low bits are dropped, so 0xFFFFF
            // reads back as 0xFFFF8.
            for (const uint32_t key : {0u, (1u << c.key_bits) - 1, 0x5A5A5u & ((1u << c.key_bits) - 1)}) {
                Buffer r;
                pack_table5(r.data(), c.level, {0x11223344, {code, key}, {0xFFFFFFFF, 2, 3}});
                const Table5Record t = unpack_table5(r.data(), c.level);
                EXPECT_EQ(t.packed_y, 0x11223344u);
                EXPECT_EQ(t.key.code, code);
                EXPECT_EQ(t.key.x_key, key >> c.dropped << c.dropped);
                EXPECT_EQ(t.meta, (std::array<uint32_t, 3>{0xFFFFFFFF, 2, 3}));
                // The aligned key puts the key's top bit at bit 63.
                EXPECT_EQ(aligned_x_key(r.data(), 5, c.level), uint64_t(key >> c.dropped << c.dropped)
                                                                    << (64 - c.key_bits));
                for (uint32_t i = size; i < r.bytes.size(); ++i) EXPECT_EQ(r.bytes[i], guard);
            }
        }
    }

    // Two table-4 entries: the greater key goes first; equal keys make nothing.
    for (uint32_t level = 11; level <= 14; ++level) {
        SCOPED_TRACE(level);
        const uint32_t bits = table4_key_bits(level);
        const uint32_t shift = 32 - bits;
        Buffer a, b;
        // Keys are stored in the top bits of mx, so shifting 7 and 9 left by 32 - bits gives
        // right-aligned keys 7 and 9.
        pack_table4(a.data(), level, {0, {100, 7u << shift}, {}});
        pack_table4(b.data(), level, {0, {200, 9u << shift}, {}});
        const auto key = make_table5_key(a.data(), b.data(), level);
        ASSERT_TRUE(key.has_value());
        // The code of the entry with the greater key (200) is the high digit, giving 200 * n +
        // 100, and swapping the arguments keeps it.
        EXPECT_EQ(key->code, 200 * subset4_count(table4_subset_bits(level)) + 100);
        EXPECT_EQ(key->x_key, 9u);
        EXPECT_EQ(make_table5_key(b.data(), a.data(), level)->code, key->code);
        // Equal x keys give no key even though the codes differ.
        pack_table4(b.data(), level, {0, {200, 7u << shift}, {}});
        EXPECT_FALSE(make_table5_key(a.data(), b.data(), level).has_value());
    }
}

TEST(TableRecords, AlignedKeysOfStoredSourceTables) {
    // Table 4 at C10 and C11: the stored top bits of mx, aligned to bit 63.
    Buffer r;
    const uint32_t mx = 0xABCDEF97;
    pack_table4(r.data(), 9, {0, {12345, mx}, {}});
    // Level 9 keeps 20 bits of mx, so mx >> 12 moves to bits 44 to 63; level 10 keeps 26 bits,
    // moved to bits 38 to 63.
    EXPECT_EQ(aligned_x_key(r.data(), 4, 9), uint64_t(mx >> 12) << 44);
    pack_table4(r.data(), 10, {0, {12345, mx}, {}});
    EXPECT_EQ(aligned_x_key(r.data(), 4, 10), uint64_t(mx >> 6) << 38);

    // Records referring to a stored table: the 22-bit key field.
    for (uint32_t meta_count : {2u, 3u}) {
        Buffer s;
        const StoredRefRecord f{0xCAFEF00D, 1023, 0xFFFFFFFF, 0x3FFFFF, {1, 2, 3}};
        pack_stored_ref(s.data(), meta_count, f);
        const StoredRefRecord u = unpack_stored_ref(s.data(), meta_count);
        EXPECT_EQ(u.packed_y, f.packed_y);
        EXPECT_EQ(u.pair_offset, 1023u);
        EXPECT_EQ(u.left_position, 0xFFFFFFFFu);
        EXPECT_EQ(u.x_key, 0x3FFFFFu);
        // The top bit of the 22-bit key lands at bit 63: 0x3FFFFF << 42.
        EXPECT_EQ(aligned_x_key(s.data(), meta_count == 3 ? 5 : 6, 9), uint64_t{0x3FFFFF} << 42);
        for (uint32_t i = 12 + 4 * meta_count; i < s.bytes.size(); ++i) EXPECT_EQ(s.bytes[i], guard);
        pack_stored_ref(s.data(), meta_count, {0, 0, 0, 0, {0, 0, 0}});
        EXPECT_TRUE(s.exactly_filled(meta_count == 3 ? 24 : 20, 0));
        pack_stored_ref(s.data(), meta_count, {0, 512, 1, 5, {0, 0, 0}});
        // The word at byte 4 holds pair_offset from bit 54, left_position from bit 22 and x_key in
        // bits 0 to 21, so 512, 1 and 5 give this value.
        EXPECT_EQ(load_u64(s.data() + 4), uint64_t{512} << 54 | uint64_t{1} << 22 | 5);
    }
}

TEST(TableRecords, PairLinksEncodeWhichSideHoldsTheGreaterKey) {
    // Both values carry their key from bit 42 up, so the linked x_key reads as 5 or 9.
    const uint64_t small = uint64_t{5} << 42, large = uint64_t{9} << 42;
    const auto right_greater = link_pair(small, large, 3);
    ASSERT_TRUE(right_greater.has_value());
    // With the right side greater pair_offset is 512 + offset (3 gives 515, 511 gives 1023); with
    // the left greater it is 511 - offset (3 gives 508, 0 gives 511); x_key is the greater key
    // either way.
    EXPECT_EQ(right_greater->pair_offset, 515u);
    EXPECT_EQ(right_greater->x_key, 9u);
    const auto left_greater = link_pair(large, small, 3);
    EXPECT_EQ(left_greater->pair_offset, 508u);
    EXPECT_EQ(left_greater->x_key, 9u);
    EXPECT_EQ(link_pair(large, small, 0)->pair_offset, 511u);
    EXPECT_EQ(link_pair(small, large, 511)->pair_offset, 1023u);
    EXPECT_EQ(link_pair(small, large, 0)->pair_offset >> 9, 1u);  // bit 9: the right side is greater
    // Equal keys produce no link.
    EXPECT_FALSE(link_pair(large, large, 0).has_value());
}

TEST(TableRecords, TableSevenLayoutAndSortKey) {
    Buffer z;
    pack_table7(z.data(), {0, 0, 0});
    EXPECT_TRUE(z.exactly_filled(9, 0));

    Buffer r;
    const uint32_t f7 = 0xFFFFFFFF;
    // With every field at its maximum, left_position fills bits 0 to 31 and pair_offset bits 32 to
    // 41, and f7 keeps 25 bits, so the top five bits of the word stay zero and byte 9 keeps its
    // guard.
    pack_table7(r.data(), {0xFFFFFFFF, 1023, f7});
    EXPECT_EQ(table7_bucket(f7), 127u);
    const Table7Record t = unpack_table7(r.data());
    EXPECT_EQ(t.left_position, 0xFFFFFFFFu);
    EXPECT_EQ(t.pair_offset, 1023u);
    EXPECT_EQ(t.f7, f7 & 0x1FFFFFF);
    EXPECT_EQ(load_u64(r.data()) >> 59, 0u);
    EXPECT_EQ(r.bytes[8], 0xFF);
    EXPECT_EQ(r.bytes[9], guard);

    // Byte 8 holds f7 bits 17 to 24; the word holds bits 0 to 16 at 42.
    pack_table7(r.data(), {1, 2, 0x02ABCDEFu});
    // 0x02ABCDEF >> 17 is 0x155, so byte 8 holds 0x55 and bit 25 of f7 is not kept.
    EXPECT_EQ(r.bytes[8], (0x02ABCDEFu >> 17) & 0xFF);
    EXPECT_EQ(load_u64(r.data()), 1 | uint64_t{2} << 32 | uint64_t{0x02ABCDEFu & 0x1FFFF} << 42);
    EXPECT_EQ(table7_bucket(0x02ABCDEFu), 1u);

    // Sort order: f7 low bits, then pair_offset, then left_position.
    Buffer a, b, c;
    pack_table7(a.data(), {9, 1, 5});
    pack_table7(b.data(), {0, 2, 5});
    pack_table7(c.data(), {0, 0, 6});
    // a has the larger left_position but the smaller pair_offset, and b has the larger pair_offset
    // but the smaller f7, so both orderings follow the key order.
    EXPECT_LT(table7_sort_key(a.data()), table7_sort_key(b.data()));
    EXPECT_LT(table7_sort_key(b.data()), table7_sort_key(c.data()));
}
