// Pack and unpack kernels of f2 to f7 (SSSE3, four lanes per pass).
#include "pos/vector_ops_ssse3.h"
#include "pos/fx_tier.h"

namespace pos {

POS_FX_DEFINE_TIER(ssse3, Ssse3Ops, 4)

}  // namespace pos
