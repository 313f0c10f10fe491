/*
 * Turns a 256-symbol histogram into counts that fill the 16,384 states, and builds the decoding
 * and encoding tables from such counts. normalize_fse_counts scales each entry in fixed point,
 * rounds it using per-count thresholds, and gives the leftover to the largest symbol. When that
 * correction would take half of the largest count, it switches to normalize_by_distribution
 * instead. Both builders first check the counts with fse_counts_valid and place symbols through
 * the same spread_symbols walk, so the encoder and the decoder see identical positions.
 */
#include "plotformat/fse_tables.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>

namespace plotformat {
namespace {

// Rest-to-beat thresholds (times 2^28) for provisional counts 0 to 7.
constexpr uint64_t rest_to_beat[8] = {0, 473195, 504333, 520860, 550000, 700000, 750000, 830000};

// The table size is a power of two, so masking with this value equals taking the position modulo
// 16,384.
constexpr uint32_t table_mask = fse_table_size - 1;

// bit_width(x) - 1 is floor(log2 x) for x of at least 1, e.g. x = 5 gives 3 - 1 = 2; the callers
// here pass only x of at least 1.
uint32_t floor_log2(uint32_t x) { return static_cast<uint32_t>(std::bit_width(x)) - 1; }

// Places every symbol on its table positions: low-probability symbols from the
// top down, the others along the spread step, skipping the top positions.
// put(position, symbol) receives each placement. False when the walk does not
// end back at position 0.
template <class Put>
bool spread_symbols(FSECounts counts, Put put) {
    uint32_t high = table_mask;
    for (uint32_t s = 0; s < fse_symbol_count; ++s) {
        // Each -1 symbol takes one position counting down from 16,383, so high ends as the highest
        // position still open to the main walk.
        if (counts[s] == -1) put(high--, s);
    }
    uint32_t pos = 0;
    for (uint32_t s = 0; s < fse_symbol_count; ++s) {
        for (int n = 0; n < counts[s]; ++n) {
            put(pos, s);
            do {
                // The step 10,243 is odd and therefore coprime with 16,384, so the walk reaches
                // every position; positions above high, already holding -1 symbols, are stepped
                // over.
                pos = (pos + fse_spread_step) & table_mask;
            } while (pos > high);
        }
    }
    return pos == 0;
}

// The second method of normalisation, for histograms whose first rounding
// would take at least half of the largest count away.
void normalize_by_distribution(std::span<const uint32_t, fse_symbol_count> histogram, uint64_t total,
                               std::span<int16_t, fse_symbol_count> counts) {
    constexpr int16_t unassigned = -2;
    // One state's share of the total: a symbol at or below it gets -1, and one at or below 1.5
    // shares (low_one) gets 1. With a total of 1,638,400, the two limits are 100 and 150.
    const uint64_t low_threshold = total >> fse_table_log;
    uint64_t low_one = (3 * total) >> (fse_table_log + 1);
    uint64_t remaining = total;
    uint32_t distributed = 0;
    for (uint32_t s = 0; s < fse_symbol_count; ++s) {
        const uint64_t h = histogram[s];
        if (h == 0) {
            counts[s] = 0;
        } else if (h <= low_threshold || h <= low_one) {
            counts[s] = h <= low_threshold ? -1 : 1;
            ++distributed;
            remaining -= h;
        } else {
            counts[s] = unassigned;
        }
    }
    // States still to be shared out among the symbols marked unassigned.
    uint64_t to_distribute = fse_table_size - distributed;
    // If the unassigned symbols average more than 1.5 shares per remaining state, a second pass
    // gives count 1 to those at or below 1.5 times the new average.
    if (remaining / to_distribute > low_one) {
        const uint64_t low_one2 = (3 * remaining) / (2 * to_distribute);
        for (uint32_t s = 0; s < fse_symbol_count; ++s) {
            if (counts[s] == unassigned && histogram[s] <= low_one2) {
                counts[s] = 1;
                ++distributed;
                remaining -= histogram[s];
            }
        }
        to_distribute = fse_table_size - distributed;
    }
    // This case arises only when all 256 symbols received -1 or 1; the states left over then go to
    // the symbol with the largest histogram entry.
    if (distributed == fse_symbol_count) {
        uint32_t largest = 0;
        uint32_t largest_h = 0;
        for (uint32_t s = 0; s < fse_symbol_count; ++s) {
            if (histogram[s] > largest_h) {
                largest = s;
                largest_h = histogram[s];
            }
        }
        counts[largest] = static_cast<int16_t>(counts[largest] + to_distribute);
        return;
    }
    // Unassigned symbols all have non-zero histograms, so remaining is 0 only when none are left;
    // the states left are then dealt round-robin to the symbols holding 1.
    if (remaining == 0) {
        // Every positive count takes one more state in turn.
        if (std::none_of(counts.begin(), counts.end(), [](int16_t c) { return c > 0; })) {
            throw std::runtime_error("2C801DE8");
        }
        for (uint32_t s = 0; to_distribute > 0; s = (s + 1) % fse_symbol_count) {
            if (counts[s] > 0) {
                ++counts[s];
                --to_distribute;
            }
        }
        return;
    }
    constexpr uint32_t shift = 62 - fse_table_log;  // 48
    const uint64_t mid = (uint64_t{1} << (shift - 1)) - 1;
    // r_step is to_distribute / remaining in 48-bit fixed point. acc starts half a state up, so
    // each weight is the difference of two rounded cumulative positions, and the weights sum to
    // the states left. Example: two symbols of 1 with 3 states left get weights 2 and 1.
    const uint64_t r_step = ((to_distribute << shift) + mid) / remaining;
    uint64_t acc = mid;
    for (uint32_t s = 0; s < fse_symbol_count; ++s) {
        if (counts[s] != unassigned) continue;
        const uint64_t end = acc + histogram[s] * r_step;
        const uint64_t weight = (end >> shift) - (acc >> shift);
        // A symbol that is present but rounds to no state cannot be encoded, so normalisation
        // fails.
        if (weight == 0) throw std::runtime_error("2C801DE8");
        counts[s] = static_cast<int16_t>(weight);
        acc = end;
    }
}

}  // namespace

bool fse_counts_valid(FSECounts counts) {
    uint32_t states = 0;
    for (int16_t c : counts) {
        // Any count below -1, or larger than the whole table, rejects the set before the states
        // are summed.
        if (c < -1 || c > static_cast<int32_t>(fse_table_size)) return false;
        states += c == -1 ? 1u : static_cast<uint32_t>(c);
    }
    return states == fse_table_size;
}

void normalize_fse_counts(std::span<const uint32_t, fse_symbol_count> histogram,
                          std::span<int16_t, fse_symbol_count> counts) {
    // The step below divides by the total, and a total of 2^32 or more would
    // wrap: both are outside what the arithmetic can normalise.
    uint64_t wide_total = 0;
    for (uint32_t h : histogram) wide_total += h;
    if (wide_total == 0 || wide_total > UINT32_MAX) throw std::runtime_error("582C9330");
    const uint32_t total = static_cast<uint32_t>(wide_total);

    // h * step equals h / total in units of 2^-62, so shifting right by 48 gives h * 16,384 /
    // total. With a total of 32,768, h = 100 gives exactly 50.
    const uint64_t step = (uint64_t{1} << 62) / total;
    const uint64_t low_threshold = total >> fse_table_log;
    int32_t still = static_cast<int32_t>(fse_table_size);
    uint32_t largest = 0;
    uint64_t largest_count = 0;
    for (uint32_t s = 0; s < fse_symbol_count; ++s) {
        const uint64_t h = histogram[s];
        // A symbol holding the whole total ends normalisation at once; the fill clears counts
        // already written for earlier symbols.
        if (h == total) {
            // A single symbol owns the whole table.
            std::fill(counts.begin(), counts.end(), int16_t{0});
            counts[s] = static_cast<int16_t>(fse_table_size);
            return;
        }
        if (h == 0) {
            counts[s] = 0;
        } else if (h <= low_threshold) {
            counts[s] = -1;
            --still;
        } else {
            const uint64_t v = h * step;
            uint64_t p = v >> 48;
            // Counts below 8 are rounded up when the 48-bit remainder exceeds rest_to_beat[p]
            // shifted left by 28; counts of 8 or more are always rounded down.
            if (p < 8 && v - (p << 48) > (rest_to_beat[p] << 28)) ++p;
            if (p > largest_count) {
                largest = s;
                largest_count = p;
            }
            counts[s] = static_cast<int16_t>(p);
            still -= static_cast<int32_t>(p);
        }
    }
    // still is the number of states left over, negative after an overshoot. Example: largest count
    // 100 and still -60 gives 60 >= 50, so the second method runs. A positive still is simply
    // added to the largest symbol.
    if (-still >= (counts[largest] >> 1)) {
        normalize_by_distribution(histogram, total, counts);
    } else {
        counts[largest] = static_cast<int16_t>(counts[largest] + still);
    }
}

int64_t build_fse_decoding_table(FSEDecodingTable& table, FSECounts counts) {
    table.table_log = fse_table_log;
    table.reserved = 0;
    if (!fse_counts_valid(counts)) return fse_invalid_counts;
    FSEDecodingCell* cells = table.cells;
    if (!spread_symbols(counts, [cells](uint32_t pos, uint32_t s) { cells[pos].symbol = static_cast<uint8_t>(s); })) {
        return fse_invalid_counts;
    }
    uint32_t next[fse_symbol_count];
    for (uint32_t s = 0; s < fse_symbol_count; ++s) {
        // Each symbol's counter starts at its count (1 for -1) and rises once per cell, in
        // position order, so x runs from n to 2n - 1.
        next[s] = counts[s] == -1 ? 1u : static_cast<uint32_t>(std::max<int16_t>(counts[s], 0));
    }
    for (uint32_t u = 0; u < fse_table_size; ++u) {
        FSEDecodingCell& cell = cells[u];
        const uint32_t x = next[cell.symbol]++;
        // bits = 14 - floor(log2 x), which places x << bits in 16,384 to 32,767. For n = 3: x = 3
        // gives base 8,192 with 13 bits, x = 4 gives base 0 with 12 bits, and x = 5 gives base
        // 4,096 with 12 bits.
        const uint32_t bits = fse_table_log - floor_log2(x);
        cell.bit_count = static_cast<uint8_t>(bits);
        cell.next_state_base = static_cast<uint16_t>((x << bits) - fse_table_size);
    }
    return 0;
}

int64_t build_fse_encoding_table(FSEEncodingTable& table, FSECounts counts) {
    table.table_log = fse_table_log;
    table.max_symbol = fse_symbol_count - 1;
    if (!fse_counts_valid(counts)) return fse_invalid_counts;

    uint32_t cumul[fse_symbol_count + 1];
    cumul[0] = 0;
    for (uint32_t s = 0; s < fse_symbol_count; ++s) {
        // cumul[s] is the first index of symbol s's group in state_table; -1 counts as one slot.
        cumul[s + 1] = cumul[s] + (counts[s] == -1 ? 1u : static_cast<uint32_t>(counts[s]));
    }
    uint8_t symbol_at[fse_table_size];
    if (!spread_symbols(counts, [&symbol_at](uint32_t pos, uint32_t s) { symbol_at[pos] = static_cast<uint8_t>(s); })) {
        return fse_invalid_counts;
    }
    for (uint32_t u = 0; u < fse_table_size; ++u) {
        // Walking positions in ascending order lists each symbol's encoder states, 16,384 +
        // position, in ascending order within its group.
        table.state_table[cumul[symbol_at[u]]++] = static_cast<uint16_t>(fse_table_size + u);
    }

    uint32_t total = 0;
    for (uint32_t s = 0; s < fse_symbol_count; ++s) {
        FSESymbolTransform& t = table.symbol_transforms[s];
        const int32_t n = counts[s];
        if (n == 0) {
            t.delta_nb_bits = ((fse_table_log + 1) << 16) - fse_table_size;
            t.delta_find_state = 0;  // never used for encoding; kept defined
        } else if (n == -1 || n == 1) {
            // A one-state symbol always emits 14 bits: any state from 16,384 to 32,767 plus this
            // delta, shifted right by 16, gives 14. State >> 14 is then 1, which lands on index
            // total.
            t.delta_nb_bits = (fse_table_log << 16) - fse_table_size;
            t.delta_find_state = static_cast<int32_t>(total) - 1;
            total += 1;
        } else {
            const uint32_t max_bits_out = fse_table_log - floor_log2(static_cast<uint32_t>(n - 1));
            // The state decides between emitting max_bits_out or one bit fewer. For n = 3
            // (max_bits_out 13), states below 24,576 emit 12 bits and the rest emit 13. state >>
            // nb then falls in n to 2n - 1, and delta_find_state maps that range onto the symbol's
            // group.
            t.delta_nb_bits = (max_bits_out << 16) - (static_cast<uint32_t>(n) << max_bits_out);
            t.delta_find_state = static_cast<int32_t>(total) - n;
            total += static_cast<uint32_t>(n);
        }
    }
    return 0;
}

}  // namespace plotformat
