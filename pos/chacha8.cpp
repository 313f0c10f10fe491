/*
 * Builds the plot's ChaCha8 key, provides the scalar keystream variant and a cached per-processor
 * choice, and computes f1. compute_f1 takes x values 16 at a time. For each x it requests
 * keystream block x / 16 and reads word x % 16 from that lane. It then combines that word with x's
 * top bits.
 */
#include "pos/chacha8.h"

#include <cstring>

#include "pos/kernel_rounds.h"
#include "pos/vector_ops_scalar.h"

namespace pos {

ChaCha8Key make_chacha8_key(const std::uint8_t plot_id[32]) {
    ChaCha8Key key;
    key.bytes[0] = 0x01;
    std::memcpy(key.bytes + 1, plot_id, 31);
    return key;
}

void chacha8_blocks_x16_scalar(const ChaCha8Key& key, const std::uint32_t* counters,
                               std::uint32_t* out, std::size_t count) {
    // The key is converted to words once per call, not once per lane.
    std::uint32_t key_words[8];
    chacha_key_words(key.bytes, key_words);
    for (std::size_t lane = 0; lane < count; ++lane)
        chacha8_lanes<ScalarOps>(key_words, counters + lane, out + lane);
}

ChaCha8BlocksFn chacha8_variant_for(CPUFeatures features) {
    if (features & cpu_avx512f) return chacha8_blocks_x16_avx512;
    if (features & cpu_avx2) return chacha8_blocks_x16_avx2;
    if (features & cpu_ssse3) return chacha8_blocks_x16_ssse3;
    return chacha8_blocks_x16_scalar;
}

std::atomic<ChaCha8BlocksFn> chacha8_blocks_x16_kernel{nullptr};

ChaCha8BlocksFn chacha8_kernel() {
    ChaCha8BlocksFn fn = chacha8_blocks_x16_kernel.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = chacha8_variant_for(detect_cpu_features());
        chacha8_blocks_x16_kernel.store(fn, std::memory_order_seq_cst);
    }
    return fn;
}

void compute_f1(const ChaCha8Key& key, const std::uint32_t* xs, std::size_t count, YValue* y_out) {
    const ChaCha8BlocksFn kernel = chacha8_kernel();
    alignas(64) std::uint32_t counters[16];
    alignas(64) std::uint32_t words[256];
    for (std::size_t base = 0; base < count; base += 16) {
        // Batches hold at most 16 values: a count of 20 runs one batch of 16, then one of 4.
        const std::size_t n = count - base < 16 ? count - base : 16;
        // Slots past n are zeroed because the variants may read all 16 counters.
        for (std::size_t j = 0; j < 16; ++j) counters[j] = j < n ? xs[base + j] >> 4 : 0;
        kernel(key, counters, words, n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t x = xs[base + j];
            // For x = 37, lane j holds block 2, and word 5 of that block is passed on.
            y_out[base + j] = f1_from_keystream_word(words[lane_row_index(x & 15, j)], x);
        }
    }
}

}  // namespace pos
