// ChaCha8 keystream, eight lanes per pass (AVX2).
#include "pos/chacha8.h"
#include "pos/kernel_rounds.h"
#include "pos/vector_ops_avx2.h"

namespace pos {

// Computes the eight lanes from `first` on; the key words are expanded anew on each call.
void chacha8_blocks_x8_avx2(const ChaCha8Key& key, const std::uint32_t* counters, std::uint32_t* out,
                            std::size_t first) {
    std::uint32_t key_words[8];
    chacha_key_words(key.bytes, key_words);
    chacha8_lanes<Avx2Ops>(key_words, counters + first, out + first);
}

void chacha8_blocks_x16_avx2(const ChaCha8Key& key, const std::uint32_t* counters, std::uint32_t* out,
                             std::size_t count) {
    // Runs whole groups of eight, so count 9 computes lanes 0 to 15 and count 0 computes none.
    for (std::size_t first = 0; first < count; first += 8) chacha8_blocks_x8_avx2(key, counters, out, first);
}

}  // namespace pos
