// ChaCha8 keystream, all sixteen lanes in one pass (AVX-512F).
#include "pos/chacha8.h"
#include "pos/kernel_rounds.h"
#include "pos/vector_ops_avx512.h"

namespace pos {

void chacha8_blocks_x16_avx512(const ChaCha8Key& key, const std::uint32_t* counters, std::uint32_t* out,
                               std::size_t /*count: all 16 lanes are always computed*/) {
    std::uint32_t key_words[8];
    chacha_key_words(key.bytes, key_words);
    chacha8_lanes<Avx512Ops>(key_words, counters, out);
}

}  // namespace pos
