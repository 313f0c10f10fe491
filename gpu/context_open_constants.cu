// Home of the device constants whose kernels have not arrived yet: each
// symbol and its upload function then move into the unit of those kernels.

#include "gpu/context_open_constants.h"

__constant__ uint32_t _C9367869[128];

namespace gpu {

static_assert(sizeof(MatchingTargetTable) == 512);

cudaError_t upload_prover_matching_targets(const MatchingTargetTable& table)
{
    return cudaMemcpyToSymbol(_C9367869, table.data(), sizeof(table), 0, cudaMemcpyHostToDevice);
}

}  // namespace gpu
