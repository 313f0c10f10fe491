#pragma once

// The device constants that opening a context uploads: the squares of the kBC
// matching rule for the pair finders and the binomial rows of the tuple codes.
//
// Each symbol belongs in the CUDA unit whose kernels read it (without
// relocatable device code a kernel only sees symbols of its own unit); each
// unit exports one upload function per symbol, declared here.

#include <array>
#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu {

// Entry m (0..63) = (2m)^2 mod 127, entry 64 + m = (2m + 1)^2 mod 127: the
// squares (2m + p)^2 mod 127 of the matching rule by parity p and distance m.
using MatchingTargetTable = std::array<uint32_t, 128>;

constexpr MatchingTargetTable matching_target_table()
{
    MatchingTargetTable t{};
    for (uint32_t m = 0; m < 64; ++m) {
        t[m] = (2 * m) * (2 * m) % 127;
        t[64 + m] = (2 * m + 1) * (2 * m + 1) % 127;
    }
    return t;
}

// Three rows of 513 words: C(n+1,2), C(n+2,3), C(n+3,4) for n = 0..512.
inline constexpr size_t binomial_table_bytes = 3 * 513 * 4;

// _C9367869, read by the prover's first-table pair finder (gpu/prover/prover_second_table.cu).
cudaError_t upload_prover_matching_targets(const MatchingTargetTable& table);
// _3BBAAB35, read by the plotter's pair finder (gpu/plotter/find_pairs.cu).
cudaError_t upload_pair_finder_matching_targets(const MatchingTargetTable& table);
// _1F03E5B0, read by the plotter's pair finder that also builds the next table.
cudaError_t upload_next_table_matching_targets(const MatchingTargetTable& table);
// _12E04D0B (global memory), read by the plotter's tuple-code kernels.
cudaError_t upload_binomial_tables(const uint32_t* rows);

}  // namespace gpu
