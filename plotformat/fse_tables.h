#pragma once

// Tables of the tANS (finite state entropy) coder of the parks: 256 symbols,
// table log 14. The spread order and every formula here are part of the plot
// format: a park can only be decoded with a table built exactly as the one it
// was encoded with.

#include <cstddef>
#include <cstdint>
#include <span>

namespace plotformat {

inline constexpr uint32_t fse_symbol_count = 256;
inline constexpr uint32_t fse_table_log = 14;
inline constexpr uint32_t fse_table_size = 1u << fse_table_log;  // 16,384 states
inline constexpr uint32_t fse_spread_step = (fse_table_size >> 1) + (fse_table_size >> 3) + 3;
static_assert(fse_spread_step == 10243);

// Result of the table builders when the counts cannot form a table.
inline constexpr int64_t fse_invalid_counts = -1;

using FSECounts = std::span<const int16_t, fse_symbol_count>;

struct FSEDecodingCell {
    uint16_t next_state_base;
    uint8_t symbol;
    uint8_t bit_count;  // 0 to 14
};

struct FSEDecodingTable {
    uint16_t table_log;
    uint16_t reserved;
    FSEDecodingCell cells[fse_table_size];  // indexed by decoder state
};

static_assert(sizeof(FSEDecodingCell) == 4);
static_assert(sizeof(FSEDecodingTable) == 65540);
static_assert(offsetof(FSEDecodingTable, cells) == 4);

struct FSESymbolTransform {
    int32_t delta_find_state;
    uint32_t delta_nb_bits;
};

struct FSEEncodingTable {
    uint16_t table_log;
    uint16_t max_symbol;
    // Encoder states (16,384 + table position), grouped by symbol.
    uint16_t state_table[fse_table_size];
    FSESymbolTransform symbol_transforms[fse_symbol_count];
};

// True when the counts form a table: each count is -1 (a low-probability
// symbol holding one state), 0 or at most 16,384, and together (-1 counted as
// 1) they fill exactly 16,384 states. Counts read from a file must pass this
// before any table is built from them.
bool fse_counts_valid(FSECounts counts);

// Turns a histogram of 256 counts (non-zero total below 2^32) into 256
// normalised counts that fill the 16,384 states. Throws std::runtime_error
// when no valid set of counts can be made.
void normalize_fse_counts(std::span<const uint32_t, fse_symbol_count> histogram,
                          std::span<int16_t, fse_symbol_count> counts);

// Build the tables from normalised counts; 0 on success, fse_invalid_counts
// when the counts cannot form a table (nothing past the header is then
// usable).
int64_t build_fse_decoding_table(FSEDecodingTable& table, FSECounts counts);
int64_t build_fse_encoding_table(FSEEncodingTable& table, FSECounts counts);

// Encoder state (16,384 to 32,767) from which encoding starts for symbol s;
// its low 14 bits are a decoder state whose cell holds s.
inline uint32_t fse_start_state(const FSEEncodingTable& table, uint32_t symbol) {
    const FSESymbolTransform& t = table.symbol_transforms[symbol];
    const uint32_t nb = (t.delta_nb_bits + 32768) >> 16;
    const uint32_t v = (nb << 16) - t.delta_nb_bits;
    return table.state_table[static_cast<int32_t>(v >> nb) + t.delta_find_state];
}

// One encoding step: the bits the step emits (their count and value, the low
// bit_count bits of the old state) and the state it moves to.
struct FSEEncodeStep {
    uint32_t bit_count;
    uint32_t bits;
    uint32_t next_state;
};

inline FSEEncodeStep fse_encode_step(const FSEEncodingTable& table, uint32_t state, uint32_t symbol) {
    const FSESymbolTransform& t = table.symbol_transforms[symbol];
    const uint32_t nb = (state + t.delta_nb_bits) >> 16;
    return {nb, state & ((1u << nb) - 1),
            table.state_table[static_cast<int32_t>(state >> nb) + t.delta_find_state]};
}

}  // namespace plotformat
