// Pack and unpack kernels of f2 to f7 (AVX2, eight lanes per pass).
#include "pos/vector_ops_avx2.h"
#include "pos/fx_tier.h"

namespace pos {

POS_FX_DEFINE_TIER(avx2, Avx2Ops, 8)

}  // namespace pos
