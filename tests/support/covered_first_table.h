#pragma once

// A proving run whose first-table generation covers only the keystream
// blocks around given x values. A real run generates table 1 from all 2^28
// keystream blocks of a pass, far too many for the CUDA emulator; every other
// kernel of the run is the device's own and runs over the whole arena. Any x
// the slice covers is computed for real, so a covered run finds a subset of
// what a whole one finds, the proof's own entries included.
//
// Include after the standard and test headers: the emulation's device
// keywords are macros that library headers must not see.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gpu/prover/prover_first_table.h"
#include "gpu/prover/run_sequence.h"
#include "tests/gpu/prover_first_table_oracle.h"

namespace test_support {

class CoveredRunSequence : public gpu::prover::DeviceRunSequence {
public:
    // The x values whose blocks each half covers (the same list serves both
    // halves when only xs[0] is given).
    std::vector<uint32_t> xs[2];

protected:
    void generate_first_table(const gpu::prover::ProverRun& run, uint32_t half) override {
        using namespace gpu::prover;
        ProverFirstTableParams p = prover_first_table_params(run.chacha_key, run.bytes_of(half), run.shape.byte_half,
                                                             run.arena, run.words_of(half), run.shape.word_half,
                                                             run.key);
        const std::vector<uint32_t>& all = xs[half].empty() ? xs[0] : xs[half];
        // One launch of four work items per four x values.
        for (size_t at = 0; at < all.size(); at += 4) {
            test::cover_x_values(p, std::vector<uint32_t>(all.begin() + at, all.begin() + std::min(at + 4, all.size())));
            // In stream order: the run's stream need not be synchronous.
            if (cudaMemsetAsync(p.work_counter, 0, sizeof *p.work_counter, run.stream) != cudaSuccess ||
                launch_prover_first_table_kernel(run.stream, p, run.shape.word_half, 4) != cudaSuccess) {
                ADD_FAILURE() << "the first-table kernel did not launch";
                return;
            }
        }
    }
};

}  // namespace test_support
