// One-block BLAKE3, four lanes per pass (SSSE3).
#include "pos/blake3_block.h"
#include "pos/kernel_rounds.h"
#include "pos/vector_ops_ssse3.h"

namespace pos {

// Offsetting both bases by first_lane lets Ssse3Ops hash the four columns starting there.
void blake3_one_block_x4_ssse3(const FxMessageBlock* message, FxDigestBlock* digest,
                               std::uint64_t first_lane, std::uint32_t block_len) {
    blake3_lanes<Ssse3Ops>(message->words + first_lane, digest->words + first_lane, block_len);
}

void blake3_one_block_x16_ssse3(const FxMessageBlock* message, FxDigestBlock* digest,
                                std::uint32_t block_len, std::uint64_t count) {
    // Rounds up to whole groups of four: a count of 5 hashes lanes 0 to 7, and a count of 0 hashes
    // none.
    for (std::uint64_t first = 0; first < count; first += 4)
        blake3_one_block_x4_ssse3(message, digest, first, block_len);
}

}  // namespace pos
