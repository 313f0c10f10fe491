#pragma once

// A proving run whose first-table generation covers only the keystream
// blocks around given x values. A real run generates table 1 from all 2^28
// keystream blocks of a pass, far too many for the CUDA emulator; every other
// kernel of the run is the device's own and runs over the whole arena. The
// blocks covered are those of the product's own work items (its parameter
// record for the half: the x regions, at level 9 the four that the tuple
// bytes name, and the work items' split of the counter): an x outside the
// regions the product chose is not covered, so a run whose choice misses a
// proof's x does not find the proof. Any x the slice covers is computed for
// real, so a covered run finds a subset of what a whole one finds.
//
// Include after the standard and test headers: the emulation's device
// keywords are macros that library headers must not see.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "gpu/prover/prover_first_table.h"
#include "gpu/prover/run_sequence.h"

namespace test_support {

// The block-counter bases (x base or-ed with the work item's counter bits)
// of the product's work items whose blocks hold any of `xs`. Work item w
// computes the blocks x_base[(w >> work_shift) & 3] | t | ((w & work_mask) << 5)
// | (j << 22) for t < 32 and j < 64; an x of no such block gives no base.
inline std::vector<uint32_t> covering_bases(const gpu::prover::ProverFirstTableParams& p,
                                            const std::vector<uint32_t>& xs)
{
    std::set<uint32_t> bases;
    for (const uint32_t x : xs) {
        const uint32_t block = x >> 4, low = (block >> 5) & p.work_mask;
        const uint32_t free_bits = (block & 31) | (block & (63u << 22));
        for (uint32_t region = 0; region < 4; ++region) {
            const uint32_t w = (region << p.work_shift) | low;
            if (w >= p.work_items || (w >> p.work_shift & 3) != region)
                continue;
            const uint32_t base = p.x_base[region] | (low << 5);
            if ((base | free_bits) == block) {
                bases.insert(base);
                break;
            }
        }
    }
    return {bases.begin(), bases.end()};
}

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
        const std::vector<uint32_t> bases = covering_bases(p, xs[half].empty() ? xs[0] : xs[half]);
        // One launch of up to four work items, each one of the product's.
        for (size_t at = 0; at < bases.size(); at += 4) {
            const size_t count = std::min<size_t>(4, bases.size() - at);
            std::copy(bases.begin() + at, bases.begin() + at + count, p.x_base);
            p.work_items = uint32_t(count);
            p.work_shift = 0;
            p.work_mask = 0;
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
