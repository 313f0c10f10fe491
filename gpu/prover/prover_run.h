#pragma once

// The proving run behind the run_prover slot: it checks the level against the
// context, clears the arena's work area, has the kernel passes rebuild the two
// children of one tuple-table entry, reads the device check and the result
// records back and converts them into the caller's GPUProverOutput records.
// The kernel launches are behind ProverPasses so that the run's own rules
// (clears, check word, read-back, capacity, conversion) can be driven by a
// stand-in that writes the device records directly.

#include <cstdint>

#include "gpu/backend_table.h"
#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"

namespace gpu {

// Slot 14 of the client's table (prover_stream.cu).
const char* run_prover(GPUProverStream* stream, uint8_t level, const uint8_t* tuple_bytes,
                       const uint16_t* tuple_words, const uint8_t* plot_id, const uint8_t* challenge,
                       const uint8_t* check_hash_input, const uint8_t* share_threshold,
                       const uint8_t* block_threshold, GPUProverOutput* records, uint64_t capacity,
                       uint64_t* out_count, uint8_t* out_check_value, uint32_t* out_found, uint32_t* out_passed,
                       uint32_t* out_result_kind);

}  // namespace gpu

namespace gpu::prover {

// What differs between the levels of a run.
struct ProverRunShape {
    uint32_t byte_half;          // tuple bytes per half (level 9 only)
    uint32_t word_half;          // tuple words per half
    uint32_t check_mask;         // bits of challenge byte 31 for the check
    uint32_t result_records;     // records read back
    uint32_t result_record_bytes;
    uint32_t candidate_record_bytes;
    uint32_t candidate_x_words;  // x values of a candidate record
};

constexpr ProverRunShape prover_run_shape(uint32_t level)
{
    if (level <= 10)
        return {level == 9 ? 4u : 0u, 2, 1, 60, 40, 24, 4};
    return {0, 4, 3, 84, 104, 40, 8};
}

// The half of the tuple code that the first pass rebuilds (the child on the
// quality's path); the second pass rebuilds the other.
constexpr uint32_t prover_half_bit(uint8_t challenge_byte31, uint32_t word_half)
{
    return ((challenge_byte31 & 31u) / word_half) & 1u;
}

// One run as the kernel passes see it.
struct ProverRun {
    GPUProverContext* context;
    cudaStream_t stream;
    void* arena;
    GPULayoutKey key;  // the level and the context's best tier for it
    uint8_t chacha_key[32];
    const uint8_t* tuple_bytes;
    const uint16_t* tuple_words;
    ProverRunShape shape;
    uint32_t half_bit;
    const uint8_t* challenge;
    const uint8_t* check_hash_input;
    const uint8_t* share_threshold;
    const uint8_t* block_threshold;
    uint32_t check_bits;

    const uint8_t* bytes_of(uint32_t half) const { return tuple_bytes + shape.byte_half * half; }
    const uint16_t* words_of(uint32_t half) const { return tuple_words + shape.word_half * half; }
};

// The kernel launches of a run, queued on run.stream. Each may throw EEE.
class ProverPasses {
public:
    virtual ~ProverPasses() = default;
    // Half run.half_bit: first table, its sorts, the pairs up to the candidates
    // (levels 9-10) or the third-table pairs (levels 11-14).
    virtual void first_pass(const ProverRun& run) = 0;
    // The check of the candidates against the thresholds into the check word.
    virtual void check(const ProverRun& run) = 0;
    // The other half, then the table that both halves' entries make, ending in
    // the result records.
    virtual void second_pass(const ProverRun& run) = 0;
};

// The passes of the device kernels.
ProverPasses& device_run_sequence();

// The slot's body with the given passes: null or an error text, never throws.
const char* run_prover_with(ProverPasses& passes, GPUProverStream* stream, uint8_t level,
                            const uint8_t* tuple_bytes, const uint16_t* tuple_words, const uint8_t* plot_id,
                            const uint8_t* challenge, const uint8_t* check_hash_input,
                            const uint8_t* share_threshold, const uint8_t* block_threshold,
                            GPUProverOutput* records, uint64_t capacity, uint64_t* out_count,
                            uint8_t* out_check_value, uint32_t* out_found, uint32_t* out_passed,
                            uint32_t* out_result_kind) noexcept;

}  // namespace gpu::prover
