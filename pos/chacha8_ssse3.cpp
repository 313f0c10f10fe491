// ChaCha8 keystream, four lanes per pass (SSSE3).
#include "pos/chacha8.h"
#include "pos/kernel_rounds.h"
#include "pos/vector_ops_ssse3.h"

namespace pos {

// Computes the four lanes from `first` on; the key words are expanded anew on each call.
void chacha8_blocks_x4_ssse3(const ChaCha8Key& key, const std::uint32_t* counters, std::uint32_t* out,
                             std::size_t first) {
    std::uint32_t key_words[8];
    chacha_key_words(key.bytes, key_words);
    chacha8_lanes<Ssse3Ops>(key_words, counters + first, out + first);
}

void chacha8_blocks_x16_ssse3(const ChaCha8Key& key, const std::uint32_t* counters, std::uint32_t* out,
                              std::size_t count) {
    // Runs whole groups of four, so count 5 computes lanes 0 to 7 and count 0 computes none.
    for (std::size_t first = 0; first < count; first += 4) chacha8_blocks_x4_ssse3(key, counters, out, first);
}

}  // namespace pos
