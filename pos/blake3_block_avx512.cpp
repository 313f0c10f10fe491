// One-block BLAKE3, all sixteen lanes in one pass (AVX-512F).
#include "pos/blake3_block.h"
#include "pos/kernel_rounds.h"
#include "pos/vector_ops_avx512.h"

namespace pos {

void blake3_one_block_x16_avx512(const FxMessageBlock* message, FxDigestBlock* digest,
                                 std::uint32_t block_len, std::uint64_t /*count: all 16 lanes always*/) {
    blake3_lanes<Avx512Ops>(message->words, digest->words, block_len);
}

}  // namespace pos
