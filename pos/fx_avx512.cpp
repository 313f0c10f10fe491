// Pack and unpack kernels of f2 to f7 (AVX-512BW, all sixteen lanes in one pass).
#include "pos/vector_ops_avx512.h"
#include "pos/fx_tier.h"

namespace pos {

POS_FX_DEFINE_TIER(avx512, Avx512Ops, 16)

}  // namespace pos
