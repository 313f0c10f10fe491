// Home of the device constants until the kernels that read them arrive: each
// symbol and its upload function then move into the unit of those kernels.

#include "gpu/context_open_constants.h"

__constant__ uint32_t _1F03E5B0[128];
__device__ uint32_t _12E04D0B[3 * 513];

namespace gpu {

static_assert(sizeof(MatchingTargetTable) == 512);
static_assert(sizeof(_12E04D0B) == binomial_table_bytes);

cudaError_t upload_next_table_matching_targets(const MatchingTargetTable& table)
{
    return cudaMemcpyToSymbol(_1F03E5B0, table.data(), sizeof(table), 0, cudaMemcpyHostToDevice);
}

cudaError_t upload_binomial_tables(const uint32_t* rows)
{
    return cudaMemcpyToSymbol(_12E04D0B, rows, binomial_table_bytes, 0, cudaMemcpyHostToDevice);
}

}  // namespace gpu
