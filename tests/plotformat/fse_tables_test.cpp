/*
 * Tests how 256-symbol histograms are normalized into FSE counts that fill a 16,384-state table,
 * and tests the encoding and decoding tables built from those counts. Helpers build histograms
 * shaped like park rows. They also check that each symbol's decoding cells reach every state
 * exactly once, and they run encode-then-decode round trips through a bit stack, because the
 * decoder reads the encoder's bits in reverse. The tests move from exact small cases and refused
 * totals to seeded random histograms and mutated count sets. Throughout, both builders must return
 * fse_invalid_counts exactly when fse_counts_valid rejects the counts.
 */
#include "plotformat/fse_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

using namespace plotformat;

namespace {

using Histogram = std::array<uint32_t, 256>;
using Counts = std::array<int16_t, 256>;

// Histograms shaped like the park tables' rows: geometric decay from symbol 0
// down to a floor of 1, with symbols 254 and 255 set apart, and one row of a
// period-8 pattern whose groups shrink per group.
Histogram geometric_row(double first, double ratio) {
    Histogram h{};
    // The value decays by ratio per symbol. Symbols 254 and 255 get fixed counts that do not
    // follow the decay.
    double v = first;
    for (int s = 0; s < 254; ++s) {
        // Clamping at 1 keeps every symbol 0..253 nonzero once the decay falls below one, so
        // normalization sees all 254 of them.
        h[s] = static_cast<uint32_t>(std::max(1.0, v));
        v *= ratio;
    }
    h[254] = 18188110;
    h[255] = 14165;
    return h;
}

Histogram periodic_row() {
    const double pattern[8] = {1078932764, 425548023, 74526834, 28080, 76046, 139412955, 440239234, 554587904};
    Histogram h{};
    // Group g of 8 symbols is scaled by 0.98 * 0.368^g, so later groups shrink quickly.
    double factor = 0.98;  // keeps the total below 2^32
    for (int s = 0; s < 256; ++s) {
        h[s] = static_cast<uint32_t>(std::max(1.0, pattern[s % 8] * factor));
        if (s % 8 == 7) factor *= 0.368;
    }
    h[255] = 16378;
    uint64_t total = 0;
    for (uint32_t v : h) total += v;
    // The total must stay below 2^32 because normalize_fse_counts refuses larger totals; see
    // TotalsOutsideTheArithmeticAreRefused.
    EXPECT_LT(total, uint64_t{1} << 32);
    return h;
}

std::vector<Histogram> park_like_rows() {
    std::vector<Histogram> rows{periodic_row()};
    const double ratios[7] = {0.754, 0.762, 0.8835, 0.8886, 0.891, 0.9045, 0.880};
    // Scaling the first count by (1 - r) / (1 - 0.754) gives every geometric row the same series
    // sum, first / (1 - r) = 897165191 / (1 - 0.754). The row with ratio 0.754 starts at exactly
    // 897165191.
    for (double r : ratios) rows.push_back(geometric_row(897165191.0 * (1 - r) / (1 - 0.754), r));
    return rows;
}

Counts normalized(const Histogram& h) {
    Counts c{};
    normalize_fse_counts(h, c);
    return c;
}

// The decoder's cells of each symbol must lead back to every state exactly
// once: their ranges [base, base + 2^bit_count) tile 0..16383.
void expect_cells_tile_states(const FSEDecodingTable& t, const Counts& counts) {
    // cover[s][u] counts how many of symbol s's cells lead to state u, and cells_of[s] counts how
    // many cells symbol s owns.
    std::vector<std::vector<int>> cover(256, std::vector<int>(fse_table_size, 0));
    std::array<int, 256> cells_of{};
    for (const FSEDecodingCell& c : t.cells) {
        ASSERT_LE(c.bit_count, 14);
        ++cells_of[c.symbol];
        // A cell that reads n bits reaches the 2^n consecutive states starting at next_state_base.
        for (uint32_t b = 0; b < (1u << c.bit_count); ++b) {
            const uint32_t next = c.next_state_base + b;
            ASSERT_LT(next, fse_table_size);
            ++cover[c.symbol][next];
        }
    }
    for (int s = 0; s < 256; ++s) {
        // A -1 count (low probability) owns exactly one cell, and a count of 3 owns three.
        const int expected = counts[s] == -1 ? 1 : counts[s];
        ASSERT_EQ(cells_of[s], expected) << "symbol " << s;
        if (expected == 0) continue;
        // Every state must be reached exactly once, with no gaps and no overlaps between a
        // symbol's cells.
        for (uint32_t u = 0; u < fse_table_size; ++u) ASSERT_EQ(cover[s][u], 1) << "symbol " << s << " state " << u;
    }
}

// A stack of bits: the encoder pushes, the decoder pops in reverse.
struct BitStack {
    // Holds one element per bit, each 0 or 1.
    std::vector<uint8_t> bits;
    void push(uint32_t value, uint32_t count) {
        // Pushes the least significant bit first.
        for (uint32_t i = 0; i < count; ++i) bits.push_back((value >> i) & 1);
    }
    uint32_t pop(uint32_t count) {
        uint32_t v = 0;
        // Takes the most recently pushed bit as bit count-1 and works down, so pop(n) right after
        // push(v, n) returns v.
        for (uint32_t i = count; i-- > 0;) {
            v |= uint32_t{bits.back()} << i;
            bits.pop_back();
        }
        return v;
    }
};

// Encodes the symbols from the start state for 255, decodes them back from
// the final state and checks that the decoder ends in the start state.
void expect_round_trip(const Counts& counts, const std::vector<uint8_t>& symbols) {
    auto enc = std::make_unique<FSEEncodingTable>();
    auto dec = std::make_unique<FSEDecodingTable>();
    ASSERT_EQ(build_fse_encoding_table(*enc, counts), 0);
    ASSERT_EQ(build_fse_decoding_table(*dec, counts), 0);

    // The encoder starts in the state for symbol 255. Encoder states lie in [16384, 32768), so
    // subtracting 16384 gives a decoder cell index.
    const uint32_t start = fse_start_state(*enc, 255);
    ASSERT_GE(start, fse_table_size);
    ASSERT_LT(start, 2 * fse_table_size);
    // The start cell only holds symbol 255 when 255 has states.
    if (counts[255] != 0) {
        EXPECT_EQ(dec->cells[start - fse_table_size].symbol, 255);
    }

    BitStack stream;
    uint32_t state = start;
    for (uint8_t s : symbols) {
        const FSEEncodeStep step = fse_encode_step(*enc, state, s);
        ASSERT_LE(step.bit_count, 14u);
        stream.push(step.bits, step.bit_count);
        state = step.next_state;
        ASSERT_GE(state, fse_table_size);
        ASSERT_LT(state, 2 * fse_table_size);
    }
    // Decoding begins at the encoder's final state and yields the symbols last first.
    uint32_t u = state - fse_table_size;
    for (size_t i = symbols.size(); i-- > 0;) {
        const FSEDecodingCell& c = dec->cells[u];
        ASSERT_EQ(c.symbol, symbols[i]) << "position " << i;
        // The bits popped here are the ones the matching encode step pushed, so base plus bits
        // gives the previous encoder state.
        u = c.next_state_base + stream.pop(c.bit_count);
    }
    EXPECT_TRUE(stream.bits.empty());
    // A correct round trip uses up every bit and returns the decoder to the encoder's start state.
    EXPECT_EQ(u, start - fse_table_size);
}

// Symbols drawn in proportion to the counts (low-probability ones included).
std::vector<uint8_t> draw_symbols(const Counts& counts, size_t n, uint32_t seed) {
    std::vector<double> weights;
    // A -1 count weighs as one state, and symbols with a count of 0 are never drawn.
    for (int16_t c : counts) weights.push_back(c == -1 ? 1.0 : std::max<int16_t>(c, 0));
    std::mt19937 rng(seed);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::vector<uint8_t> out(n);
    for (auto& s : out) s = static_cast<uint8_t>(pick(rng));
    // Every symbol that has states appears at least once.
    for (int s = 0; s < 256; ++s) {
        // These appended symbols make sure rare symbols, -1 ones included, are encoded at least
        // once.
        if (weights[s] > 0) out.push_back(static_cast<uint8_t>(s));
    }
    // Shuffling spreads the appended symbols through the sequence instead of leaving them at its
    // end.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

}  // namespace

// The second case has a total of 2^20 + 1, so total >> 14 is 64. Symbol 1's count of 1 is at most
// 64, so it becomes -1, and symbol 0 takes the remaining 16,383 states. In the third case the
// total is 16,384,000, so each state stands for 1,000 occurrences.
TEST(FseNormalize, ExactSmallCases) {
    struct Case {
        std::vector<std::pair<int, uint32_t>> histogram;
        std::vector<std::pair<int, int16_t>> counts;  // all other counts 0
    };
    const Case cases[] = {
        // plain proportions
        {{{0, 3}, {1, 1}}, {{0, 12288}, {1, 4096}}},
        // a symbol at most total >> 14 is a low-probability symbol
        {{{0, 1u << 20}, {1, 1}}, {{0, 16383}, {1, -1}}},
        // rest-to-beat: 1.5 provisional states round up to 2, 1.4 stay at 1
        {{{0, 16384000 - 2900}, {1, 1500}, {2, 1400}}, {{0, 16381}, {1, 2}, {2, 1}}},
    };
    for (const Case& c : cases) {
        Histogram h{};
        for (auto [s, v] : c.histogram) h[s] = v;
        Counts expected{};
        for (auto [s, v] : c.counts) expected[s] = v;
        // Every symbol not listed in the case must come out 0.
        EXPECT_EQ(normalized(h), expected);
    }
}

TEST(FseNormalize, SecondMethodWhenRoundingOvershoots) {
    // 128 symbols of one count each become -1 and overshoot the table by 127
    // states, at least half of the largest count: the counts are distributed
    // again over the remaining 16,256 states.
    Histogram h{};
    for (int s = 0; s < 128; ++s) h[s] = 1;
    for (int s = 128; s < 255; ++s) h[s] = 1u << 23;
    // The total is 128 + 127 * 2^23 + 2^23 - 128 = 2^30, so each state stands for 2^16
    // occurrences, and each large symbol sits near 128 states.
    h[255] = (1u << 23) - 128;
    const Counts c = normalized(h);
    for (int s = 0; s < 128; ++s) EXPECT_EQ(c[s], -1);
    // The 16,256 remaining states shared over 128 symbols give exactly 127 each.
    for (int s = 128; s < 256; ++s) EXPECT_EQ(c[s], 127) << s;
    EXPECT_TRUE(fse_counts_valid(c));
}

TEST(FseNormalize, SingleSymbolOwnsWholeTable) {
    Counts c;
    // Filling with 7 checks that every entry is written, the zero ones included.
    c.fill(7);  // stale values must not survive
    Histogram h{};
    h[42] = 1000;
    normalize_fse_counts(h, c);
    Counts expected{};
    // A lone symbol gets the whole table as a plain count, not -1.
    expected[42] = 16384;
    EXPECT_EQ(c, expected);
    // Symbol 255 has count 0 here, so the round trip skips its start-cell check.
    expect_round_trip(c, std::vector<uint8_t>(50, 42));
}

TEST(FseNormalize, TotalsOutsideTheArithmeticAreRefused) {
    Histogram empty{};
    Histogram too_large{};
    // 0xFFFFFFFF + 1 is 2^32, one past the largest total that fits in 32 bits.
    too_large[0] = 0xFFFFFFFF;
    too_large[1] = 1;  // 2^32 would wrap to 0
    for (const Histogram& h : {empty, too_large}) {
        Counts c{};
        try {
            normalize_fse_counts(h, c);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Both the empty histogram and the oversized total raise the same error text.
            EXPECT_STREQ(e.what(), "582C9330");
        }
    }
}

TEST(FseNormalize, ParkLikeRowsGiveValidCountsForEverySymbol) {
    for (const Histogram& h : park_like_rows()) {
        const Counts c = normalized(h);
        EXPECT_TRUE(fse_counts_valid(c));
        for (int s = 0; s < 256; ++s) EXPECT_NE(c[s], 0) << s;  // every count is at least 1
    }
}

TEST(FseTables, RoundTripsAndInvariantsOverParkLikeAndRandomHistograms) {
    std::vector<Histogram> rows = park_like_rows();
    std::mt19937 rng(1234);
    for (int i = 0; i < 6; ++i) {
        Histogram h{};
        // Between 2 and 256 draws are made. Symbols can repeat, so fewer distinct symbols may be
        // set.
        const int used = 2 + static_cast<int>(rng() % 255);
        // Odd i draws counts from 1 to 100, and even i from 1 to 10,000,000, which mixes flat and
        // skewed rows.
        for (int k = 0; k < used; ++k) h[rng() % 256] = 1 + rng() % (i % 2 ? 100 : 10000000);
        // Symbol 255 is always nonzero, so the round trip's start-cell check runs.
        h[255] = std::max<uint32_t>(h[255], 1);
        rows.push_back(h);
    }
    uint32_t seed = 0;
    for (const Histogram& h : rows) {
        const Counts c = normalized(h);
        ASSERT_TRUE(fse_counts_valid(c));
        auto dec = std::make_unique<FSEDecodingTable>();
        ASSERT_EQ(build_fse_decoding_table(*dec, c), 0);
        // A table_log of 14 matches the 16,384 states.
        EXPECT_EQ(dec->table_log, 14);
        expect_cells_tile_states(*dec, c);
        expect_round_trip(c, draw_symbols(c, 3000, ++seed));
    }
}

TEST(FseTables, InvalidCountSetsBuildNothing) {
    Counts base{};
    // 16,129 plus 255 ones makes exactly 16,384 states.
    base[0] = 16384 - 255;
    for (int s = 1; s < 256; ++s) base[s] = 1;
    ASSERT_TRUE(fse_counts_valid(base));

    std::vector<Counts> bad;
    Counts c = base;
    c[0] -= 1;  // 16,383 states
    bad.push_back(c);
    c = base;
    c[0] += 1;  // 16,385 states
    bad.push_back(c);
    c = base;
    c[0] += 16384;  // a whole table too many: the spread alone would not notice
    bad.push_back(c);
    c = base;
    // A negative count other than -1 must be refused even when another symbol makes up the
    // difference.
    c[1] = -2;
    c[0] += 3;
    bad.push_back(c);
    c = {};
    c[3] = 16385;
    c[4] = -1;
    c[5] = -1;
    c[6] = static_cast<int16_t>(-16384 + 1);
    bad.push_back(c);
    bad.push_back(Counts{});  // all zero

    auto enc = std::make_unique<FSEEncodingTable>();
    auto dec = std::make_unique<FSEDecodingTable>();
    for (const Counts& counts : bad) {
        EXPECT_FALSE(fse_counts_valid(counts));
        // Filling with 0xAB shows whether a refused build writes into the state table.
        std::memset(enc.get(), 0xAB, sizeof *enc);
        EXPECT_EQ(build_fse_encoding_table(*enc, counts), fse_invalid_counts);
        // A refused build still sets table_log and max_symbol.
        EXPECT_EQ(enc->table_log, 14);
        EXPECT_EQ(enc->max_symbol, 255);
        EXPECT_EQ(enc->state_table[0], 0xABAB);  // nothing past the header written
        EXPECT_EQ(build_fse_decoding_table(*dec, counts), fse_invalid_counts);
        EXPECT_EQ(dec->table_log, 14);
    }
}

TEST(FseTables, LowProbabilitySymbolsTakeTopPositions) {
    Counts c{};
    c[0] = 16383;
    c[1] = -1;
    auto dec = std::make_unique<FSEDecodingTable>();
    ASSERT_EQ(build_fse_decoding_table(*dec, c), 0);
    // One -1 symbol takes the top cell. Reading 14 bits from base 0 reaches all 16,384 states from
    // that single cell.
    for (uint32_t u = 0; u < 16383; ++u) ASSERT_EQ(dec->cells[u].symbol, 0);
    EXPECT_EQ(dec->cells[16383].symbol, 1);
    EXPECT_EQ(dec->cells[16383].bit_count, 14);
    EXPECT_EQ(dec->cells[16383].next_state_base, 0);

    // Several low-probability symbols fill downward in symbol order.
    Counts d{};
    d[7] = -1;
    d[3] = -1;
    d[200] = -1;
    d[10] = 16381;
    ASSERT_EQ(build_fse_decoding_table(*dec, d), 0);
    // Low-probability symbols take cells 16383 downward in ascending symbol order, whatever order
    // they were set in.
    EXPECT_EQ(dec->cells[16383].symbol, 3);
    EXPECT_EQ(dec->cells[16382].symbol, 7);
    EXPECT_EQ(dec->cells[16381].symbol, 200);
    // The ordinary symbol's cells continue directly below them.
    EXPECT_EQ(dec->cells[16380].symbol, 10);
}

TEST(FseTables, SpreadFollowsTheStep) {
    // Without low-probability symbols the k-th placement lands at k * 10243.
    Counts c{};
    c[0] = 3;
    c[1] = 16384 - 3;
    auto dec = std::make_unique<FSEDecodingTable>();
    ASSERT_EQ(build_fse_decoding_table(*dec, c), 0);
    EXPECT_EQ(dec->cells[0].symbol, 0);
    EXPECT_EQ(dec->cells[10243].symbol, 0);
    EXPECT_EQ(dec->cells[(2 * 10243) % 16384].symbol, 0);
    EXPECT_EQ(dec->cells[(3 * 10243) % 16384].symbol, 1);
    // Symbol 0's three cells take states 3, 4, 5 in position order.
    EXPECT_EQ(dec->cells[0].bit_count, 13);
    EXPECT_EQ(dec->cells[0].next_state_base, 3 * 8192 - 16384);
    EXPECT_EQ(dec->cells[4102].bit_count, 12);  // 2 * 10243 mod 16384, x = 4
    EXPECT_EQ(dec->cells[4102].next_state_base, 0);
    EXPECT_EQ(dec->cells[10243].bit_count, 12);  // x = 5
    EXPECT_EQ(dec->cells[10243].next_state_base, 5 * 4096 - 16384);
}

TEST(FseTables, LargeCountCellsReadOneBitOrNone) {
    Counts c{};
    c[0] = 12000;
    c[255] = 16384 - 12000;
    auto dec = std::make_unique<FSEDecodingTable>();
    ASSERT_EQ(build_fse_decoding_table(*dec, c), 0);
    // The bit count is 14 - floor(log2 x). For x from 12,000 to 23,999, the states below 16,384
    // read 1 bit and the rest read none.
    int one_bit = 0, no_bit = 0;
    for (const FSEDecodingCell& cell : dec->cells) {
        if (cell.symbol != 0) continue;
        if (cell.bit_count == 1) ++one_bit;
        if (cell.bit_count == 0) ++no_bit;
    }
    EXPECT_EQ(one_bit, 16384 - 12000);  // x from 12,000 to 16,383
    EXPECT_EQ(no_bit, 12000 - (16384 - 12000));  // x from 16,384 up
    expect_cells_tile_states(*dec, c);
    expect_round_trip(c, draw_symbols(c, 500, 9));
}

TEST(FseTables, SeededMutationsOfCountsNeverBreakTheBuilders) {
    // Row 1 is the first geometric row, ratio 0.754.
    const Counts base = normalized(park_like_rows()[1]);
    auto enc = std::make_unique<FSEEncodingTable>();
    auto dec = std::make_unique<FSEDecodingTable>();
    std::mt19937 rng(77);
    int valid = 0;
    for (int i = 0; i < 400; ++i) {
        Counts c = base;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < edits; ++k) {
            const int s = static_cast<int>(rng() % 256);
            switch (rng() % 3) {
                // A random 16-bit value is usually invalid.
                case 0: c[s] = static_cast<int16_t>(rng()); break;
                // A nudge of -2 to +2 can make a count 0 or negative, or unbalance the total.
                case 1: c[s] = static_cast<int16_t>(c[s] + static_cast<int>(rng() % 5) - 2); break;
                default: {  // move states between symbols: often still valid
                    const int t = static_cast<int>(rng() % 256);
                    if (c[s] > 1) {
                        --c[s];
                        // A -1 target already counts as one state, so gaining a state makes it 2.
                        c[t] = c[t] == -1 ? 2 : static_cast<int16_t>(c[t] + 1);
                    }
                }
            }
        }
        const bool ok = fse_counts_valid(c);
        // Both builders must agree with fse_counts_valid on every mutation.
        ASSERT_EQ(build_fse_decoding_table(*dec, c), ok ? 0 : fse_invalid_counts);
        ASSERT_EQ(build_fse_encoding_table(*enc, c), ok ? 0 : fse_invalid_counts);
        if (ok) {
            ++valid;
            for (const FSEDecodingCell& cell : dec->cells) ASSERT_LE(cell.bit_count, 14);
            if (i % 20 == 0) expect_round_trip(c, draw_symbols(c, 200, i));
        }
    }
    // Enough mutations must stay valid for the valid branch and its round trips to be exercised.
    EXPECT_GT(valid, 50);
}
