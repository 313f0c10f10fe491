/*
 * Builds the benchmark sample once and runs one proving pass from it. build_sample puts the
 * proof's x values into canonical order and assembles the challenge. benchmark_prover_inputs
 * computes f1 of the sample's first 8 or 16 x values and encodes their range values as tuple
 * words, plus tuple bytes at level byte 9. run_benchmark_pass hands these, the plot id and the
 * challenge to the session's run_prover slot through check_slot.
 */
#include "lookup/benchmark_pass.h"

#include <algorithm>
#include <stdexcept>

#include "gpu/client_handles.h"
#include "plotformat/tuple_code.h"
#include "pos/canonical_proof.h"
#include "pos/chacha8.h"
#include "pos/pos_constants.h"

namespace {

// A real k = 32 proof of space: its plot id and its 64 x values in proof order.
constexpr std::array<uint8_t, 32> sample_plot_id = {
    0x3D, 0xE6, 0x4E, 0xA4, 0x6B, 0x57, 0x4E, 0x9F, 0x2E, 0x55, 0xFD, 0xE8, 0x2B, 0x35, 0x0D, 0xB5,
    0x94, 0x75, 0x88, 0x64, 0x36, 0x34, 0x02, 0x60, 0x84, 0x67, 0x83, 0x70, 0xB7, 0x8E, 0xDE, 0x2D};
constexpr uint32_t sample_proof[64] = {
    0x383B2C71, 0xE2E3ECC2, 0xF6528957, 0x1919FA77, 0xE2AFF5C5, 0xE7C270C0, 0xE6AAD1CD, 0x3A152C5F,
    0x95486A68, 0xF459A68F, 0x1A583631, 0xC81D974F, 0x8E4C8632, 0x63B83FF9, 0x68BF46EB, 0xA0534592,
    0xFC5976E4, 0x26491F01, 0xBE7EE6C9, 0x97C6739B, 0x56122F79, 0x62E972FF, 0x833A4D84, 0xDE5C06CB,
    0x9C848EDC, 0x4DDBD8C7, 0xB5DB1F47, 0x80BDDD4D, 0x2BD8D85E, 0xF5881B47, 0xE2E1A0DE, 0x636DD5C1,
    0xFCD80F81, 0x25ED15D5, 0x6B8D7DCD, 0xD676FC5C, 0xDD5132DE, 0x1326D872, 0x15D56696, 0xA96423EB,
    0xED625606, 0xEA9C37A3, 0x88A61BCB, 0x5F0833B0, 0xDDFDB3FD, 0x979FEA2B, 0x01A9466A, 0x79356D73,
    0x48BE97AA, 0x16718FB0, 0xC2B09DA7, 0x1D9B3234, 0x3CDA4AF7, 0x8E3F5A1F, 0x68EB9AAF, 0x74944787,
    0x151A2A8F, 0x36722B8B, 0xC0E56603, 0x592E93ED, 0x7E84C92A, 0x12C58205, 0xA8FB0C2A, 0x5C17539B,
};
// Its f7, the first 32 bits of the challenge it answers.
constexpr uint8_t sample_f7[4] = {0x8B, 0x92, 0x37, 0xC6};

constexpr uint64_t result_capacity = 84;

// kBC groups per range value and bits of a range value, by level byte 9..14.
constexpr uint32_t groups_per_range[6] = {71048, 17762, 35524, 71048, 142096, 284191};
// Indexed by level byte minus 9, but only entries 2 to 5 are read, because level bytes 9 and 10
// use pair codes.
constexpr uint32_t range_bits[6] = {8, 10, 9, 8, 7, 6};

BenchmarkSample build_sample()
{
    BenchmarkSample s;
    s.plot_id = sample_plot_id;
    std::copy(sample_proof, sample_proof + 64, s.proof.begin());
    // canonicalize_proof64 takes the 64 x values as 256 bytes, each word most significant byte
    // first, so 0x11223344 becomes 11 22 33 44.
    uint8_t big_endian[256];
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 4; ++j) big_endian[4 * i + j] = uint8_t(sample_proof[i] >> (24 - 8 * j));
    uint64_t pairs[32];
    pos::canonicalize_proof64(big_endian, pairs);
    // Each canonical pair packs two x values with the first in the high 32 bits, so unpacking
    // keeps canonical order.
    for (int i = 0; i < 32; ++i) {
        s.x[2 * i] = uint32_t(pairs[i] >> 32);
        s.x[2 * i + 1] = uint32_t(pairs[i]);
    }
    std::copy(sample_f7, sample_f7 + 4, s.challenge.begin());
    // Challenge bytes 4 to 31 take plot id bytes 3 to 30, which is 28 bytes.
    std::copy(s.plot_id.begin() + 3, s.plot_id.begin() + 31, s.challenge.begin() + 4);
    return s;
}

}  // namespace

const BenchmarkSample& lookup_benchmark_sample()
{
    // C++ runs this initialization once, even when several workers make the first call together.
    static const BenchmarkSample sample = build_sample();
    return sample;
}

std::array<uint16_t, 2> range_pair_code(uint32_t a, uint32_t b)
{
    // Order does not matter: (3, 5) and (5, 3) both give (5, 3), (4, 4) gives (4, 0) and (0, 0)
    // gives (1, 0).
    if (a != b) return {uint16_t(std::max(a, b)), uint16_t(std::min(a, b))};
    return {uint16_t(a != 0 ? a : 1), 0};
}

std::array<uint16_t, 4> range_subset4_code(std::array<uint32_t, 4> s, uint32_t bits)
{
    std::sort(s.begin(), s.end());
    // Forces strictly ascending values: with bits 8, {9, 3, 3, 3} sorts to 3, 3, 3, 9, becomes 3,
    // 4, 5, 9 and is stored as 9, 5, 4, 3.
    for (int i = 1; i < 4; ++i) s[i] = std::max(s[i], s[i - 1] + 1);
    const uint32_t top = (uint32_t{1} << bits) - 1;
    // The values stay distinct after clamping: with bits 6, four 63s rise to 63..66, then fall to
    // 60, 61, 62, 63.
    if (s[3] > top) {
        s[3] = top;
        for (int i = 2; i >= 0; --i) s[i] = std::min(s[i], s[i + 1] - 1);
    }
    return {uint16_t(s[3]), uint16_t(s[2]), uint16_t(s[1]), uint16_t(s[0])};
}

ProverTupleInputs benchmark_prover_inputs(uint8_t level_byte)
{
    // Checked before level indexes the six-entry tables.
    if (level_byte < 9 || level_byte > 14) throw std::runtime_error("10D34F57");
    const BenchmarkSample& sample = lookup_benchmark_sample();
    const uint32_t level = level_byte - 9u;
    const uint32_t half_x = level_byte <= 10 ? 4 : 8;  // x values of a half

    pos::YValue y[16];
    // f1 of the 8 or 16 x values that the two halves use; y has room for 16.
    pos::compute_f1(pos::make_chacha8_key(sample.plot_id.data()), sample.x.data(), 2 * half_x, y);
    auto range_of_pair = [&](uint32_t first_x) {
        return uint32_t(std::min(y[first_x], y[first_x + 1]) / pos::kbc / groups_per_range[level]);
    };

    ProverTupleInputs in;
    for (uint32_t half = 0; half < 2; ++half) {
        const uint32_t first = half * half_x;
        if (level_byte <= 10) {
            const auto code = range_pair_code(range_of_pair(first), range_of_pair(first + 2));
            // Half 0 fills words 0 and 1 and half 1 fills words 2 and 3. Words 4 to 7 stay zero,
            // and so do all tuple bytes except at level byte 9.
            std::copy(code.begin(), code.end(), in.tuple_words + 2 * half);
            if (level_byte == 9) {
                uint32_t nibbles[4];
                // Bits 22 to 25 of each x; make_subset4_of16 rewrites the four values in place
                // before they are stored as bytes.
                for (uint32_t i = 0; i < 4; ++i) nibbles[i] = (sample.x[first + i] >> 22) % 16;
                plotformat::make_subset4_of16(nibbles);
                for (uint32_t i = 0; i < 4; ++i) in.tuple_bytes[4 * half + i] = uint8_t(nibbles[i]);
            }
        } else {
            std::array<uint32_t, 4> ranges;
            // Each half covers four consecutive x pairs, that is 8 x values, and its code fills
            // words 4 * half to 4 * half + 3.
            for (uint32_t i = 0; i < 4; ++i) ranges[i] = range_of_pair(first + 2 * i);
            const auto code = range_subset4_code(ranges, range_bits[level]);
            std::copy(code.begin(), code.end(), in.tuple_words + 4 * half);
        }
    }
    return in;
}

void run_benchmark_pass(const GPUProverSession& session, uint8_t level_byte)
{
    const BenchmarkSample& sample = lookup_benchmark_sample();
    const ProverTupleInputs in = benchmark_prover_inputs(level_byte);
    GPUProverOutput records[result_capacity];
    uint64_t count = 0;
    // The slot may write up to result_capacity records and their count; any failure text reaches
    // the caller as an exception from check_slot.
    gpu::check_slot(session.table()->run_prover(session.stream(), level_byte, in.tuple_bytes, in.tuple_words,
                                                sample.plot_id.data(), sample.challenge.data(), nullptr, nullptr,
                                                nullptr, records, result_capacity, &count, nullptr, nullptr, nullptr,
                                                nullptr));
}
