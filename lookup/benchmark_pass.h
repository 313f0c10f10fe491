#pragma once

// The GPU workers' benchmark runs: one proving pass at the measured level
// over a built-in sample, a real proof of space with its plot id. The pass
// rebuilds the sample's first stored entry (the first table-3 entry at level
// bytes 9 and 10, the first table-4 entry at 11 to 14) from the two halves
// below it, exactly as a quality job rebuilds an entry of a plot.

#include <array>
#include <cstdint>

class GPUProverSession;

struct BenchmarkSample {
    std::array<uint8_t, 32> plot_id{};
    std::array<uint32_t, 64> proof{};  // the x values in proof order
    // The same x values in canonical order: x0, x1 form the first table-2
    // entry, x0..x3 the first table-3 entry, x0..x7 the first table-4 entry.
    std::array<uint32_t, 64> x{};
    // The proof's f7 as four big-endian bytes, then bytes 3 to 30 of the plot id.
    std::array<uint8_t, 32> challenge{};
};

// Built once per process on first use; shared by every GPU worker.
const BenchmarkSample& lookup_benchmark_sample();

// The two inputs of one proving pass that name the tuple code of an entry.
struct ProverTupleInputs {
    uint8_t tuple_bytes[8] = {};
    uint16_t tuple_words[8] = {};
};

// The inputs of the sample's pass at a level byte of 9 to 14: per half, the
// pair code of its two range values (9, 10) or the 4-subset code of its four
// (11 to 14), and at level byte 9 the 4-subset of 0..15 of (x >> 22) mod 16
// of its four x values. A range value is the smaller f1 of a table-2 entry's
// two x values, divided by 15,113 and by the level's kBC groups per value.
// "10D34F57" for any other level.
ProverTupleInputs benchmark_prover_inputs(uint8_t level_byte);

// The pair code of two range values: (larger, smaller) when they differ,
// (v, 0) for two equal v other than 0, (1, 0) for two zeros.
std::array<uint16_t, 2> range_pair_code(uint32_t a, uint32_t b);

// The 4-subset code of four range values of `bits` bits: ascending, each
// raised above the one before it, then the top clamped to 2^bits - 1 and the
// others lowered below their successor; stored largest first.
std::array<uint16_t, 4> range_subset4_code(std::array<uint32_t, 4> values, uint32_t bits);

// One benchmark pass through the session: the sample's inputs at that level,
// its plot id and challenge, no check inputs and room for 84 result records,
// which are not examined. Throws the slot's text and "10D34F57".
void run_benchmark_pass(const GPUProverSession& session, uint8_t level_byte);
